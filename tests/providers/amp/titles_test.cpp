// Amp thread titles: one listing read, `amp threads list` run, and the
// title thread's schedule.

#include "providers/amp/titles.hpp"
#include "tests/providers/amp/fixture.hpp"

namespace orvo {
namespace {

using namespace providers::amp;
using namespace std::chrono_literals;

// Text that is not exactly one JSON document gives an error, while well-formed JSON of the wrong
// shape succeeds without a title. Elements that are no objects, ids that are no strings and titles
// that are missing or numeric are passed over.
TEST(AmpThreadList, Listings) {
  struct Case {
    const char* listing;
    std::optional<std::string> title;
  };
  // The first title loses the no-break space along with the ordinary whitespace. In the second
  // case a blank title does not end the search, so the later entry with the same id supplies
  // "Second".
  const std::vector<Case> cases = {
      {R"([{"id":"T-1","title":" \n Fix the parser\u00a0\n"}])", "Fix the parser"},
      {R"([{"id":"T-1","title":"  "},{"id":"T-1","title":"Second"}])", "Second"},
      {R"([7,{"id":1,"title":"x"},{"id":"T-1"},{"id":"T-1","title":5},{"id":"T-2","title":"Other"}])", std::nullopt},
      {R"( [] )", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"id":"T-1","title":"not in a list"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto title = read_amp_thread_list(c.listing, "T-1");
    ASSERT_TRUE(title) << c.listing << ": " << title.error().diagnostic();
    EXPECT_EQ(*title, c.title) << c.listing;
  }
  // "[] []" fails because a second value follows the first, although spaces around a single list
  // were accepted above.
  for (const char* bad : {"", "[", "[] []", "nope"}) {
    auto title = read_amp_thread_list(bad, "T-1");
    ASSERT_FALSE(title) << bad;
    EXPECT_EQ(title.error().message(), "Amp returned an invalid thread list") << bad;
  }
}

class AmpTitles : public test_support::AmpFixture {};

TEST_F(AmpTitles, ListingRuns) {
  thread_file("T-1", "[]", " Named thread ");
  struct Case {
    const char* name;
    std::string script;
    std::filesystem::path program;
    Result<std::optional<std::string>> expected;
    std::chrono::milliseconds limit = 30s;
  };
  // A failed run puts its trimmed stderr into the message: "  denied \n" becomes "denied". The
  // hung listing and the missing program share one message, and the hung case shortens the limit
  // so that it ends after about a second.
  const std::vector<Case> cases = {
      {"the fake's listing", "{}", test_support::fake_amp(), std::optional<std::string>("Named thread")},
      {"a failed listing names its stderr", R"({"list":[{"err":"  denied \n"},{"exit":2}]})",
       test_support::fake_amp(), fail("Amp could not list its threads: denied")},
      {"garbage", R"({"list":[{"out":"Listing threads..."}]})", test_support::fake_amp(),
       fail("Amp returned an invalid thread list")},
      {"a hung listing is cut off", R"({"list":[{"hang":true}]})", test_support::fake_amp(),
       fail("failed to read Amp thread metadata"), 1000ms},
      {"no program", "{}", home() / "missing-amp", fail("failed to read Amp thread metadata")},
  };
  for (const auto& c : cases) {
    script(c.script);
    auto title = list_amp_threads(c.program, home(), "T-1", c.limit);
    // Both sides must agree on success first, because the lines below dereference either the value
    // or the error of each.
    ASSERT_EQ(title.has_value(), c.expected.has_value()) << c.name;
    if (title) EXPECT_EQ(*title, *c.expected) << c.name;
    else EXPECT_EQ(title.error().message(), c.expected.error().message()) << c.name;
  }
  const auto all = runs();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(),
            (std::vector<std::string>{"threads", "list", "--json", "--include-archived", "--limit", "100"}));
  const auto cwd = log_entries().front().find("cwd")->as_string();
  // Both paths are resolved first, since the same directory can be spelled differently when a
  // symlink leads to it.
  EXPECT_EQ(std::filesystem::canonical(cwd), std::filesystem::canonical(home()));
}

TEST_F(AmpTitles, TheTitleThreadsSchedule) {
  struct Case {
    const char* name;
    int title_from;  // the listing that first shows the title; 0 never
    std::vector<std::string> events;
    std::uint8_t final_state;
    std::size_t listings;
  };
  const std::vector<Case> cases = {
      {"found at once", 1, {R"(autoTitleUpdated "Named")"}, 2, 1},
      {"found at the second try", 2, {R"(autoTitleUpdated "Named")"}, 2, 2},
      {"never found", 0, {}, 0, 2},
  };
  for (const auto& c : cases) {
    // Threads and log start afresh for each case, so the number of runs below counts this case's
    // listings alone.
    std::filesystem::remove_all(threads_dir());
    std::filesystem::remove(log_path());
    std::filesystem::create_directories(threads_dir());
    // For "never", 99 lies beyond the two listings that the two delays allow, so the title stays
    // hidden.
    std::ofstream(threads_dir() / "T-1.json")
        << R"({"id":"T-1","title":"Named","title_from":)" << (c.title_from ? c.title_from : 99)
        << R"(,"messages":[]})";
    script("{}");
    auto shared = std::make_shared<AmpShared>();
    shared->title_state.store(1);
    // The state goes in as 1 and comes out as 2 when a title was found, or 0 once the delays are
    // used up. A title at the first listing leaves the second delay unused, hence one run.
    read_amp_title(AmpTitleRequest{new_events(), test_support::fake_amp(), home(), "T-1", {10ms, 10ms}, 30s, shared});
    EXPECT_EQ(events_to_end(), c.events) << c.name;
    EXPECT_EQ(shared->title_state.load(), c.final_state) << c.name;
    EXPECT_EQ(runs().size(), c.listings) << c.name;
  }
}

}  // namespace
}  // namespace orvo
