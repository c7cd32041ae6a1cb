// Branch threads for forks: unfolding exported histories, the cut at a
// native turn, and the whole fork against the fake's thread commands.

#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "providers/amp/branch.hpp"
#include "providers/amp/envelope.hpp"
#include "tests/providers/amp/fixture.hpp"

namespace orvo {
namespace {

using namespace providers::amp;
using namespace std::chrono_literals;

// The parse result is dereferenced without a check, so `array` must be valid JSON with an array at
// the top. The elements come back by value, so a test can hand them straight to a function that
// takes the list over.
std::vector<json::Value> values(std::string_view array) { return json::parse(array)->as_array(); }
// Comparing whole histories as text also catches a changed key order or number format. Some tests
// compare with the raw constants below, so those must be written exactly as the writer prints
// them, without spaces.
std::string text_of(const std::vector<json::Value>& list) { return json::to_string(json::Value(list)); }

const std::string kU1 = R"({"role":"user","content":[{"type":"text","text":"one"}]})";
// The `extra` field means nothing to the code under test. It is there to show that fields unknown
// to it survive, with the integer and the fraction unchanged.
const std::string kA1 = R"({"role":"assistant","content":[{"type":"tool_use","id":"t"}],"extra":[1,2.5]})";
// The role is user, but the only block is a tool result, so this message belongs to the turn kU1
// began and starts none of its own.
const std::string kR1 = R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]})";
// The image comes first, so a turn must be recognised even when its text is not in the first
// block.
const std::string kU2 = R"({"role":"user","content":[{"type":"image"},{"type":"text","text":"two"}]})";
const std::string kA2 = R"({"role":"assistant","content":[{"type":"text","text":"done"}]})";
const std::string kU3 = R"({"role":"user","content":[{"type":"text","text":"three"}]})";
const std::string kA3 = R"({"role":"assistant","content":[]})";
// Seven messages with three native turns, which start at indexes 0 (kU1), 3 (kU2) and 5 (kU3).
const std::string kHistory = "[" + kU1 + "," + kA1 + "," + kR1 + "," + kU2 + "," + kA2 + "," + kU3 + "," + kA3 + "]";

// A user message whose text is `text`, as Amp stores a prompt.
std::string user_text(std::string_view text) {
  // The text goes through the JSON writer because a branch prompt holds quotes and newlines of its
  // own, which would break the literal around it.
  return R"({"role":"user","content":[{"type":"text","text":)" + json::to_string(json::Value(text)) + "}]}";
}

TEST(AmpBranchHistory, NativeTurns) {
  struct Case {
    const char* message;
    bool turn;
  };
  // A turn needs the user role and a content array with at least one block whose type is a string
  // other than tool_result. A tool result next to an image therefore counts, while an empty array,
  // plain string content, or blocks without a string type do not.
  const std::vector<Case> cases = {
      {R"({"role":"user","content":[{"type":"text","text":"x"}]})", true},
      {R"({"role":"user","content":[{"type":"tool_result"},{"type":"image"}]})", true},
      {R"({"role":"user","content":[{"type":"tool_result"},{"type":"tool_result"}]})", false},
      {R"({"role":"user","content":[]})", false},
      {R"({"role":"user","content":[7,{"kind":"text"},{"type":1}]})", false},
      {R"({"role":"user","content":"text"})", false},
      {R"({"role":"assistant","content":[{"type":"text","text":"x"}]})", false},
      {R"(["user"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_amp_native_turn(*json::parse(c.message)), c.turn) << c.message;
}

TEST(AmpBranchHistory, CutAtANativeTurn) {
  struct Case {
    std::uint64_t turns;
    std::string kept;  // or the error
  };
  // The cut falls just before the first turn that is not kept. With 2 turns it falls before kU3 at
  // index 5, so indexes 0 to 4 stay, including the answer kA2. With 3 there is no later turn and
  // the whole history stays. Asking for more turns than exist is an error, not a shorter history.
  const std::vector<Case> cases = {
      {0, "[]"},
      {1, "[" + kU1 + "," + kA1 + "," + kR1 + "]"},
      {2, "[" + kU1 + "," + kA1 + "," + kR1 + "," + kU2 + "," + kA2 + "]"},
      {3, kHistory},
      {5, "Amp has only 3 native turns, but Orvo needs 5"},
  };
  for (const auto& c : cases) {
    auto kept = cut_amp_history(values(kHistory), c.turns);
    // An expected history starts with a bracket and an error message does not, so one field can
    // serve both kinds of case.
    if (c.kept.starts_with('[')) {
      ASSERT_TRUE(kept) << c.turns;
      EXPECT_EQ(text_of(*kept), json::to_string(*json::parse(c.kept))) << c.turns;
    } else {
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error().message(), c.kept);
    }
  }
  // What comes before the first turn stays with turn 0.
  auto lead = cut_amp_history(values("[" + kA3 + "," + kU1 + "]"), 0);
  ASSERT_TRUE(lead);
  EXPECT_EQ(text_of(*lead), "[" + kA3 + "]");
}

TEST(AmpBranchHistory, UnfoldsBranchPromptsToAnyDepth) {
  // Two levels of nesting: this prompt carries kU1 and kA2 as its history and "two" as the real
  // question.
  const std::string inner = build_amp_branch_prompt("[" + kU1 + "," + kA2 + "]", "two");
  // The history of the outer prompt contains the inner prompt as a user message, so unfolding the
  // outer one alone would leave a marker behind.
  const std::string outer = build_amp_branch_prompt("[" + user_text(inner) + "," + kA3 + "]", "three");
  // The branch prompt sits between an image and a second text, in a message with an additional
  // field. Only that one text may be replaced, by "three"; the blocks around it and `meta` must
  // stay.
  const std::string image_first =
      R"({"role":"user","meta":1,"content":[{"type":"image"},{"type":"text","text":)" +
      json::to_string(json::Value(outer)) + R"(},{"type":"text","text":"tail"}]})";
  auto expanded = expand_amp_branch_history(values("[" + image_first + "," + kA1 + "]"));
  ASSERT_TRUE(expanded) << expanded.error().diagnostic();
  // The oldest history comes first: kU1 and kA2 from the inner prompt, then "two", kA3 from the
  // outer one, the message now asking "three", and last kA1, which followed it.
  EXPECT_EQ(text_of(*expanded),
            "[" + kU1 + "," + kA2 + "," + user_text("two") + "," + kA3 +
                R"(,{"role":"user","meta":1,"content":[{"type":"image"},{"type":"text","text":"three"},)"
                R"({"type":"text","text":"tail"}]},)" +
                kA1 + "]");
  // Turns of the inherited history count.
  auto kept = cut_amp_history(std::move(*expanded), 2);
  // After unfolding, the native turns are "one", "two" and "three". Keeping 2 cuts before the
  // image message, though the list held a single native turn before it was unfolded.
  ASSERT_TRUE(kept);
  EXPECT_EQ(text_of(*kept), "[" + kU1 + "," + kA2 + "," + user_text("two") + "," + kA3 + "]");

  // Only a native turn's first text is looked at, and only for the marker.
  const std::string copied = "[" + user_text(" ORVO_AMP_BRANCH_CONTEXT_V1 x") + R"(,{"role":"assistant","content":[)" +
                             R"({"type":"text","text":"ORVO_AMP_BRANCH_CONTEXT_V1 x"}]}])";
  // The leading space keeps the first text from starting with the marker, and the second message
  // does start with it but comes from the assistant. Both must pass through as they are.
  auto unchanged = expand_amp_branch_history(values(copied));
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(text_of(*unchanged), copied);

  // Once a text starts with the marker it has to be a complete branch prompt. A damaged one is
  // reported instead of being kept as ordinary text, where its history would go uncounted.
  auto broken = expand_amp_branch_history(values("[" + user_text("ORVO_AMP_BRANCH_CONTEXT_V1 2\n[]") + "]"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "an Amp branch prompt is missing its context instructions");
}

TEST(AmpBranchHistory, NewThreadIdLine) {
  struct Case {
    const char* output;
    std::optional<std::string> id;
  };
  // The id must fill a whole line once surrounding spaces and the carriage return are removed, so
  // "T-abc" inside a sentence is passed over for "T-new1". A bad line does not end the search, a
  // bare "T-" is no id, and the last line needs no newline.
  const std::vector<Case> cases = {
      {"Created thread\nT-abc-1\n", "T-abc-1"},
      {"Created thread T-abc now\r\n  T-new1 \r\n", "T-new1"},
      {"T-x;y\n", std::nullopt},
      {"T-x;y\nT-ok\n", "T-ok"},
      {"T-\nT\n-T-a\n", std::nullopt},
      {"\xff\nT-last", "T-last"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_new_thread_id(c.output), c.id) << c.output;
}

class AmpBranchThread : public test_support::AmpFixture {
 protected:
  Result<protocol::AmpResumeCursor> fork(std::string_view id, std::optional<std::string> context, std::uint64_t turns,
                                         std::chrono::milliseconds limit = 30s) {
    // The log is removed first, so commands() and runs() afterwards describe this fork alone and
    // not the ones before it.
    std::filesystem::remove(log_path());
    return create_amp_branch_thread(test_support::fake_amp(), home(), id, context, turns, limit);
  }
  // Each logged run starts with "threads", so the name of the command is the second argument. A
  // run too short to have one shows up as "?" and fails the comparison.
  std::vector<std::string> commands() {
    std::vector<std::string> names;
    // Without a log the fake was not started at all, which is what the refused thread id expects.
    if (!std::filesystem::exists(log_path())) return names;
    for (const auto& run : runs()) names.push_back(run.size() > 1 ? run[1] : "?");
    return names;
  }
};

TEST_F(AmpBranchThread, Forks) {
  thread_file("T-src", kHistory);
  thread_file("T-empty", "[]");
  struct Case {
    const char* name;
    std::string script;
    std::string thread;
    std::optional<std::string> context;
    std::uint64_t turns;
    // Empty when no turns are kept, so the new thread has no history waiting for its first prompt.
    std::optional<std::string> fork_context;  // of the new cursor
    std::string error;                        // or the error
    std::vector<std::string> commands;
  };
  // The context case asks for 1 turn of an empty thread. The export gives no messages, so the
  // pending context is used; its single branch prompt unfolds to the one turn "x", which is
  // enough. The cursor still carries the context in its folded form. For T-src the context
  // "garbage" is not even read, since the export has messages.
  const std::vector<Case> cases = {
      {"two of three turns", "{}", "T-src", std::nullopt, 2,
       json::to_string(*json::parse("[" + kU1 + "," + kA1 + "," + kR1 + "," + kU2 + "," + kA2 + "]")), "",
       {"export", "new"}},
      {"turn 0 keeps nothing", "{}", "T-src", std::nullopt, 0, std::nullopt, "", {"export", "new"}},
      {"too few turns create no thread", "{}", "T-src", std::nullopt, 5, std::nullopt,
       "Amp has only 3 native turns, but Orvo needs 5", {"export"}},
      {"a pending context stands in for an empty export, as it is", "{}", "T-empty", "[" + user_text(build_amp_branch_prompt("[]", "x")) + "]", 1,
       "[" + user_text(build_amp_branch_prompt("[]", "x")) + "]", "", {"export", "new"}},
      {"an unreadable pending context", "{}", "T-empty", "[1,", 0, std::nullopt,
       "the pending Amp branch context is no longer readable", {"export"}},
      {"the pending context is unused once the thread has messages", "{}", "T-src", "garbage", 1,
       json::to_string(*json::parse("[" + kU1 + "," + kA1 + "," + kR1 + "]")), "", {"export", "new"}},
      {"a failed export", R"({"export":[{"err":" no such thread\n"},{"exit":1}]})", "T-src", std::nullopt, 1,
       std::nullopt, "Amp could not export thread T-src: no such thread", {"export"}},
      {"an export that is not JSON", R"({"export":[{"out":"{"}]})", "T-src", std::nullopt, 1, std::nullopt,
       "Amp returned an invalid thread export", {"export"}},
      {"an export without messages", R"({"export":[{"out":"{\"messages\":{}}"}]})", "T-src", std::nullopt, 1,
       std::nullopt, "Amp's thread export omitted its messages", {"export"}},
      {"a failed new thread", R"({"new":[{"err":"quota"},{"exit":3}]})", "T-src", std::nullopt, 1, std::nullopt,
       "Amp could not create the branch thread: quota", {"export", "new"}},
      {"a refused id line", R"({"new":[{"out":"Created thread"},{"out":"T-x;y"}]})", "T-src", std::nullopt, 1,
       std::nullopt, "Amp returned no branch thread ID", {"export", "new"}},
      {"an id among words", R"({"new":[{"out":"Created thread T-a1 for you"},{"out":"T-a2"}]})", "T-src",
       std::nullopt, 0, std::nullopt, "", {"export", "new"}},
      {"an id that could be an option", "{}", "-T-src", std::nullopt, 1, std::nullopt, "invalid Amp thread ID", {}},
  };
  for (const auto& c : cases) {
    script(c.script);
    auto cursor = fork(c.thread, c.context, c.turns);
    // Compared before the error branch, so failing cases also prove how far the fork got: with too
    // few turns or a bad export, "new" must not have run and no stray thread is left.
    EXPECT_EQ(commands(), c.commands) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(cursor) << c.name;
      EXPECT_EQ(cursor.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(cursor) << c.name << ": " << cursor.error().diagnostic();
    EXPECT_TRUE(is_amp_thread_id(cursor->thread_id)) << c.name;
    EXPECT_NE(cursor->thread_id, c.thread) << c.name;
    EXPECT_EQ(cursor->fork_context, c.fork_context) << c.name;
    // Only the fake's own answer to "new" is expected to leave a thread file; a scripted answer
    // merely prints an id.
    if (c.script == "{}") {
      EXPECT_TRUE(std::filesystem::exists(threads_dir() / (cursor->thread_id + ".json")));
    }
  }
  script("{}");
  ASSERT_TRUE(fork("T-src", std::nullopt, 1));
  // commands() keeps just the names, so the full argument lists are checked once here, including
  // the place of the source id.
  const auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (std::vector<std::string>{"threads", "export", "T-src"}));
  EXPECT_EQ(all[1], (std::vector<std::string>{"threads", "new"}));
}

TEST_F(AmpBranchThread, AHungExportFailsAfterItsLimit) {
  thread_file("T-src", kHistory);
  script(R"({"export":[{"hang":true}]})");
  // Long enough for the fake to start and note the call on a loaded machine.
  auto cursor = fork("T-src", std::nullopt, 1, 5s);
  ASSERT_FALSE(cursor);
  // The message stays general, and the reason, the timeout, is found only in the diagnostic text.
  EXPECT_EQ(cursor.error().message(), "failed to export the Amp thread");
  EXPECT_NE(cursor.error().diagnostic().find("timed out"), std::string::npos) << cursor.error().diagnostic();
  EXPECT_EQ(commands(), std::vector<std::string>{"export"});
}

}  // namespace
}  // namespace orvo
