/*
 * Checks how a Grok session is located on disk and how its generated title is read, first by
 * direct calls and then through the delayed retry loop that sends the title as an event. Lookup
 * goes from the home folder through the groups under sessions to a folder named by the session id
 * that holds a summary file. The title tests share an event channel and an atomic state with the
 * loop, which starts as running and ends as done after a delivery or idle after the last miss.
 */
#include "providers/grok/session_files.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/providers/grok/fixture.hpp"

namespace orvo::providers::grok {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::GrokHomeFixture;
using testing::kSession;

TEST(GrokHome, ComesFromGrokHomeUnlessEmpty) {
  GrokHomeFixture fx;
  EXPECT_EQ(*grok_home_dir(fx.env()), fx.home());
  fx.vars["GROK_HOME"] = "";
  // env() is called again after the change, so the lookup sees the emptied variable. An empty
  // value counts as unset and falls back to .grok under the profile.
  EXPECT_EQ(*grok_home_dir(fx.env()), fx.root.path() / "profile" / ".grok");
}

TEST(GrokSessionDir, NeedsARegularSummaryInSomeGroup) {
  GrokHomeFixture fx;
  // No sessions folder exists yet, which is a read error. Once the folder exists, a missing
  // session gets the separate "not found" message below.
  EXPECT_EQ(find_grok_session_dir(fx.home(), kSession).error().message(),
            "could not read Grok sessions at " + (fx.home() / "sessions").string());
  fx.session("a-no-summary", kSession, "");
  // Makes summary.json itself a folder. The name exists but is not a regular file, so this group
  // must be passed over.
  fs::create_directories(fx.home() / "sessions" / "b-folder-summary" / kSession / "summary.json");
  EXPECT_EQ(find_grok_session_dir(fx.home(), kSession).error().message(),
            std::string("Grok session ") + kSession + " was not found on disk");
  const auto real = fx.session("c-real", kSession, "{}");
  EXPECT_EQ(*find_grok_session_dir(fx.home(), kSession), real);
  // A summary reached through a link counts.
  fs::create_directories(fx.home() / "sessions" / "d" / "linked");
  fs::create_symlink(real / "summary.json", fx.home() / "sessions" / "d" / "linked" / "summary.json");
  EXPECT_EQ(*find_grok_session_dir(fx.home(), "linked"), fx.home() / "sessions" / "d" / "linked");
}

TEST(GrokSessionSummary, ReadsTheTrimmedGeneratedTitle) {
  struct Case {
    const char* summary;
    std::optional<std::string> title;
  };
  // The first title ends in a space and an em space written as a JSON escape, so trimming has to
  // cover Unicode spaces as well as ASCII ones. The others are blank, of the wrong type, missing,
  // or inside a document that is not an object.
  const Case cases[] = {
      {R"({"generated_title":"  Fix the parser \u2003"})", "Fix the parser"},
      {R"({"generated_title":"   "})", std::nullopt},
      {R"({"generated_title":7})", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {R"(["generated_title"])", std::nullopt},
  };
  for (const auto& c : cases) {
    GrokHomeFixture fx;
    fx.session("g", kSession, c.summary);
    auto title = read_grok_session_summary(fx.home(), kSession);
    // A summary without a usable title is a success holding an empty optional. Errors are kept for
    // summaries that cannot be found, read or parsed.
    ASSERT_TRUE(title.has_value()) << c.summary << ": " << title.error().diagnostic();
    EXPECT_EQ(*title, c.title) << c.summary;
  }
}

TEST(GrokSessionSummary, Failures) {
  GrokHomeFixture fx;
  // The id is checked before anything is read: there is no sessions folder.
  EXPECT_EQ(read_grok_session_summary(fx.home(), "../../etc").error().message(), "Grok returned an invalid session ID");
  fx.session("g", kSession, "{\"generated_title\":");
  EXPECT_EQ(read_grok_session_summary(fx.home(), kSession).error().message(),
            "Grok's session summary is invalid JSON");
  // Any of the UUID forms is an id; the folder is named by the text as given.
  const std::string braced = std::string("{") + kSession + "}";
  fx.session("g", braced, R"({"generated_title":"Braced"})");
  // The first dereference opens the result and the second the optional title inside it.
  EXPECT_EQ(**read_grok_session_summary(fx.home(), braced), "Braced");
  // A summary the size of no real one is refused unread.
  const auto folder = fx.session("h", kSession, "{}");
  // Extends the two-byte file to 2 * 2^30 = 2147483648 bytes, the number expected in the message.
  // The wide type matters because that value does not fit a 32-bit signed int.
  fs::resize_file(folder / "summary.json", std::uintmax_t{2} << 30);
  // Group g still holds a broken summary for the same id. Removing it leaves the oversized file in
  // h as the one the lookup can find.
  fs::remove_all(fx.home() / "sessions" / "g");
  const auto sparse = read_grok_session_summary(fx.home(), kSession);
  ASSERT_FALSE(sparse);
  EXPECT_NE(sparse.error().diagnostic().find("file is too large (2147483648 bytes"), std::string::npos)
      << sparse.error().diagnostic();
}

// Empties the channel without waiting and keeps the title events, dropping other kinds. Call it
// once the sending side has finished, or later titles are missed.
std::vector<std::optional<std::string>> titles_sent(protocol::RuntimeEventReceiver& events) {
  std::vector<std::optional<std::string>> titles;
  while (auto event = events.try_recv()) {
    if (auto* title = std::get_if<protocol::runtime_event::AutoTitleUpdated>(&*event)) titles.push_back(title->title);
  }
  return titles;
}

TEST(GrokTitleThread, DeliversTheFirstTitleOnceAndOnlyWithinItsSchedule) {
  GrokHomeFixture fx;
  // An empty title counts as a miss, so the first attempts must keep the schedule going rather
  // than deliver an empty string.
  const auto folder = fx.session("g", kSession, R"({"generated_title":""})");
  auto [sender, receiver] = channel<protocol::RuntimeEvent>();
  auto state = std::make_shared<GrokTitleState>(kGrokTitleRunning);
  // With these waits in sequence, attempts fall near 0, 100, 200, 300 and 400 ms. The write at
  // about 150 ms should be picked up near 200 ms, and the long final wait leaves room on a slow
  // machine.
  std::thread thread(read_grok_title, GrokTitleRequest{.session_id = kSession,
                                                       .grok_home = fx.home(),
                                                       .events = sender,
                                                       .state = state,
                                                       .delays = {0ms, 100ms, 100ms, 100ms, 100ms, 5000ms}});
  // Written while the thread is between attempts: a later one finds it.
  std::this_thread::sleep_for(150ms);
  test_support::write_text(folder / "summary.json", R"({"generated_title":"Generated"})");
  // Joining first means that no further title can arrive, so the list below proves there was
  // exactly one.
  thread.join();
  EXPECT_EQ(titles_sent(receiver), (std::vector<std::optional<std::string>>{"Generated"}));
  EXPECT_EQ(state->load(), kGrokTitleDone);
}

TEST(GrokTitleThread, GoesIdleAfterItsLastMiss) {
  GrokHomeFixture fx;
  fx.session("g", kSession, R"({"generated_title":"  "})");
  auto [sender, receiver] = channel<protocol::RuntimeEvent>();
  auto state = std::make_shared<GrokTitleState>(kGrokTitleRunning);
  // Runs on the test's own thread, so it returns only after all three attempts have missed. Idle,
  // unlike done, records that no title was delivered.
  read_grok_title({.session_id = kSession, .grok_home = fx.home(), .events = sender, .state = state,
                   .delays = {0ms, 10ms, 10ms}});
  EXPECT_TRUE(titles_sent(receiver).empty());
  EXPECT_EQ(state->load(), kGrokTitleIdle);
}

}  // namespace
}  // namespace orvo::providers::grok
