/*
 * Checks how a PiDriverHandle copies a Pi or Oh My Pi session: fork hands out a copy and leaves
 * the task in its source, while rollback moves the task into the copy. Tests run a fake agent
 * through a few prompts, ask for a copy and compare the logged commands with an expected list. The
 * fixture keeps the connected event, which yields the source's id and file, and the number of
 * commands sent before the copy, so the prompts have to run before either is used.
 */
#include "tests/providers/pi/fixture.hpp"

namespace orvo::providers::pi::test {
namespace {

// A task with three prompts behind it, the commands it took to get there
// counted so that later commands can be read on their own.
class PiCopy : public PiFixture {
 protected:
  // Finishes three prompts one at a time, so the session has three turns and none is running when
  // a test asks for a copy. `extra` holds script members without outer braces. Returns null when
  // the start fails.
  std::shared_ptr<PiDriverHandle> three_turns(bool oh_my_pi, const std::string& extra = "",
                                              PiTimings timings = quick_timings()) {
    script(R"({"help":{"approve":true})" + (extra.empty() ? "" : "," + extra) + "}");
    auto handle = start(oh_my_pi, options(), {.computer_use = {}, .timings = timings});
    if (!handle) return nullptr;
    cursor_ = events_until("connected").back();
    for (auto prompt : {"one", "two", "three"}) {
      handle->prompt(prompt);
      events_until("turnFinished");
    }
    // Pi asks after each prompt whether it started a run.
    before_ = oh_my_pi ? 7 : 9;
    return handle;
  }

  // The first `count` commands after the three prompts.
  std::vector<std::string> later_commands(std::size_t count) {
    // Entries past the slice are left out. A test that has to rule out a further command therefore
    // sends one more prompt and expects it next in line. After three Pi prompts a count of 3 gives
    // entries 9 to 11.
    auto all = commands(before_ + count);
    return {all.begin() + static_cast<std::ptrdiff_t>(before_),
            all.begin() + static_cast<std::ptrdiff_t>(before_ + count)};
  }

  // The session id and file of the cursor in the connected event.
  std::string source_id() const {
    // 13 is the length of "sessionId":" with its quotes and colon, so the id starts right after it
    // and ends before the next quote.
    const auto at = cursor_.find("\"sessionId\":\"") + 13;
    return cursor_.substr(at, cursor_.find('"', at) - at);
  }
  std::string source_file() const { return (home() / (source_id() + ".jsonl")).string(); }

  // Whether the copy helper, the second agent the fake logged, still runs.
  bool helper_alive() {
    // Signal 0 delivers nothing and only tells whether the process exists. One that has ended but
    // was not waited for still exists, so the helper has to be reaped too.
    const auto helper = agent_entry(1);
    const auto* pid = helper.find("pid");
    return pid && ::kill(static_cast<pid_t>(pid->as_u64()), 0) == 0;
  }

  std::string cursor_;
  // Commands sent before the part a test reads. For Oh My Pi the 7 are 4 of start-up and 3
  // prompts; for Pi the 9 are 3 of start-up and three pairs of prompt and get_state.
  std::size_t before_ = 0;
};

std::string session_id(const protocol::ProviderResumeCursor& cursor) { return protocol::get_resume_cursor_id(cursor); }

TEST_F(PiCopy, RollbackCutsAtTheLastEntryAndStaysInTheCopy) {
  auto handle = three_turns(false);
  ASSERT_TRUE(handle);
  auto rolled = handle->rollback(1);
  ASSERT_TRUE(rolled) << rolled.error().diagnostic();
  ASSERT_TRUE(*rolled);
  const auto copy = session_id(**rolled);
  EXPECT_NE(copy, source_id());
  EXPECT_EQ(later_commands(3), (std::vector<std::string>{"get_fork_messages", "fork entryId=" + source_id() + "-e2",
                                                         "get_state"}));
  // The copy is now the task's session: a fork starts from it.
  auto forked = handle->fork(0);
  ASSERT_TRUE(forked) << forked.error().diagnostic();
  // The rollback sent three commands and the fork five, eight in all. The fork's fourth, at index
  // 3 + 3 = 6, is the switch back, and it names the copy instead of the source.
  EXPECT_EQ(later_commands(8).back(), "get_state");
  EXPECT_EQ(later_commands(8)[6], "switch_session sessionPath=" + (home() / (copy + ".jsonl")).string());
}

TEST_F(PiCopy, OhMyPiForkReturnsToTheSource) {
  auto handle = three_turns(true);
  ASSERT_TRUE(handle);
  // Two of three turns go, so the cut is at entry 3 - 2 = 1. The get_state after the switch back
  // lets the driver check which session it returned to.
  auto forked = handle->fork(2);
  ASSERT_TRUE(forked) << forked.error().diagnostic();
  ASSERT_TRUE(std::holds_alternative<protocol::OhMyPiResumeCursor>(*forked));
  EXPECT_NE(session_id(*forked), source_id());
  EXPECT_EQ(later_commands(5), (std::vector<std::string>{"get_branch_messages", "branch entryId=" + source_id() + "-e1",
                                                         "get_state", "switch_session sessionPath=" + source_file(),
                                                         "get_state"}));
  // A fork leaves the task where it was: the next fork copies the source again.
  ASSERT_TRUE(handle->fork(3));
  EXPECT_EQ(later_commands(7)[6], "branch entryId=" + source_id() + "-e0");
}

TEST_F(PiCopy, TooManyTurnsSendNothingMore) {
  auto handle = three_turns(false);
  ASSERT_TRUE(handle);
  // The turns are checked against the agent's list, so the list is fetched before the refusal and
  // no fork command follows.
  auto forked = handle->fork(5);
  ASSERT_FALSE(forked);
  EXPECT_EQ(forked.error().diagnostic(), "Pi has only 3 native turns, but Orvo needs to remove 5");
  handle->prompt("next");
  EXPECT_EQ(later_commands(2), (std::vector<std::string>{"get_fork_messages", "prompt message=next streamingBehavior=followUp"}));
}

TEST_F(PiCopy, WholePiForkClones) {
  auto handle = three_turns(false);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->fork(0));
  EXPECT_EQ(later_commands(5), (std::vector<std::string>{"get_fork_messages", "clone", "get_state",
                                                         "switch_session sessionPath=" + source_file(), "get_state"}));
}

struct FailureCase {
  const char* name;
  bool oh_my_pi;
  const char* extra;  // script members
  // Turns to remove: with three turns, 1 cuts at e2 and 3 cuts at e0.
  std::uint64_t turns;
  const char* error;  // "{name}" stands for the product
  // The first commands after the three prompts, with SRC for the source's id and HOME for the home
  // directory, as neither is known when the row is written.
  std::vector<std::string> sent;
};

class PiCopyFailures : public PiCopy, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PiCopyFailures, AnswerTheRequester) {
  auto handle = three_turns(GetParam().oh_my_pi, GetParam().extra);
  ASSERT_TRUE(handle);
  auto forked = handle->fork(GetParam().turns);
  ASSERT_FALSE(forked);
  std::string error = GetParam().error;
  const std::string name = GetParam().oh_my_pi ? "Oh My Pi" : "Pi";
  if (auto at = error.find("{name}"); at != std::string::npos) error.replace(at, 6, name);
  EXPECT_EQ(forked.error().diagnostic(), error);
  auto sent = later_commands(GetParam().sent.size());
  // Turns the real path into the row's form, HOME/SRC.jsonl. One replacement of each kind is
  // enough, since no expected command holds more.
  for (auto& line : sent) {
    if (auto at = line.find(source_id()); at != std::string::npos) line.replace(at, source_id().size(), "SRC");
    if (auto at = line.find(home().string()); at != std::string::npos) line.replace(at, home().string().size(), "HOME");
  }
  EXPECT_EQ(sent, GetParam().sent);
}

// The rows cover the steps of a copy: list, cut, state of the copy, switch back, state of the
// source. A scripted list answers the calls of its command in order, and {} leaves the usual
// answer. In wrong_source, Oh My Pi asks for get_state twice at the start and once for the copy,
// so the fourth answer is the one for the restored source. An error from the agent itself, such as
// locked, is passed on without the product's name.
INSTANTIATE_TEST_SUITE_P(
    Steps, PiCopyFailures,
    ::testing::Values(
        FailureCase{"invalid_list", false, R"("commands":{"get_fork_messages":[{"data":{"messages":{}}}]})", 1,
                    "{name} returned an invalid fork-message list", {"get_fork_messages"}},
        FailureCase{"entry_without_id", true,
                    R"("commands":{"get_branch_messages":[{"data":{"messages":[{"entryId":1},{"entryId":"b"}]}}]})", 2,
                    "{name} returned a fork message without an entry ID", {"get_branch_messages"}},
        FailureCase{"fork_cancelled", false, R"("commands":{"fork":[{"data":{"cancelled":true}}]})", 1,
                    "{name} session fork was cancelled", {"get_fork_messages", "fork entryId=SRC-e2"}},
        FailureCase{"call_error_unchanged", true, R"("commands":{"branch":[{"success":false,"error":"locked"}]})", 3,
                    "locked", {"get_branch_messages", "branch entryId=SRC-e0"}},
        // Pi's get_state: two at the start, one after each prompt, then
        // the copy's.
        FailureCase{"no_copy_cursor", false, R"("commands":{"get_state":[{},{},{},{},{},{"data":{}}]})", 1,
                    "{name} did not report the forked session cursor",
                    {"get_fork_messages", "fork entryId=SRC-e2", "get_state"}},
        // The copy is made; the agent stays in it.
        FailureCase{"source_without_file", false, R"("state":{"sessionFile":null})", 1,
                    "{name}'s original session file is unavailable",
                    {"get_fork_messages", "fork entryId=SRC-e2", "get_state"}},
        FailureCase{"switch_back_cancelled", true,
                    R"("commands":{"switch_session":[{"data":{"cancelled":true}}]})", 1,
                    "{name} could not return to the source session after forking",
                    {"get_branch_messages", "branch entryId=SRC-e2", "get_state",
                     "switch_session sessionPath=HOME/SRC.jsonl"}},
        FailureCase{"restored_without_cursor", false,
                    R"("commands":{"get_state":[{},{},{},{},{},{},{"data":{}}]})", 1,
                    "{name} did not report the restored source session",
                    {"get_fork_messages", "fork entryId=SRC-e2", "get_state",
                     "switch_session sessionPath=HOME/SRC.jsonl", "get_state"}},
        FailureCase{"wrong_source", true,
                    R"("commands":{"get_state":[{},{},{},{"data":{"sessionId":"elsewhere"}}]})", 1,
                    "{name} returned to the wrong source session after forking",
                    {"get_branch_messages", "branch entryId=SRC-e2", "get_state",
                     "switch_session sessionPath=HOME/SRC.jsonl", "get_state"}},
        FailureCase{"copy_times_out", false, R"("commands":{"get_fork_messages":[{"never":true}]})", 1,
                    "get_fork_messages timed out", {"get_fork_messages"}}),
    [](const auto& row) { return std::string(row.param.name); });

struct HelperCase {
  const char* name;
  const char* answer;
  const char* error;  // empty: the copy's cursor comes back
};

class PiCopyHelper : public PiCopy, public ::testing::WithParamInterface<HelperCase> {};

TEST_P(PiCopyHelper, CopiesAWholeOhMyPiSession) {
  auto timings = quick_timings();
  // Fork has to return within 15 seconds in each row, so none may end by waiting out these 20. The
  // exit row carries the timeout's message all the same.
  timings.clone_timeout = 20s;
  auto handle = three_turns(true, std::string(R"("clone":{"answer":")") + GetParam().answer + "\"}", timings);
  ASSERT_TRUE(handle);
  const auto started = std::chrono::steady_clock::now();
  // Pi clones inside the running agent; Oh My Pi gets a second process started with --fork and the
  // source file, so the running agent stays in its session and needs no switch back.
  auto forked = handle->fork(0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  if (*GetParam().error) {
    ASSERT_FALSE(forked);
    EXPECT_EQ(forked.error().diagnostic(), GetParam().error);
  } else {
    ASSERT_TRUE(forked) << forked.error().diagnostic();
    EXPECT_TRUE(std::holds_alternative<protocol::OhMyPiResumeCursor>(*forked));
    EXPECT_NE(session_id(*forked), source_id());
  }
  // The helper was asked once and stopped; the running agent got only the list.
  EXPECT_EQ(argv(1), (std::vector<std::string>{"--mode", "rpc", "--yolo", "--fork", source_file()}));
  EXPECT_FALSE(helper_alive());
  handle->prompt("next");
  auto lines = stdin_lines(before_ + 3);
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"id":"orvo-clone","type":"get_state"})"), lines.end());
  auto sent = later_commands(3);
  // Drops the helper's get_state, which shares the log. Oh My Pi is not asked for its state after
  // a prompt, so the two commands left are those of the running agent.
  sent.erase(std::remove(sent.begin(), sent.end(), "get_state"), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"get_branch_messages", "prompt message=next streamingBehavior=followUp"}));
}

INSTANTIATE_TEST_SUITE_P(Answers, PiCopyHelper,
                         ::testing::Values(HelperCase{"answers", "ok", ""}, HelperCase{"answers_in_frames", "chunked", ""},
                                           HelperCase{"refuses", "fail", "clone refused"},
                                           HelperCase{"exits_silently", "exit",
                                                      "timed out waiting for Oh My Pi to copy the session"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(PiCopy, SilentHelperTimesOut) {
  auto timings = quick_timings();
  // Sat out in full: long enough for the helper to start and log itself on
  // a loaded machine before it is ended.
  timings.clone_timeout = 10s;
  auto handle = three_turns(true, R"("clone":{"answer":"silent"})", timings);
  ASSERT_TRUE(handle);
  // The helper never answers, so the fork ends at clone_timeout. The helper must be gone when fork
  // returns, as the test does not wait before looking.
  auto forked = handle->fork(0);
  ASSERT_FALSE(forked);
  EXPECT_EQ(forked.error().diagnostic(), "timed out waiting for Oh My Pi to copy the session");
  EXPECT_FALSE(helper_alive());
}

TEST_F(PiCopy, WholeOhMyPiForkWithoutSourceFileStartsNoHelper) {
  auto handle = three_turns(true, R"("state":{"sessionFile":null})");
  ASSERT_TRUE(handle);
  auto forked = handle->fork(0);
  ASSERT_FALSE(forked);
  EXPECT_EQ(forked.error().diagnostic(), "Oh My Pi's original session file is unavailable");
  handle->prompt("next");
  EXPECT_EQ(later_commands(2), (std::vector<std::string>{"get_branch_messages", "prompt message=next streamingBehavior=followUp"}));
  // Runs logged with fewer than three arguments are not counted. A helper would be, as it has
  // five, so a count of 1 leaves only the task's own agent.
  std::size_t agents = 0;
  for (const auto& e : log_entries())
    if (const auto* args = e.find("argv"); args && args->as_array().size() >= 3) ++agents;
  EXPECT_EQ(agents, 1u);
}

// The path would follow --fork on the helper's command line, where its leading dash could make it
// read as an option, so it is refused before a process starts.
TEST_F(PiCopy, AWholeOhMyPiForkOfAFileNamedLikeAnOptionStartsNoHelper) {
  auto handle = three_turns(true, R"("state":{"sessionFile":"--help"})");
  ASSERT_TRUE(handle);
  auto forked = handle->fork(0);
  ASSERT_FALSE(forked);
  EXPECT_EQ(forked.error().diagnostic(), R"(Oh My Pi's original session file path begins with "-")");
  std::size_t agents = 0;
  for (const auto& e : log_entries())
    if (const auto* args = e.find("argv"); args && args->as_array().size() >= 3) ++agents;
  EXPECT_EQ(agents, 1u);
}

TEST_F(PiCopy, HandleAnswersWithoutTheDriver) {
  auto handle = three_turns(false);
  ASSERT_TRUE(handle);
  // Removing nothing succeeds with an empty inner value and sends no command, so the prompt is the
  // first entry after the three turns.
  auto none = handle->rollback(0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  handle->prompt("next");
  EXPECT_EQ(later_commands(1), (std::vector<std::string>{"prompt message=next streamingBehavior=followUp"}));
}

// The failing first get_state ends the start-up after half a second, with the fork waiting. The
// fork has to return then and not at copy_reply_timeout: the limit of 20 seconds lies far from
// both 0.5 and 60. Its error speaks of a timeout although none ran out.
TEST_F(PiFixture, ForkEndsAtOnceWhenTheDriverEnds) {
  script(R"({"help":{"approve":true},"commands":{"get_state":[{"delay":0.5,"success":false,"error":"x"}]}})");
  auto timings = quick_timings();
  timings.copy_reply_timeout = 60s;
  auto handle = start(false, options(), {.computer_use = {}, .timings = timings});
  ASSERT_TRUE(handle);
  const auto started = std::chrono::steady_clock::now();
  auto forked = handle->fork(0);
  ASSERT_FALSE(forked);
  EXPECT_EQ(forked.error().diagnostic(), "timed out waiting for Pi conversation fork");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // Now the driver is gone: the next requests fail at their send.
  events_to_end();
  auto again = handle->fork(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().diagnostic(), "Pi driver stopped before forking");
  auto rolled = handle->rollback(2);
  ASSERT_FALSE(rolled);
  EXPECT_EQ(rolled.error().diagnostic(), "Pi driver stopped before rollback");
  handle->prompt("nobody listens");
}

}  // namespace
}  // namespace orvo::providers::pi::test

namespace orvo::providers::pi::test {
namespace {

// A steer is a fork point of its own in Pi's list, but no turn of the task:
// the cut counts the task's turns. Pi and Oh My Pi alike.
class PiSteeredCopy : public PiCopy, public ::testing::WithParamInterface<bool> {};

// The fork points are e0 one, e1 two, e2 steered and e3 three. Removing two turns takes three,
// then two with its steer, so the fork cuts at e1. before_ adds start-up (4 or 3), the three
// prompts with the steer, and for Pi a get_state after each prompt: 8 or 10.
TEST_P(PiSteeredCopy, CutsAtTheTurnsOfTheTask) {
  const bool oh_my_pi = GetParam();
  script(R"({"help":{"approve":true},"prompt":{"two":[{"slow":30}]}})");
  auto handle = start(oh_my_pi, options());
  ASSERT_TRUE(handle);
  cursor_ = events_until("connected").back();
  handle->prompt("one");
  events_until("turnFinished");
  handle->prompt("two");
  // The steer has to reach a running turn, so its first text is awaited; the slowed run leaves
  // time for it.
  events_until("textDelta");
  handle->steer("steered");
  events_until("steerAccepted");
  const auto steered_turn = events_until("turnFinished");
  ASSERT_FALSE(steered_turn.empty());
  EXPECT_EQ(steered_turn.back(), R"(turnFinished {"success":true,"summary":null})");
  handle->prompt("three");
  events_until("turnFinished");
  const std::string list = oh_my_pi ? "get_branch_messages" : "get_fork_messages";
  const std::string copy = oh_my_pi ? "branch" : "fork";
  // Fork points: one, two, steered, three. Two turns away leaves "one".
  before_ = oh_my_pi ? 4 + 4 : 3 + 4 + 3;
  ASSERT_TRUE(handle->fork(2));
  EXPECT_EQ(later_commands(5), (std::vector<std::string>{list, copy + " entryId=" + source_id() + "-e1", "get_state",
                                                         "switch_session sessionPath=" + source_file(), "get_state"}));
  // A rollback of the last turn cuts before "three" only; the steered
  // turn's two fork points go with the next one.
  auto rolled = handle->rollback(1);
  ASSERT_TRUE(rolled && *rolled);
  EXPECT_EQ(later_commands(8)[6], copy + " entryId=" + source_id() + "-e3");
  const std::string copy_id = session_id(**rolled);
  ASSERT_TRUE(handle->rollback(1));
  // The copy keeps one, two and steered as e0 to e2 under its own id. One turn less takes two and
  // steered together, hence e1. Index 9 follows eight earlier commands and the list call.
  EXPECT_EQ(later_commands(10)[9], copy + " entryId=" + copy_id + "-e1");
}

INSTANTIATE_TEST_SUITE_P(Products, PiSteeredCopy, ::testing::Bool(),
                         [](const auto& row) { return row.param ? "oh_my_pi" : "pi"; });

}  // namespace
}  // namespace orvo::providers::pi::test
