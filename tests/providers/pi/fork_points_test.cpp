// The fork points each turn of a Pi session left, kept beside the session:
// the record's reading and writing, and the driver that keeps it across
// runs, forks and rollbacks, against the scripted fake Pi.

#include <sys/stat.h>

#include <sstream>

#include "providers/common/json_access.hpp"
#include "providers/pi/fork_points.hpp"
#include "tests/providers/pi/fixture.hpp"
#include "tests/support/file_text.hpp"

namespace orvo::providers::pi::test {
namespace {

namespace fs = std::filesystem;

TEST(PiForkPointRecord, IdsThatMayNameAFile) {
  const std::string longest(128, 'a');
  for (const auto& [id, fits] : std::vector<std::pair<std::string, bool>>{
           {"01a287ff-477c-720f-9bad-88a45572677d", true},
           {"s123-4", true},
           {"A_b-9", true},
           {longest, true},
           {longest + "a", false},
           {"", false},
           {"-leading-dash", false},
           {"_leading", false},
           {".hidden", false},
           {"..", false},
           {"../escape", false},
           {"a/b", false},
           {"a.json", false},
           {"caf\xc3\xa9", false},
           {std::string("a\0b", 3), false},
       }) {
    EXPECT_EQ(is_pi_record_id(id), fits) << id;
  }
}

TEST(PiForkPointRecord, ReadsOnlyAWholeRecordOfItsSession) {
  struct Case {
    const char* text;
    std::optional<PiForkPoints> points;  // none: refused
  };
  for (const auto& c : {
           Case{R"({"version":1,"sessionId":"s1","forkPoints":[1,2,0,1]})", PiForkPoints{1, 2, 0, 1}},
           Case{R"({"forkPoints":[],"sessionId":"s1","version":1})", PiForkPoints{}},
           Case{R"({"version":1,"sessionId":"s1","forkPoints":[1000000]})", PiForkPoints{1000000}},
           Case{R"({"version":1,"sessionId":"s1","forkPoints":[1000001]})", std::nullopt},
           Case{R"({"version":1,"sessionId":"s1","forkPoints":[18446744073709551615]})", std::nullopt},
           Case{R"({"version":1,"sessionId":"s1","forkPoints":[-1]})", std::nullopt},
           Case{R"({"version":1,"sessionId":"s1","forkPoints":[1.5]})", std::nullopt},
           Case{R"({"version":1,"sessionId":"s1","forkPoints":["1"]})", std::nullopt},
           Case{R"({"version":1,"sessionId":"s1","forkPoints":{"0":1}})", std::nullopt},
           Case{R"({"version":1,"sessionId":"s1"})", std::nullopt},
           Case{R"({"version":1,"sessionId":"s2","forkPoints":[1]})", std::nullopt},
           Case{R"({"version":2,"sessionId":"s1","forkPoints":[1]})", std::nullopt},
           Case{R"({"sessionId":"s1","forkPoints":[1]})", std::nullopt},
           Case{R"([1,2])", std::nullopt},
           Case{R"({"version":1,"sessionId":"s1","forkPoints":[1]} trailing)", std::nullopt},
           Case{"", std::nullopt},
       }) {
    auto parsed = parse_pi_fork_points(c.text, "s1");
    EXPECT_EQ(parsed.has_value(), c.points.has_value()) << c.text;
    if (parsed && c.points) {
      EXPECT_EQ(*parsed, *c.points) << c.text;
    }
  }
  // What is written reads back.
  const PiForkPoints points{3, 1, 0, 1000000};
  EXPECT_EQ(parse_pi_fork_points(format_pi_fork_points("s1", points), "s1"), points);
}

TEST(PiForkPointRecord, IsKeptPrivatelyAndReplacedWhole) {
  test_support::TempDir data{"orvo-pi-records"};
  const PiForkPointStore pi{data.path(), PiVariant{false, true}};
  const PiForkPointStore omp{data.path(), PiVariant{true, true}};
  auto none = load_pi_fork_points(pi, "s1");
  ASSERT_TRUE(none) << none.error().diagnostic();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(save_pi_fork_points(pi, "s1", {1, 2}));
  ASSERT_TRUE(save_pi_fork_points(pi, "s1", {1, 2, 1}));
  EXPECT_EQ(load_pi_fork_points(pi, "s1").value(), (std::optional<PiForkPoints>{PiForkPoints{1, 2, 1}}));
  // Oh My Pi's records stand apart from Pi's.
  EXPECT_FALSE(load_pi_fork_points(omp, "s1").value());

  const fs::path folder = data.path() / "pi-fork-points" / "pi";
  struct stat info{};
  ASSERT_EQ(::stat((folder / "s1.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const auto& dir : {folder, folder.parent_path()}) {
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
  }
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // An id that could leave the folder never reaches a path.
  EXPECT_FALSE(save_pi_fork_points(pi, "../s1", {1}));
  EXPECT_FALSE(load_pi_fork_points(pi, "../s1"));
  EXPECT_FALSE(fs::exists(data.path() / "pi-fork-points" / "s1.json"));
}

// The user messages of a session file the fake wrote.
std::vector<std::string> prompts_in(const fs::path& file) {
  std::vector<std::string> prompts;
  std::istringstream lines(test_support::read_text(file));
  for (std::string line; std::getline(lines, line);) {
    auto entry = json::parse(line);
    const auto* content = entry ? member_at(&*entry, "/message/content") : nullptr;
    if (!content || !content->is_array() || content->as_array().empty()) continue;
    if (const auto* text = string_at(&content->as_array().front(), "text")) prompts.push_back(*text);
  }
  return prompts;
}

std::string id_of(const protocol::ProviderResumeCursor& cursor) { return protocol::get_resume_cursor_id(cursor); }

// A task on the fake whose second turn is steered, its record kept under
// this test's data folder.
class PiKeptForkPoints : public PiFixture {
 protected:
  PiKeptForkPoints() { fs::create_directories(data()); }

  fs::path data() const { return home() / "data"; }
  PiForkPointStore store(bool oh_my_pi) const { return {data(), PiVariant{oh_my_pi, true}}; }
  PiLaunchHooks hooks() const { return {.computer_use = {}, .timings = quick_timings(), .data_dir = data()}; }

  // Launches on `cursor` (none: a new session) and gives the handle once
  // the session is connected; the session's id and file are kept.
  std::shared_ptr<PiDriverHandle> run(bool oh_my_pi, std::optional<protocol::ProviderResumeCursor> cursor = {}) {
    script(R"({"help":{"approve":true},"prompt":{"two":[{"slow":30}]}})");
    auto o = options();
    o.provider_cursor = std::move(cursor);
    auto handle = launch(oh_my_pi, std::move(o), hooks());
    EXPECT_TRUE(handle) << (handle ? "" : handle.error().diagnostic());
    if (!handle) return nullptr;
    const auto connected = events_until("connected").back();
    auto payload = json::parse(connected.substr(std::string("connected ").size()));
    if (payload) {
      session_id_ = string_at(&*payload, "sessionId") ? *string_at(&*payload, "sessionId") : "";
      session_file_ = string_at(&*payload, "sessionFile") ? *string_at(&*payload, "sessionFile") : "";
    }
    return *handle;
  }

  void turn(PiDriverHandle& handle, const std::string& text) {
    handle.prompt(text);
    events_until("turnFinished");
  }
  // "two", steered while its slow reply runs.
  void steered_turn(PiDriverHandle& handle) {
    handle.prompt("two");
    events_until("textDelta");
    handle.steer("steered");
    events_until("turnFinished");
  }

  // Ends the agent and its driver, as a daemon that quits does.
  void quit(std::shared_ptr<PiDriverHandle>& handle) {
    handle.reset();
    events_to_end();
  }

  protocol::ProviderResumeCursor cursor(bool oh_my_pi) const {
    if (oh_my_pi) return protocol::OhMyPiResumeCursor{session_id_, fs::path(session_file_)};
    return protocol::PiResumeCursor{session_id_, fs::path(session_file_)};
  }

  std::optional<PiForkPoints> kept(bool oh_my_pi, const std::string& id) const {
    auto loaded = load_pi_fork_points(store(oh_my_pi), id);
    EXPECT_TRUE(loaded) << loaded.error().diagnostic();
    return loaded ? *loaded : std::nullopt;
  }

  static fs::path file_of(const protocol::ProviderResumeCursor& cursor) {
    if (const auto* pi = std::get_if<protocol::PiResumeCursor>(&cursor)) return pi->session_file.value_or("");
    if (const auto* omp = std::get_if<protocol::OhMyPiResumeCursor>(&cursor)) return omp->session_file.value_or("");
    return {};
  }

  std::string session_id_;
  std::string session_file_;
};

class PiKeptForkPointsByProduct : public PiKeptForkPoints, public ::testing::WithParamInterface<bool> {};

// The counts of one run reach the next; a fork's copy and a rollback's
// copy get records of their own that cut where the source would.
TEST_P(PiKeptForkPointsByProduct, OutliveTheRunAndGoWithForksAndRollbacks) {
  const bool oh_my_pi = GetParam();
  auto handle = run(oh_my_pi);
  ASSERT_TRUE(handle);
  turn(*handle, "one");
  steered_turn(*handle);
  turn(*handle, "three");
  const std::string source = session_id_;
  EXPECT_EQ(kept(oh_my_pi, source), (PiForkPoints{1, 2, 1}));
  quit(handle);

  handle = run(oh_my_pi, cursor(oh_my_pi));
  ASSERT_TRUE(handle);
  ASSERT_EQ(session_id_, source);
  turn(*handle, "four");
  EXPECT_EQ(kept(oh_my_pi, source), (PiForkPoints{1, 2, 1, 1}));

  // Three turns away leaves "one": the steered turn left two fork points
  // in the earlier run.
  auto forked = handle->fork(3);
  ASSERT_TRUE(forked) << forked.error().diagnostic();
  EXPECT_EQ(prompts_in(file_of(*forked)), (std::vector<std::string>{"one"}));
  EXPECT_EQ(kept(oh_my_pi, id_of(*forked)), (PiForkPoints{1}));
  // A whole copy keeps every count.
  auto whole = handle->fork(0);
  ASSERT_TRUE(whole) << whole.error().diagnostic();
  EXPECT_EQ(kept(oh_my_pi, id_of(*whole)), (PiForkPoints{1, 2, 1, 1}));

  // Two turns rolled back leave the steered turn whole.
  auto rolled = handle->rollback(2);
  ASSERT_TRUE(rolled && *rolled);
  const auto first_copy = **rolled;
  EXPECT_EQ(prompts_in(file_of(first_copy)), (std::vector<std::string>{"one", "two", "steered"}));
  EXPECT_EQ(kept(oh_my_pi, id_of(first_copy)), (PiForkPoints{1, 2}));
  // The source's record stays as its session is.
  EXPECT_EQ(kept(oh_my_pi, source), (PiForkPoints{1, 2, 1, 1}));
  // The task goes on in the copy, whose turns are counted under its id.
  turn(*handle, "five");
  EXPECT_EQ(kept(oh_my_pi, id_of(first_copy)), (PiForkPoints{1, 2, 1}));
  quit(handle);

  // A later run on the copy cuts by the copy's record.
  session_id_ = id_of(first_copy);
  session_file_ = file_of(first_copy).string();
  handle = run(oh_my_pi, first_copy);
  ASSERT_TRUE(handle);
  rolled = handle->rollback(2);
  ASSERT_TRUE(rolled && *rolled);
  EXPECT_EQ(prompts_in(file_of(**rolled)), (std::vector<std::string>{"one"}));
  EXPECT_EQ(kept(oh_my_pi, id_of(**rolled)), (PiForkPoints{1}));
}

std::string product_name(const ::testing::TestParamInfo<bool>& product) { return product.param ? "oh_my_pi" : "pi"; }

INSTANTIATE_TEST_SUITE_P(Products, PiKeptForkPointsByProduct, ::testing::Bool(), product_name);

// A record that is missing or cannot be read gives today's count, one fork
// point a turn, and one line on standard error says so; nothing waits on
// what stands in the record's place.
TEST_F(PiKeptForkPoints, UnreadableRecordCountsOneATurn) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& record)> damage;
    const char* line;  // SESSION stands for the session's id
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path& record) { fs::remove(record); },
       "Pi session SESSION has no fork-point record; its earlier turns count as one fork point each"},
      {"not JSON", [](const fs::path& record) { test_support::write_text(record, "{\"version\":1,"); },
       "could not read the fork points of Pi session SESSION (the record is not a JSON object); its earlier turns "
       "count as one fork point each"},
      {"another session's",
       [](const fs::path& record) {
         test_support::write_text(record, R"({"version":1,"sessionId":"other","forkPoints":[1,2]})");
       },
       "could not read the fork points of Pi session SESSION (the record belongs to another session); its earlier "
       "turns count as one fork point each"},
      {"a FIFO",
       [](const fs::path& record) {
         fs::remove(record);
         ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
       },
       "could not read the fork points of Pi session SESSION ("},
      {"a folder",
       [](const fs::path& record) {
         fs::remove(record);
         fs::create_directory(record);
       },
       "could not read the fork points of Pi session SESSION ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto handle = run(false);
    ASSERT_TRUE(handle);
    turn(*handle, "one");
    steered_turn(*handle);
    quit(handle);
    const std::string source = session_id_;
    c.damage(data() / "pi-fork-points" / "pi" / (source + ".json"));

    ::testing::internal::CaptureStderr();
    handle = run(false, cursor(false));
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(handle);
    std::string line = c.line;
    line.replace(line.find("SESSION"), 7, source);
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

    // Fork points one, two, steered, three: two turns away counted one
    // each cut before "steered", where today's count cuts.
    turn(*handle, "three");
    auto forked = handle->fork(2);
    ASSERT_TRUE(forked) << forked.error().diagnostic();
    EXPECT_EQ(prompts_in(file_of(*forked)), (std::vector<std::string>{"one", "two"}));
    quit(handle);
  }
}

// A session id that cannot name a file is kept in memory only, and said
// once; no record is written anywhere.
TEST_F(PiKeptForkPoints, SessionIdThatCannotNameARecordIsKeptInMemory) {
  script(R"({"help":{"approve":true},"state":{"sessionId":"../escape"}})");
  ::testing::internal::CaptureStderr();
  auto handle = launch(false, options(), hooks());
  ASSERT_TRUE(handle);
  events_until("connected");
  (*handle)->prompt("one");
  events_until("turnFinished");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said,
            "Pi session id \"../escape\" cannot name a fork-point record; a fork or rollback of it counts each turn as "
            "one fork point\n");
  EXPECT_TRUE(fs::is_empty(data()));
  EXPECT_FALSE(fs::exists(data() / "escape.json"));
}

// The rollback's refusal counts both of its numbers in entries of Pi's
// fork-point list, the unit it compared: a steered turn left two.
TEST_F(PiKeptForkPoints, TooManyTurnsAreToldInForkPoints) {
  struct Case {
    bool oh_my_pi;
    bool steered;
    std::uint64_t turns;
    const char* error;
  };
  for (const auto& c : {
           Case{false, false, 4, "Pi has only 3 native turns, but Orvo needs to remove 4"},
           Case{false, true, 4, "Pi has only 4 native turns, but Orvo needs to remove 5"},
           Case{false, true, 9, "Pi has only 4 native turns, but Orvo needs to remove 10"},
           Case{true, true, 4, "Oh My Pi has only 4 native turns, but Orvo needs to remove 5"},
       }) {
    SCOPED_TRACE(c.error);
    auto handle = run(c.oh_my_pi);
    ASSERT_TRUE(handle);
    turn(*handle, "one");
    if (c.steered) steered_turn(*handle);
    else turn(*handle, "second");
    turn(*handle, "three");
    auto rolled = handle->rollback(c.turns);
    ASSERT_FALSE(rolled);
    EXPECT_EQ(rolled.error().diagnostic(), c.error);
    // Exactly as many fork points as there are goes.
    if (c.steered) {
      EXPECT_TRUE(handle->rollback(3));
    }
    quit(handle);
  }
}

}  // namespace
}  // namespace orvo::providers::pi::test
