// Fork, rollback and the thread name: the writer writes the request into a
// pipe the test reads, the test answers through the reader's routing, and
// the waiting call gets its one reply.

#include "providers/codex/incoming.hpp"
#include "platform/signals.hpp"
#include "tests/providers/codex/writer_harness.hpp"
#include "tests/support/json_value.hpp"

namespace orvo::providers::codex {
namespace {

using namespace test_harness;

// The writer of an open thread "th" with the turns given, and the reader's
// routing over the same cells.
class Branching {
 public:
  explicit Branching(std::vector<std::string> turns, bool open = true) {
    platform::ignore_sigpipe();
    if (open) writer.open_thread("th");
    writer.shared->completed_turns = std::move(turns);
    for (int line = 0; line < 3; ++line) EXPECT_TRUE(writer.next_line()) << "start-up line " << line;
  }

  CodexReaderContext context() const { return {event_sender_, *writer.commands, writer.shared}; }

  // Answers `line` with `answer`, whose "{id}" becomes the line's id.
  void answer(const std::string& line, std::string answer) const {
    const auto request = test_support::parse(line);
    const std::string id = std::to_string(request.find("id")->as_u64());
    for (std::size_t at; (at = answer.find("{id}")) != std::string::npos;) answer.replace(at, 4, id);
    EXPECT_TRUE(route_codex_answer(test_support::parse(answer), context())) << answer;
  }

  std::vector<std::string> turns() const {
    std::lock_guard lock(writer.shared->turns_mutex);
    return writer.shared->completed_turns;
  }

  Writer writer;

 private:
  std::pair<protocol::RuntimeEventSender, protocol::RuntimeEventReceiver> events_ = channel<protocol::RuntimeEvent>();
  protocol::RuntimeEventSender& event_sender_ = events_.first;
};

// A request line as "method params".
std::string request_text(const std::string& line) {
  const auto request = test_support::parse(line);
  return request.find("method")->as_string() + " " + json::to_string(*request.find("params"));
}

std::string reply_text(std::expected<RollbackReply, RecvError> reply) {
  if (!reply) return "no reply";
  return *reply ? "ok" : reply->error();
}
std::string reply_text(std::expected<ForkReply, RecvError> reply) {
  if (!reply) return "no reply";
  return *reply ? "thread " + **reply : reply->error();
}

struct Exchange {
  std::string request;  // what the writer must write, as request_text gives it
  std::string answer;   // the app-server's answer to it
};

struct Step {
  bool fork;
  std::uint64_t turns;
  std::vector<Exchange> exchanges;  // none: nothing may be written
  std::string reply;
  bool gives_up = false;  // the caller stops waiting before the answer
};

TEST(CodexBranching, ForkAndRollbackNameTheirTurnsAndKeepTheListInStep) {
  const std::string refused =
      R"({"id":{id},"error":{"code":-32600,"message":"Invalid request: unknown variant `thread/rollback`, expected one of `initialize`, `thread/revert`"}})";
  const std::string forked = R"({"id":{id},"result":{"thread":{"id":"th-fork"}}})";
  const std::string done = R"({"id":{id},"result":{}})";
  const std::string no_turn = "Codex has no completed turn at that response.";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> turns_after;
  };
  const std::vector<Case> cases = {
      {"fork 0 names the newest turn",
       {{true, 0, {{R"(thread/fork {"threadId":"th","lastTurnId":"t3"})", forked}}, "thread th-fork"}},
       {"t1", "t2", "t3"}},
      {"fork 2 names the oldest turn",
       {{true, 2, {{R"(thread/fork {"threadId":"th","lastTurnId":"t1"})", forked}}, "thread th-fork"}},
       {"t1", "t2", "t3"}},
      {"fork 3 has no turn to name and writes nothing", {{true, 3, {}, no_turn}}, {"t1", "t2", "t3"}},
      {"a rollback shortens the list the next fork names from",
       {{false, 2, {{R"(thread/rollback {"threadId":"th","numTurns":2})", done}}, "ok"},
        {true, 0, {{R"(thread/fork {"threadId":"th","lastTurnId":"t1"})", forked}}, "thread th-fork"}},
       {"t1"}},
      {"a rollback beyond the list empties it",
       {{false, 5, {{R"(thread/rollback {"threadId":"th","numTurns":5})", done}}, "ok"}},
       {}},
      {"error answers give their text and leave the list",
       {{false, 1, {{R"(thread/rollback {"threadId":"th","numTurns":1})", R"({"id":{id},"error":{"message":"busy"}})"}},
         "busy"},
        {true, 0,
         {{R"(thread/fork {"threadId":"th","lastTurnId":"t3"})",
           R"({"id":{id},"error":{"message":"cannot fork"},"result":{"thread":{"id":"th-x"}}})"}},
         "cannot fork"}},
       {"t1", "t2", "t3"}},
      {"a fork answer without a thread id",
       {{true, 1, {{R"(thread/fork {"threadId":"th","lastTurnId":"t2"})", done}}, "Codex returned no forked thread ID."}},
       {"t1", "t2", "t3"}},
      {"a Codex without thread/rollback reverts before the oldest dropped turn",
       {{false, 2,
         {{R"(thread/rollback {"threadId":"th","numTurns":2})", refused},
          {R"(thread/revert {"threadId":"th","beforeTurnId":"t2"})", done}},
         "ok"}},
       {"t1"}},
      {"a revert of every turn names the first",
       {{false, 3,
         {{R"(thread/rollback {"threadId":"th","numTurns":3})", refused},
          {R"(thread/revert {"threadId":"th","beforeTurnId":"t1"})", done}},
         "ok"}},
       {}},
      {"a refused revert gives its own error and is not sent again",
       {{false, 1,
         {{R"(thread/rollback {"threadId":"th","numTurns":1})", refused},
          {R"(thread/revert {"threadId":"th","beforeTurnId":"t3"})",
           R"({"id":{id},"error":{"message":"unknown variant `thread/rollback`"}})"}},
         "unknown variant `thread/rollback`"}},
       {"t1", "t2", "t3"}},
      {"a revert beyond the known turns is not sent",
       {{false, 4, {{R"(thread/rollback {"threadId":"th","numTurns":4})", refused}}, no_turn}},
       {"t1", "t2", "t3"}},
      {"an answer after the caller gave up is dropped, and still applied",
       {{false, 1, {{R"(thread/rollback {"threadId":"th","numTurns":1})", done}}, "no reply", true},
        {true, 0, {{R"(thread/fork {"threadId":"th","lastTurnId":"t2"})", forked}}, "no reply", true}},
       {"t1", "t2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Branching branching({"t1", "t2", "t3"});
    for (const auto& step : c.steps) {
      std::function<std::string()> await;
      std::optional<Receiver<RollbackReply>> rollback_replies;
      std::optional<Receiver<ForkReply>> fork_replies;
      if (step.fork) {
        auto [reply, replies] = channel<ForkReply>();
        fork_replies.emplace(std::move(replies));
        branching.writer.send(codex_command::Fork{std::move(reply), step.turns});
      } else {
        auto [reply, replies] = channel<RollbackReply>();
        rollback_replies.emplace(std::move(replies));
        branching.writer.send(codex_command::Rollback{std::move(reply), step.turns});
      }
      for (const auto& exchange : step.exchanges) {
        auto line = branching.writer.next_line();
        ASSERT_TRUE(line) << "nothing written for " << exchange.request;
        EXPECT_EQ(request_text(*line), exchange.request);
        if (step.gives_up && &exchange == &step.exchanges.back()) {
          rollback_replies.reset();
          fork_replies.reset();
        }
        branching.answer(*line, exchange.answer);
      }
      const auto limit = std::chrono::seconds(10);
      const std::string got = rollback_replies ? reply_text(rollback_replies->recv_for(limit))
                              : fork_replies   ? reply_text(fork_replies->recv_for(limit))
                                               : "no reply";
      EXPECT_EQ(got, step.reply);
    }
    EXPECT_EQ(branching.turns(), c.turns_after);
    // Nothing more was written, and every entry was taken out.
    EXPECT_EQ(branching.writer.finish(), Lines{});
    EXPECT_TRUE(branching.writer.shared->pending_rollbacks.empty());
    EXPECT_TRUE(branching.writer.shared->pending_forks.empty());
  }
}

// The thread-id wait ends before the handle's own, so its reply arrives.
TEST(CodexBranching, AForkBeforeTheThreadOpensIsAnsweredThroughTheHandle) {
  Branching branching({"t1"}, false);
  {
    CodexDriverHandle handle(*branching.writer.commands, protocol::InteractionMode::build,
                             protocol::RuntimeMode::full_access, std::chrono::seconds(10));
    auto forked = handle.fork(0);
    ASSERT_FALSE(forked);
    EXPECT_EQ(forked.error().message(), "Codex did not finish opening its thread.");
    auto rolled = handle.rollback(1);
    ASSERT_FALSE(rolled);
    EXPECT_EQ(rolled.error().message(), "Codex did not finish opening its thread.");
  }
  EXPECT_EQ(branching.writer.finish(), Lines{});
}

TEST(CodexBranching, TheTitleIsShownThenNamesTheThread) {
  Branching branching({});
  branching.writer.send(codex_command::TitleGenerated{"Fix the parser"});
  auto line = branching.writer.next_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(request_text(*line), R"(thread/name/set {"threadId":"th","name":"Fix the parser"})");
  EXPECT_EQ(branching.writer.events(), Lines{R"(autoTitleUpdated "Fix the parser")"});
}

// A rollback or fork that cannot be written is answered by the writer,
// which goes on; a thread name that cannot be written ends it, after the
// title was shown.
TEST(CodexBranching, UnwrittenRequests) {
  Branching branching({"t1", "t2"});
  branching.writer.close_output();
  auto [fork_reply, fork_replies] = channel<ForkReply>();
  branching.writer.send(codex_command::Fork{std::move(fork_reply), 0});
  auto [rollback_reply, rollback_replies] = channel<RollbackReply>();
  branching.writer.send(codex_command::Rollback{std::move(rollback_reply), 1});
  branching.writer.send(codex_command::TitleGenerated{"Named"});
  const auto forked = reply_text(fork_replies.recv_for(std::chrono::seconds(10)));
  EXPECT_TRUE(forked.starts_with("Codex transport write failed: ")) << forked;
  const auto rolled = reply_text(rollback_replies.recv_for(std::chrono::seconds(10)));
  EXPECT_TRUE(rolled.starts_with("Codex transport write failed: ")) << rolled;
  branching.writer.finish();
  const auto events = branching.writer.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"(autoTitleUpdated "Named")");
  EXPECT_TRUE(events[1].starts_with(R"(error "Codex transport write failed)")) << events[1];
  EXPECT_TRUE(branching.writer.shared->pending_rollbacks.empty());
  EXPECT_TRUE(branching.writer.shared->pending_forks.empty());
  EXPECT_EQ(branching.turns(), (std::vector<std::string>{"t1", "t2"}));
}

}  // namespace
}  // namespace orvo::providers::codex
