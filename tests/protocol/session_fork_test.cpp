/*
 * Checks two ways of cutting a session back to its first turns: copying them into a new session
 * under fresh ids, and dropping the later turns in place. Both start from source(), and the
 * broadest checks compare whole sessions, so a field that changes by accident is caught as well.
 * fixed_sources() supplies a steady clock and numbered ids, which makes the order in which ids are
 * drawn part of what is checked.
 */
#include "protocol/session_fork.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "protocol/session_normalize.hpp"
#include "tests/protocol/session_sources_fixture.hpp"

namespace orvo::protocol {
namespace {

using testing::at_millis;
using testing::fixed_sources;
using testing::numbered_id;
using testing::turn_a;
using testing::turn_b;

const Uuid unknown_turn = *Uuid::parse("99999999-2222-4333-8444-555555555555");
const Uuid item_id = *Uuid::parse("abcdefab-2222-4333-8444-555555555555");

constexpr std::uint64_t fixed_seconds = 1'700'000'000;  // fixed_sources()'s clock, in whole seconds

// Message ids start at 100, clear of the low numbers that fixed_sources() hands out: message 3 is
// numbered_id(103), while a fork of both turns draws 1 to 7. Content and time follow from id too,
// so a misplaced message shows up.
Message fork_message(std::uint8_t id, std::optional<Uuid> fork_turn, bool streaming = false) {
  return Message{.id = numbered_id(100 + id),
                 .turn_id = fork_turn,
                 .role = MessageRole::assistant,
                 .content = "m" + std::to_string(id),
                 .created_at = id,
                 .streaming = streaming};
}

AgentTurn fork_turn(Uuid id, std::uint64_t count, bool started = true) {
  return AgentTurn{.id = id,
                   .turn_count = count,
                   .status = TurnStatus::completed,
                   .provider_turn_started = started,
                   .provider_resume_at = "r" + std::to_string(count),
                   .started_at = count * 10,
                   .completed_at = count * 10 + 5,
                   .checkpoint = Checkpoint{.turn_count = count, .git_ref = "ref"}};
}

// Two turns; a message outside every turn before them; a streaming message.
AgentSession source() {
  AgentSession s = testing::filled_task();
  s.status = SessionStatus::failed;
  s.turns = {fork_turn(turn_a, 1), fork_turn(turn_b, 2)};
  s.messages = {fork_message(0, {}), fork_message(1, turn_a), fork_message(2, turn_a, true), fork_message(3, turn_b, true)};
  // after_message is a count of messages, not an index: 4 puts the turn_b block behind all four.
  // The block at 0 names no turn, so it has to survive a cut at either turn.
  s.transcript_blocks = {
      TranscriptBlock{.after_message = 2,
                      .turn_id = turn_a,
                      .activities = {ActivityItem{.id = item_id, .kind = ActivityKind::plan, .title = "p"}}},
      TranscriptBlock{.after_message = 4, .turn_id = turn_b},
      TranscriptBlock{.after_message = 0}};
  s.queued_messages = {QueuedMessage{.id = numbered_id(150), .content = "later"}};
  return s;
}

TEST(ForkSessionFromResponse, OutOfRangeGivesNoFork) {
  // With two turns the valid counts are 1 and 2, so 0 and 3 lie just outside. The largest value
  // would wrap to 0 if a bounds check added one to it.
  for (std::uint64_t count : {std::uint64_t{0}, std::uint64_t{3}, std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_FALSE(fork_session_from_response(source(), count, CodexResumeCursor{.thread_id = "x"}, "t",
                                            fixed_sources()))
        << count;
  }
}

TEST(ForkSessionFromResponse, AllTurnsUnderFreshIds) {
  const auto fork = fork_session_from_response(source(), 2, ClaudeResumeCursor{.session_id = "forked"},
                                               "Mine (copy 2)", fixed_sources());
  ASSERT_TRUE(fork);

  // Ids are drawn in order: the task, then each turn, then each message.
  AgentSession want = source();
  // Whatever is not overwritten below must be carried over from the source unchanged, such as turn
  // times, checkpoints and activity ids.
  want.id = numbered_id(1);
  want.turns[0].id = numbered_id(2);
  want.turns[1].id = numbered_id(3);
  // Rebuilt without the streaming argument, so messages 2 and 3 are expected to have stopped
  // streaming in the copy.
  want.messages = {fork_message(0, {}), fork_message(1, numbered_id(2)), fork_message(2, numbered_id(2)),
                   fork_message(3, numbered_id(3))};
  for (std::uint8_t i = 0; i < 4; ++i) want.messages[i].id = numbered_id(4 + i);
  want.transcript_blocks[0].turn_id = numbered_id(2);
  want.transcript_blocks[1].turn_id = numbered_id(3);
  // The given title goes into auto_title while title returns to the default text, so
  // session_display_title() falls through to the auto title.
  want.title = "New task";
  want.auto_title = "Mine (copy 2)";
  want.status = SessionStatus::idle;
  want.created_at = want.updated_at = fixed_seconds;
  want.provider_cursor = ClaudeResumeCursor{.session_id = "forked"};
  want.provider_session_id.reset();
  want.queued_messages.clear();
  EXPECT_EQ(*fork, want);
  EXPECT_EQ(session_display_title(*fork), "Mine (copy 2)");
}

TEST(ForkSessionFromResponse, FirstTurnOnly) {
  const auto fork = fork_session_from_response(source(), 1, std::nullopt, "", fixed_sources(at_millis(-1)));
  ASSERT_TRUE(fork);
  ASSERT_EQ(fork->turns.size(), 1u);
  EXPECT_EQ(fork->turns[0].id, numbered_id(2));
  ASSERT_EQ(fork->messages.size(), 3u);
  EXPECT_EQ(fork->messages[2].turn_id, numbered_id(2));
  EXPECT_FALSE(fork->messages[2].streaming);
  // Only the turn_b block is gone. The block without a turn stays, just as message 0 does above.
  ASSERT_EQ(fork->transcript_blocks.size(), 2u);
  EXPECT_EQ(fork->transcript_blocks[0].activities[0].id, item_id);
  // A clock before 1970 stamps 0; no cursor given, none kept.
  EXPECT_EQ(fork->created_at, 0u);
  EXPECT_EQ(fork->updated_at, 0u);
  EXPECT_FALSE(fork->provider_cursor);
  // An empty title is still the auto title, and the task shows as "New task".
  EXPECT_EQ(fork->auto_title, "");
  EXPECT_EQ(session_display_title(*fork), "New task");
}

TEST(ForkSessionFromResponse, TurnsSharingAnOldIdTakeTheLaterNewId) {
  AgentSession s = source();
  s.turns[1].id = turn_a;
  s.messages[3].turn_id = turn_a;
  s.transcript_blocks[1].turn_id = turn_a;
  const auto fork = fork_session_from_response(s, 2, std::nullopt, "t", fixed_sources());
  ASSERT_TRUE(fork);
  // Turn ids 2 and 3 were drawn; the entry for the shared old id holds 3.
  EXPECT_EQ(fork->turns[0].id, numbered_id(3));
  EXPECT_EQ(fork->turns[1].id, numbered_id(3));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(fork->messages[i].turn_id, numbered_id(3)) << i;
  EXPECT_EQ(fork->transcript_blocks[1].turn_id, numbered_id(3));
  // Both turns drew an id although only one is in use, so message ids still begin at 4.
  EXPECT_EQ(fork->messages[0].id, numbered_id(4));
}

TEST(TruncateSessionTurns, KeepsWhatNamesAKeptTurnOrNone) {
  const auto build = [](std::vector<std::optional<Uuid>> message_turns,
                        std::vector<std::pair<std::uint64_t, std::optional<Uuid>>> blocks) {
    AgentSession s = source();
    s.messages.clear();
    for (std::size_t i = 0; i < message_turns.size(); ++i)
      s.messages.push_back(fork_message(static_cast<std::uint8_t>(i), message_turns[i]));
    s.transcript_blocks.clear();
    for (const auto& [after, turn_id] : blocks) s.transcript_blocks.push_back({.after_message = after, .turn_id = turn_id});
    return s;
  };
  const std::optional<Uuid> none, a = turn_a, b = turn_b, orphan = unknown_turn;
  // In the clamping case, keeping one turn leaves the four turn_a messages, so the block at 7
  // moves to 4, the one at 2 stays and the turn_b block goes. In the orphan case keep is 5 but
  // there are two turns; one message is dropped, so the block at 3 moves to 2.
  struct Case {
    const char* name;
    std::uint64_t keep;
    std::vector<std::optional<Uuid>> messages;
    std::vector<std::pair<std::uint64_t, std::optional<Uuid>>> blocks;
    std::size_t turns_left;
    std::vector<std::uint8_t> messages_left;  // by their place in `messages`
    std::vector<std::pair<std::uint64_t, std::optional<Uuid>>> blocks_left;
  } cases[] = {
      {"keep 0", 0, {none, a, b, none}, {{1, a}, {2, none}, {3, b}}, 0, {0, 3}, {{2, none}}},
      {"keep beyond the turns drops orphans", 5, {a, orphan, b}, {{1, orphan}, {3, b}}, 2, {0, 2}, {{2, b}}},
      {"keep 1", 1, {a, b, orphan, none}, {{1, a}, {2, b}}, 1, {0, 3}, {{1, a}}},
      {"after_message clamped to what is left", 1, {a, a, a, a, b, b, b}, {{7, a}, {2, a}, {7, b}}, 1,
       {0, 1, 2, 3}, {{4, a}, {2, a}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSession s = build(c.messages, c.blocks);
    // Copied before the cut, so fields the cut must leave alone, such as created_at, are compared
    // with their old values.
    AgentSession want = s;
    want.turns.resize(c.turns_left);
    want.messages.clear();
    // This has to run before the truncation: the places in messages_left refer to the full list in
    // s.
    for (auto i : c.messages_left) want.messages.push_back(s.messages[i]);
    want.transcript_blocks = build({}, c.blocks_left).transcript_blocks;
    want.updated_at = fixed_seconds;
    truncate_session_turns(s, c.keep, fixed_sources());
    EXPECT_EQ(s, want);
  }
  AgentSession before_1970 = source();
  // The clock is one day before 1970. All turns are kept, yet updated_at is still written, and as
  // 0 rather than a wrapped large number.
  truncate_session_turns(before_1970, 2, fixed_sources(at_millis(-86'400'000)));
  EXPECT_EQ(before_1970.updated_at, 0u);
}

}  // namespace
}  // namespace orvo::protocol
