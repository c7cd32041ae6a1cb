/*
 * Checks the repairs made to a stored session: old fields move to their newer places, citation
 * spans are cut out, neighbouring blocks are joined, activity items and checkpoint totals are
 * worked out again, and turns are built where there are none. Most of these tests extend the small
 * session from normalize_task() and pass it through normalized(), which runs all the steps at
 * once. A user message in a session without turns therefore also sets off turn building, so tests
 * of other steps add a turn first. The last tests cover the display title, the summary copy and
 * the count of started turns.
 */
#include "protocol/session_normalize.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "messages/protocol_catalog.hpp"
#include "protocol/activity_builder.hpp"
#include "tests/protocol/session_sources_fixture.hpp"

namespace orvo::protocol {
namespace {

using testing::fixed_sources;
using testing::numbered_id;
using testing::project_id;
using testing::task_id;
using testing::turn_a;
using testing::turn_b;


AgentSession normalize_task(ProviderKind provider = ProviderKind::codex) {
  return AgentSession{.id = task_id,
                      .title = "t",
                      .project_id = project_id,
                      .provider = provider,
                      .runtime_mode = RuntimeMode::ask,
                      .created_at = 1,
                      .updated_at = 2};
}

// Every message made here has the same id, so order, role, time and turn are what tell several of
// them apart.
Message normalize_message(MessageRole role, std::uint64_t created_at = 0, std::optional<Uuid> turn = std::nullopt) {
  return Message{.id = numbered_id(200), .turn_id = turn, .role = role, .content = "x", .created_at = created_at};
}

// Works on its own copy, so the caller can keep the input to compare with. Each call makes new
// sources, so the first id drawn is numbered_id(1) every time.
AgentSession normalized(AgentSession session) {
  normalize_stored_session(session, fixed_sources());
  return session;
}

TEST(NormalizeStoredSession, MigratesPlanModeAndLegacyHandle) {
  // A legacy handle becomes a cursor, and is cleared, only when there is no cursor yet. Beside the
  // cursor "kept", the handle s-1 is neither used nor removed. A handle that is set but empty
  // still counts as present.
  struct Case {
    const char* name;
    ProviderKind provider;
    RuntimeMode mode;
    std::optional<ProviderResumeCursor> cursor;
    std::optional<std::string> legacy;
    RuntimeMode want_mode;
    InteractionMode want_interaction;
    std::optional<ProviderResumeCursor> want_cursor;
    std::optional<std::string> want_legacy;
  } cases[] = {
      {"plan becomes ask with plan interaction", ProviderKind::codex, RuntimeMode::plan, {}, {}, RuntimeMode::ask,
       InteractionMode::plan, {}, {}},
      {"auto stays", ProviderKind::codex, RuntimeMode::auto_, {}, {}, RuntimeMode::auto_,
       InteractionMode::build, {}, {}},
      {"claude legacy handle", ProviderKind::claude, RuntimeMode::ask, {}, "s-1", RuntimeMode::ask,
       InteractionMode::build, ClaudeResumeCursor{.session_id = "s-1"}, {}},
      {"claude legacy beside a cursor", ProviderKind::claude, RuntimeMode::ask,
       ClaudeResumeCursor{.session_id = "kept", .resume_at = "r"}, "s-1", RuntimeMode::ask, InteractionMode::build,
       ClaudeResumeCursor{.session_id = "kept", .resume_at = "r"}, "s-1"},
      {"codex legacy handle is a thread", ProviderKind::codex, RuntimeMode::ask, {}, "t-1", RuntimeMode::ask,
       InteractionMode::build, CodexResumeCursor{.thread_id = "t-1"}, {}},
      {"empty legacy text still makes a cursor", ProviderKind::grok, RuntimeMode::ask, {}, "", RuntimeMode::ask,
       InteractionMode::build, GrokResumeCursor{.session_id = ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSession s = normalize_task(c.provider);
    s.runtime_mode = c.mode;
    s.provider_cursor = c.cursor;
    s.provider_session_id = c.legacy;
    const AgentSession got = normalized(s);
    EXPECT_EQ(got.runtime_mode, c.want_mode);
    EXPECT_EQ(got.interaction_mode, c.want_interaction);
    EXPECT_EQ(got.provider_cursor, c.want_cursor);
    EXPECT_EQ(got.provider_session_id, c.want_legacy);
  }
}

// Calls the migration step by itself. The cursor type follows from the provider, and the loop
// covers only the providers listed, so a new one needs its own row.
TEST(MigrateLegacyProviderHandle, EveryProviderGetsItsOwnCursor) {
  const std::pair<ProviderKind, ProviderResumeCursor> cases[] = {
      {ProviderKind::amp, AmpResumeCursor{.thread_id = "h"}},
      {ProviderKind::claude, ClaudeResumeCursor{.session_id = "h"}},
      {ProviderKind::codex, CodexResumeCursor{.thread_id = "h"}},
      {ProviderKind::cursor, CursorResumeCursor{.session_id = "h"}},
      {ProviderKind::deep_seek, DeepSeekResumeCursor{.session_id = "h"}},
      {ProviderKind::fx, FxResumeCursor{.session_id = "h"}},
      {ProviderKind::open_code, OpenCodeResumeCursor{.session_id = "h"}},
      {ProviderKind::grok, GrokResumeCursor{.session_id = "h"}},
      {ProviderKind::kimi, KimiResumeCursor{.session_id = "h"}},
      {ProviderKind::oh_my_pi, OhMyPiResumeCursor{.session_id = "h"}},
      {ProviderKind::pi, PiResumeCursor{.session_id = "h"}},
  };
  for (const auto& [provider, cursor] : cases) {
    SCOPED_TRACE(static_cast<int>(provider));
    AgentSession s = normalize_task(provider);
    s.provider_session_id = "h";
    migrate_legacy_provider_handle(s);
    EXPECT_EQ(s.provider_cursor, cursor);
    EXPECT_FALSE(s.provider_session_id);
  }
  AgentSession none = normalize_task();
  migrate_legacy_provider_handle(none);
  EXPECT_FALSE(none.provider_cursor);
}

// These are macros because the language joins only adjacent string literals. Keeping the pieces
// apart matters too: within one literal, the c of cite would be read as a further hex digit of the
// escape before it.
#define OPEN "\xEE\x88\x80"
#define CLOSE "\xEE\x88\x81"
#define FIELD "\xEE\x88\x82"

// A span runs from an open mark to the next close mark and is cut when its text is cite, alone or
// followed by a field mark; Cite, recite and a leading blank do not count. With two open marks
// before one close, the first open starts the span, its text begins with x, and everything stays.
TEST(NormalizeStoredSession, DropsCodexCitationSpansOnly) {
  struct Case {
    const char* name;
    ProviderKind provider;
    MessageRole role;
    // Only the marks and the text between them go. Blanks on both sides of a span stay, which
    // leaves two in a row in "a  b ".
    std::string content, want;
  } cases[] = {
      {"cite span", ProviderKind::codex, MessageRole::assistant, "A" OPEN "cite" FIELD "r" CLOSE ".", "A."},
      {"claude task", ProviderKind::claude, MessageRole::assistant, "A" OPEN "cite" FIELD "r" CLOSE ".",
       "A" OPEN "cite" FIELD "r" CLOSE "."},
      {"user message", ProviderKind::codex, MessageRole::user, "A" OPEN "cite" FIELD "r" CLOSE ".",
       "A" OPEN "cite" FIELD "r" CLOSE "."},
      {"capital C", ProviderKind::codex, MessageRole::assistant, "A" OPEN "Cite" FIELD "r" CLOSE ".",
       "A" OPEN "Cite" FIELD "r" CLOSE "."},
      {"longer word", ProviderKind::codex, MessageRole::assistant, "A" OPEN "recite" FIELD "r" CLOSE,
       "A" OPEN "recite" FIELD "r" CLOSE},
      {"leading blank", ProviderKind::codex, MessageRole::assistant, "A" OPEN " cite" FIELD "r" CLOSE,
       "A" OPEN " cite" FIELD "r" CLOSE},
      {"no field separator", ProviderKind::codex, MessageRole::assistant, "A" OPEN "cite" CLOSE ".", "A."},
      {"several fields", ProviderKind::codex, MessageRole::assistant, OPEN "cite" FIELD "a" FIELD "b" CLOSE "z", "z"},
      {"blanks around stay", ProviderKind::codex, MessageRole::assistant,
       "a " OPEN "cite" FIELD "1" CLOSE " b " OPEN "cite" CLOSE, "a  b "},
      {"unterminated after a span", ProviderKind::codex, MessageRole::assistant,
       "A" OPEN "cite" FIELD "r" CLOSE " B" OPEN "cite" FIELD "x", "A B" OPEN "cite" FIELD "x"},
      {"an open inside the span is inner text", ProviderKind::codex, MessageRole::assistant,
       "A" OPEN "x" OPEN "cite" CLOSE "B", "A" OPEN "x" OPEN "cite" CLOSE "B"},
      {"close before any open", ProviderKind::codex, MessageRole::assistant, CLOSE "A" OPEN "cite" CLOSE,
       CLOSE "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSession s = normalize_task(c.provider);
    s.turns = {AgentTurn{.id = turn_a}};  // keeps turn building out of the way
    Message m = normalize_message(c.role);
    m.content = c.content;
    // Starts as the same raw text and must come back unchanged, even where content loses its
    // spans.
    m.display_content = c.content;
    s.messages = {m};
    const AgentSession got = normalized(s);
    EXPECT_EQ(got.messages[0].content, c.want);
    EXPECT_EQ(got.messages[0].display_content, c.content);
  }
}

ActivityItem plan_item(std::uint8_t n) {
  return ActivityItem{.id = numbered_id(n), .kind = ActivityKind::plan, .title = "p"};
}

// Blocks join when they are next to each other and agree in both after_message and turn_id, and
// their activities are appended in order. A turn_b block between two turn_a blocks keeps them
// apart, since joining those would put activity 3 ahead of 2. Two absent turns count as equal.
TEST(NormalizeStoredSession, JoinsNeighbouringBlocksOfOneMessageAndTurn) {
  using Shape = std::vector<std::tuple<std::uint64_t, std::optional<Uuid>, std::vector<std::uint8_t>>>;
  struct Case {
    const char* name;
    Shape blocks, want;
  } cases[] = {
      {"two without a turn, then one with",
       {{2, {}, {1}}, {2, {}, {2}}, {2, turn_a, {3}}},
       {{2, {}, {1, 2}}, {2, turn_a, {3}}}},
      {"only neighbours join",
       {{2, turn_a, {1}}, {2, turn_b, {2}}, {2, turn_a, {3}}},
       {{2, turn_a, {1}}, {2, turn_b, {2}}, {2, turn_a, {3}}}},
      {"a run of three", {{1, turn_a, {1, 2}}, {1, turn_a, {}}, {1, turn_a, {3}}}, {{1, turn_a, {1, 2, 3}}}},
      {"other message", {{1, turn_a, {1}}, {2, turn_a, {2}}}, {{1, turn_a, {1}}, {2, turn_a, {2}}}},
  };
  // An empty number list gives a block without activities. In the run of three it adds nothing but
  // must not break the run: {1, 2}, {} and {3} end as {1, 2, 3}.
  const auto build = [](const Shape& shape) {
    std::vector<TranscriptBlock> blocks;
    for (const auto& [after, turn, items] : shape) {
      TranscriptBlock block{.after_message = after, .turn_id = turn};
      for (auto n : items) block.activities.push_back(plan_item(n));
      blocks.push_back(block);
    }
    return blocks;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSession s = normalize_task();
    s.turns = {AgentTurn{.id = turn_a}, AgentTurn{.id = turn_b}};
    s.transcript_blocks = build(c.blocks);
    AgentSession want = s;
    want.transcript_blocks = build(c.want);
    // Normalizing also applies this builder step to the items, so the expected ones need the same
    // call before they can be equal.
    for (auto& block : want.transcript_blocks)
      for (auto& item : block.activities) apply_activity_arguments_text(item);
    EXPECT_EQ(normalized(s).transcript_blocks, want.transcript_blocks);
  }
}

TEST(NormalizeStoredSession, RederivesActivityItems) {
  const std::string browsed = messages::translate_text("activity.browsed_web");
  const std::string object = R"({"path":"src/a.cpp"})";
  // A tool or search item takes the kind that a known tool name in its title stands for, while a
  // file_read titled Bash keeps its own. A search title is replaced only if nothing but blanks
  // surrounds Search for. A detail moves to arguments only if it is JSON and the item has not
  // failed and has neither output nor arguments.
  struct Case {
    const char* name;
    ActivityItem item;
    ActivityKind kind;
    std::string title;
    std::optional<std::string> detail, arguments;
  } cases[] = {
      {"blank-padded search title", {.kind = ActivityKind::search, .title = " Search for "}, ActivityKind::search,
       browsed, {}, {}},
      {"search title that goes on", {.kind = ActivityKind::search, .title = "Search for cats"},
       ActivityKind::search, "Search for cats", {}, {}},
      {"a command titled Search for", {.kind = ActivityKind::command, .title = "Search for"},
       ActivityKind::command, "Search for", {}, {}},
      {"tool named like a command", {.kind = ActivityKind::tool, .title = "Bash"}, ActivityKind::command, "Bash",
       {}, {}},
      {"search named like a read", {.kind = ActivityKind::search, .title = "read_file"}, ActivityKind::file_read,
       "read_file", {}, {}},
      {"a read keeps its kind", {.kind = ActivityKind::file_read, .title = "Bash"}, ActivityKind::file_read, "Bash",
       {}, {}},
      {"unknown tool stays a tool", {.kind = ActivityKind::tool, .title = "mcp__x"}, ActivityKind::tool, "mcp__x",
       {}, {}},
      {"JSON detail becomes arguments", {.kind = ActivityKind::tool, .title = "mcp__x", .detail = object},
       ActivityKind::tool, "mcp__x", {}, object},
      {"any JSON value, white space around",
       {.kind = ActivityKind::tool, .title = "mcp__x", .detail = " [1, 2]\n"},
       ActivityKind::tool, "mcp__x", {}, " [1, 2]\n"},
      {"failed keeps its detail", {.kind = ActivityKind::tool, .title = "mcp__x", .detail = object, .failed = true},
       ActivityKind::tool, "mcp__x", object, {}},
      {"output keeps the detail", {.kind = ActivityKind::tool, .title = "mcp__x", .detail = object, .output = "ok"},
       ActivityKind::tool, "mcp__x", object, {}},
      {"arguments keep the detail",
       {.kind = ActivityKind::tool, .title = "mcp__x", .detail = object, .arguments = "{}"}, ActivityKind::tool,
       "mcp__x", object, "{}"},
      {"a command line stays a detail", {.kind = ActivityKind::tool, .title = "mcp__x", .detail = "ls -la"},
       ActivityKind::tool, "mcp__x", "ls -la", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSession s = normalize_task();
    s.turns = {AgentTurn{.id = turn_a}};
    s.transcript_blocks = {TranscriptBlock{.after_message = 0, .activities = {c.item}}};
    const ActivityItem got = normalized(s).transcript_blocks[0].activities[0];
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.title, c.title);
    EXPECT_EQ(got.detail, c.detail);
    // The text is moved as it stands, not written anew: the array case expects its leading blank
    // and line end in arguments.
    EXPECT_EQ(got.arguments, c.arguments);
  }
  // The last step is the builder's own: a JSON argument names the target.
  AgentSession s = normalize_task();
  s.turns = {AgentTurn{.id = turn_a}};
  s.transcript_blocks = {
      TranscriptBlock{.activities = {{.kind = ActivityKind::file_read, .title = "Read", .detail = object}}}};
  // The path starts out in detail, so it has to be moved to arguments before the builder's step
  // can read the target there.
  EXPECT_EQ(normalized(s).transcript_blocks[0].activities[0].display_target, "src/a.cpp");
}

TEST(NormalizeStoredSession, RecomputesCheckpointTotalsOfExistingTurns) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Totals are passed in separately so that they can disagree with the files: the first turn
  // stores 99 and 99, while its files add up to 3 + 4 = 7 and 1 + 2 = 3.
  const auto checkpoint = [](std::vector<CheckpointFile> files, std::uint64_t additions, std::uint64_t deletions) {
    return Checkpoint{.turn_count = 1, .git_ref = "r", .files = files, .additions = additions, .deletions = deletions};
  };
  AgentSession s = normalize_task();
  s.turns = {AgentTurn{.id = turn_a, .checkpoint = checkpoint({{"a", 3, 1}, {"b", 4, 2}}, 99, 99)},
             AgentTurn{.id = turn_b, .checkpoint = checkpoint({}, 5, 5)},
             AgentTurn{.id = numbered_id(90), .checkpoint = checkpoint({{"a", max, 0}, {"b", 2, 1}}, 0, 0)},
             AgentTurn{.id = numbered_id(91)}};
  // With turns present, the messages keep their (absent) turn references.
  s.messages = {normalize_message(MessageRole::user, 10)};
  AgentSession want = s;
  want.turns[0].checkpoint = checkpoint({{"a", 3, 1}, {"b", 4, 2}}, 7, 3);
  // No files means totals of 0, whatever was stored. The fourth turn has no checkpoint and must
  // not gain one.
  want.turns[1].checkpoint = checkpoint({}, 0, 0);
  want.turns[2].checkpoint = checkpoint({{"a", max, 0}, {"b", 2, 1}}, max, 1);  // held at the top, not wrapped
  EXPECT_EQ(normalized(s), want);
}

TEST(NormalizeStoredSession, BuildsTurnsFromUserMessages) {
  // No turn has this id. It is replaced in message 2, which follows a user message, but stays in
  // message 0 and in the block at 0, which precede the first one.
  const Uuid old_turn = numbered_id(99);
  AgentSession s = normalize_task();
  s.last_reply_at = 3;
  s.messages = {normalize_message(MessageRole::assistant, 10, old_turn), normalize_message(MessageRole::user, 20),
                normalize_message(MessageRole::assistant, 40, old_turn), normalize_message(MessageRole::user, 30)};
  // The block at 3 follows message 2 and so joins the first turn, the block at 4 joins the second,
  // and the block at 1 stays without a turn because only message 0 is before it. Positions are out
  // of order, so each block must be placed on its own.
  s.transcript_blocks = {TranscriptBlock{.after_message = 3}, TranscriptBlock{.after_message = 1},
                         TranscriptBlock{.after_message = 4}, TranscriptBlock{.after_message = 2},
                         TranscriptBlock{.after_message = 0, .turn_id = old_turn}};

  AgentSession want = s;
  const Uuid first = numbered_id(1), second = numbered_id(2);
  want.messages[1].turn_id = first;
  want.messages[2].turn_id = first;
  want.messages[3].turn_id = second;
  want.transcript_blocks[0].turn_id = first;
  want.transcript_blocks[2].turn_id = second;
  want.transcript_blocks[3].turn_id = first;
  // A turn starts at its user message, and a reply extends it: the first runs from 20 to 40. The
  // second has no reply, so it starts and ends at 30.
  want.turns = {AgentTurn{.id = first,
                          .turn_count = 1,
                          .status = TurnStatus::completed,
                          .provider_turn_started = true,
                          .started_at = 20,
                          .completed_at = 40},
                AgentTurn{.id = second,
                          .turn_count = 2,
                          .status = TurnStatus::completed,
                          .provider_turn_started = true,
                          .started_at = 30,
                          .completed_at = 30}};
  // Times and the last reply are the task store's business, not this step's.
  EXPECT_EQ(normalized(s), want);

  // Only a user message opens a turn, so neither an empty list nor one of assistant and system
  // messages may change the session.
  for (auto messages : {std::vector<Message>{}, std::vector{normalize_message(MessageRole::assistant), normalize_message(MessageRole::system)}}) {
    AgentSession without_user = normalize_task();
    without_user.messages = messages;
    EXPECT_EQ(normalized(without_user), without_user);
  }
}

TEST(SessionDisplayTitle, PrefersOwnTitleThenAutoTitle) {
  struct Case {
    std::string title;
    std::optional<std::string> auto_title;
    std::string want;
  } cases[] = {
      {"New task", "Fix the build", "Fix the build"},
      {"New task", " padded ", " padded "},
      {"   ", std::nullopt, "New task"},
      {"", std::nullopt, "New task"},
      {"New task", " \u3000", "New task"},
      {"New task", std::nullopt, "New task"},
      {" New task", "Auto", " New task"},
      {"new task", "Auto", "new task"},
      {"\u00a0", "Auto", "Auto"},
      {" Mine ", "Auto", " Mine "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    AgentSession s = normalize_task();
    s.title = c.title;
    s.auto_title = c.auto_title;
    EXPECT_EQ(session_display_title(s), c.want);
  }
}

TEST(CopySessionSummary, KeepsTheTaskListColumnsOnly) {
  AgentSession s = testing::filled_task();
  // Messages, blocks and turns each get an entry, so the empty lists expected below prove that the
  // copy dropped them.
  s.messages = {normalize_message(MessageRole::user)};
  s.transcript_blocks = {TranscriptBlock{}};
  s.turns = {AgentTurn{.id = turn_a}};
  s.queued_messages = {QueuedMessage{.id = turn_b}};

  const AgentSession summary = copy_session_summary(s);
  // The exact text is compared, so a key that is added, removed or moved fails here.
  EXPECT_EQ(*json::to_string(summary),
            R"({"id":"0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11","title":"Mine","auto_title":"Auto",)"
            R"("project_id":"a1b2c3d4-0000-4000-8000-00000000000f","provider":"claude","model":"opus",)"
            R"("runtime_mode":"fullAccess","interaction_mode":"build","status":"waiting","created_at":1,)"
            R"("updated_at":2,"last_reply_at":3,"provider_cursor":null,"messages":[],"transcript_blocks":[],)"
            R"("turns":[]})");
  // What no JSON form shows.
  EXPECT_FALSE(summary.details_loaded);
  EXPECT_FALSE(summary.provider_session_id);
}

// The position is zero-based and includes the turn it points at: with started, not started,
// started, positions 1 and 2 both leave one. Any position at or past the end gives 0, even the
// largest value, so it must not be used as an offset unchecked.
TEST(CountProviderStartedTurns, CountsFromAPositionToTheEnd) {
  AgentSession s = normalize_task();
  for (bool started : {true, false, true}) s.turns.push_back(AgentTurn{.provider_turn_started = started});
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 2}, {1, 1}, {2, 1}, {3, 0}, {4, 0}, {std::numeric_limits<std::uint64_t>::max(), 0}};
  for (const auto& [from, want] : cases) EXPECT_EQ(count_provider_started_turns(s, from), want) << from;
  EXPECT_EQ(count_provider_started_turns(normalize_task(), 0), 0u);
}

}  // namespace
}  // namespace orvo::protocol

// A unity build compiles the next file in this unit: its macros end here.
#undef OPEN
#undef CLOSE
#undef FIELD
