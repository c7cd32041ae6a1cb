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
  // Turns are listed oldest first, so with t1, t2, t3 a fork of 0 names t3. With `open` false the
  // writer starts without a thread id, and requests that need one run into its thread-id wait.
  explicit Branching(std::vector<std::string> turns, bool open = true) {
    // UnwrittenRequests closes the pipe under the writer; without this the write would raise
    // SIGPIPE and end the test process instead of failing with an error.
    platform::ignore_sigpipe();
    if (open) writer.open_thread("th");
    writer.shared->completed_turns = std::move(turns);
    // Left in the pipe, the start-up lines would be taken for the first request of the test.
    for (int line = 0; line < 3; ++line) EXPECT_TRUE(writer.next_line()) << "start-up line " << line;
  }

  CodexReaderContext context() const { return {event_sender_, *writer.commands, writer.shared}; }

  // Answers `line` with `answer`, whose "{id}" becomes the line's id.
  void answer(const std::string& line, std::string answer) const {
    const auto request = test_support::parse(line);
    const std::string id = std::to_string(request.find("id")->as_u64());
    // The templates are not JSON until this has run: with id 4, {"id":{id},"result":{}} becomes
    // {"id":4,"result":{}}. The loop ends because the digits put in cannot hold the marker.
    for (std::size_t at; (at = answer.find("{id}")) != std::string::npos;) answer.replace(at, 4, id);
    EXPECT_TRUE(route_codex_answer(test_support::parse(answer), context())) << answer;
  }

  // A notification of the app-server, as the reader hands it on.
  void notify(const std::string& message) {
    handle_codex_message(test_support::parse(message), context(), text_);
  }

  // What the reader's side reported.
  Lines reader_events() {
    // Takes what is queued at this moment without waiting, and removes it.
    Lines seen;
    while (auto event = events_.second.try_recv()) seen.push_back(describe(*event));
    return seen;
  }

  std::vector<std::string> turns() const {
    std::lock_guard lock(writer.shared->turns_mutex);
    return writer.shared->completed_turns;
  }

  Writer writer;

 private:
  std::pair<protocol::RuntimeEventSender, protocol::RuntimeEventReceiver> events_ = channel<protocol::RuntimeEvent>();
  // Bound to the sender in events_, which has to be declared first, as members are initialised in
  // declaration order. Through the reference the const context() can still hand out a sender that
  // is not const.
  protocol::RuntimeEventSender& event_sender_ = events_.first;
  CodexTurnTextState text_;
};

// A request line as "method params".
std::string request_text(const std::string& line) {
  // The id is left out, so the expected texts do not depend on how many requests went before.
  const auto request = test_support::parse(line);
  return request.find("method")->as_string() + " " + json::to_string(*request.find("params"));
}

// The outer expected tells whether a reply came over the channel at all, the inner one how the
// request went. A wait that ran out and a closed channel both read as "no reply".
std::string reply_text(std::expected<RollbackReply, RecvError> reply) {
  if (!reply) return "no reply";
  return *reply ? "ok" : reply->error();
}
std::string reply_text(std::expected<ForkReply, RecvError> reply) {
  if (!reply) return "no reply";
  if (!*reply) return reply->error();
  return ((*reply)->released ? "released " : "thread ") + (*reply)->thread_id;
}

// Every reply a fork got: the copy, then its release when that came.
std::string fork_replies_text(Receiver<ForkReply>& replies) {
  // The second wait is short because the case where the copy is not closed has to sit it out in
  // full. After an error text no second reply is awaited, as there is no copy to let go of.
  std::string text = reply_text(replies.recv_for(std::chrono::seconds(10)));
  if (text.starts_with("thread ")) text += ", " + reply_text(replies.recv_for(std::chrono::milliseconds(300)));
  return text;
}

struct Exchange {
  std::string request;  // what the writer must write, as request_text gives it; empty: nothing
  std::string answer;   // the app-server's answer to it, or a notification of its own
};

// For a fork `turns` counts the newest turns to leave out, for a rollback those to drop: over t1,
// t2, t3, fork 2 copies up to t1 and rollback 2 leaves t1.
struct Step {
  bool fork;
  std::uint64_t turns;
  std::vector<Exchange> exchanges;  // none: nothing may be written
  std::string reply;
  bool gives_up = false;  // the caller stops waiting before the answer
  std::optional<std::string> title;
};

// Each step sends one command, plays its exchanges in order and then reads the reply. The steps of
// a case share one writer, which is how a rollback's effect on the next fork shows.
TEST(CodexBranching, ForkAndRollbackNameTheirTurnsAndKeepTheListInStep) {
  // An error that calls thread/rollback an unknown variant leads to a thread/revert; another
  // error, such as "busy", goes to the caller as it is.
  const std::string refused =
      R"({"id":{id},"error":{"code":-32600,"message":"Invalid request: unknown variant `thread/rollback`, expected one of `initialize`, `thread/revert`"}})";
  const std::string forked = R"({"id":{id},"result":{"thread":{"id":"th-fork"}}})";
  const std::string unsubscribed = R"({"id":{id},"result":{"status":"unsubscribed"}})";
  const std::string closed = R"({"method":"thread/closed","params":{"threadId":"th-fork"}})";
  const Exchange unsubscribe{R"(thread/unsubscribe {"threadId":"th-fork"})", unsubscribed};
  const Exchange close{"", closed};
  // The closing braces end the config and the params that fork_of opens. The comparison is by
  // text, so the order of the keys counts too.
  const std::string fork_config = R"(,"config":{"thread_unload_delay_secs":0}})";
  const auto fork_of = [&](const char* turn) {
    return std::string(R"(thread/fork {"threadId":"th","lastTurnId":")") + turn + "\"" + fork_config;
  };
  const std::string released = "thread th-fork, released th-fork";
  const std::string done = R"({"id":{id},"result":{}})";
  const std::string no_turn = "Codex has no completed turn at that response.";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> turns_after;
  };
  // A fork of n names index size - 1 - n: of three turns 0 gives t3, 2 gives t1 and 3 gives none.
  // A revert of n names index size - n, the oldest turn dropped: 2 gives t2, 3 gives t1 and 4
  // gives none. thread/rollback carries the count itself, so 5 is sent as it is and empties the
  // list.
  const std::vector<Case> cases = {
      {"fork 0 names the newest turn; the copy is let go of once Codex closes it",
       {{true, 0, {{fork_of("t3"), forked}, unsubscribe, close}, released}},
       {"t1", "t2", "t3"}},
      {"fork 2 names the oldest turn",
       {{true, 2, {{fork_of("t1"), forked}, unsubscribe, close}, released}},
       {"t1", "t2", "t3"}},
      {"a copy Codex already unloaded is free at the answer",
       {{true, 0,
         {{fork_of("t3"), forked},
          {R"(thread/unsubscribe {"threadId":"th-fork"})", R"({"id":{id},"result":{"status":"notLoaded"}})"}},
         released}},
       {"t1", "t2", "t3"}},
      {"a Codex without thread/unsubscribe keeps the fork as it was",
       {{true, 0,
         {{fork_of("t3"), forked},
          {R"(thread/unsubscribe {"threadId":"th-fork"})",
           R"({"id":{id},"error":{"code":-32600,"message":"unknown variant `thread/unsubscribe`"}})"}},
         released}},
       {"t1", "t2", "t3"}},
      {"another thread closing does not free the copy",
       {{true, 0,
         {{fork_of("t3"), forked}, unsubscribe, {"", R"({"method":"thread/closed","params":{"threadId":"th"}})"}},
         "thread th-fork, no reply"}},
       {"t1", "t2", "t3"}},
      {"a titled copy is named before it is let go of; a refused name is no error",
       {{true, 0,
         {{fork_of("t3"), forked},
          {R"x(thread/name/set {"threadId":"th-fork","name":"Parser (2)"})x",
           R"({"id":{id},"error":{"message":"no naming here"}})"},
          unsubscribe,
          close},
         released,
         false,
         "Parser (2)"}},
       {"t1", "t2", "t3"}},
      {"fork 3 has no turn to name and writes nothing", {{true, 3, {}, no_turn}}, {"t1", "t2", "t3"}},
      {"a rollback shortens the list the next fork names from",
       {{false, 2, {{R"(thread/rollback {"threadId":"th","numTurns":2})", done}}, "ok"},
        {true, 0, {{fork_of("t1"), forked}, unsubscribe, close}, released}},
       {"t1"}},
      {"a rollback beyond the list empties it",
       {{false, 5, {{R"(thread/rollback {"threadId":"th","numTurns":5})", done}}, "ok"}},
       {}},
      {"error answers give their text and leave the list",
       {{false, 1, {{R"(thread/rollback {"threadId":"th","numTurns":1})", R"({"id":{id},"error":{"message":"busy"}})"}},
         "busy"},
        {true, 0,
         {{fork_of("t3"), R"({"id":{id},"error":{"message":"cannot fork"},"result":{"thread":{"id":"th-x"}}})"}},
         "cannot fork"}},
       {"t1", "t2", "t3"}},
      {"a fork answer without a thread id",
       {{true, 1, {{fork_of("t2"), done}}, "Codex returned no forked thread ID."}},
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
      {"an answer after the caller gave up is dropped, and still applied; the copy is still let go of",
       {{false, 1, {{R"(thread/rollback {"threadId":"th","numTurns":1})", done}}, "no reply", true},
        {true, 0, {{fork_of("t2"), forked}, unsubscribe, close}, "no reply", true}},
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
        branching.writer.send(codex_command::Fork{std::move(reply), step.turns, step.title});
      } else {
        auto [reply, replies] = channel<RollbackReply>();
        rollback_replies.emplace(std::move(replies));
        branching.writer.send(codex_command::Rollback{std::move(reply), step.turns});
      }
      for (const auto& exchange : step.exchanges) {
        // Comparing addresses finds the first exchange. The receivers go after the command was
        // sent and before its answer, so the request is still on its way when its reply has
        // nowhere left to go.
        if (step.gives_up && &exchange == &step.exchanges.front()) {
          rollback_replies.reset();
          fork_replies.reset();
        }
        if (exchange.request.empty()) {
          branching.notify(exchange.answer);
          continue;
        }
        auto line = branching.writer.next_line();
        ASSERT_TRUE(line) << "nothing written for " << exchange.request;
        EXPECT_EQ(request_text(*line), exchange.request);
        branching.answer(*line, exchange.answer);
      }
      // Read after the exchanges, since the reply depends on their answers; a step without
      // exchanges gets its reply from the writer directly. Both optionals are empty once the
      // caller gave up, which gives "no reply" without a wait.
      const std::string got = rollback_replies ? reply_text(rollback_replies->recv_for(std::chrono::seconds(10)))
                              : fork_replies   ? fork_replies_text(*fork_replies)
                                               : "no reply";
      EXPECT_EQ(got, step.reply);
    }
    // A refused name is written to stderr only.
    EXPECT_EQ(branching.reader_events(), Lines{});
    // The answer changes the list, whether or not a caller is left: the abandoned rollback of 1
    // still leaves t1, t2.
    EXPECT_EQ(branching.turns(), c.turns_after);
    // Nothing more was written, and every entry was taken out.
    EXPECT_EQ(branching.writer.finish(), Lines{});
    EXPECT_TRUE(branching.writer.shared->pending_rollbacks.empty());
    EXPECT_TRUE(branching.writer.shared->pending_forks.empty());
    // Holds also where the copy was not closed: the answer to thread/unsubscribe takes the entry
    // out, not the close.
    EXPECT_TRUE(branching.writer.shared->fork_releases.unsubscribes.empty());
    EXPECT_TRUE(branching.writer.shared->fork_releases.names.empty());
  }
}

// The thread-id wait ends before the handle's own, so its reply arrives.
TEST(CodexBranching, AForkBeforeTheThreadOpensIsAnsweredThroughTheHandle) {
  // One completed turn is there, so the error comes from the missing thread and not from a fork
  // without a turn to name.
  Branching branching({"t1"}, false);
  {
    CodexDriverHandle handle(*branching.writer.commands, protocol::InteractionMode::build,
                             protocol::RuntimeMode::full_access, std::chrono::seconds(10));
    auto forked = handle.fork(0);
    ASSERT_FALSE(forked);
    EXPECT_EQ(forked.error().message(), "Codex did not finish opening its thread.");
    // Sent after the fork has failed, so it also shows that the writer goes on taking commands
    // after such an error.
    auto rolled = handle.rollback(1);
    ASSERT_FALSE(rolled);
    EXPECT_EQ(rolled.error().message(), "Codex did not finish opening its thread.");
  }
  EXPECT_EQ(branching.writer.finish(), Lines{});
}

// The handle hands the copy over once Codex let go of it, or once its
// bounded wait for that has passed: a copy Codex keeps is no failed fork.
TEST(CodexBranching, TheHandleWaitsABoundedTimeForTheRelease) {
  for (const bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "Codex closes the copy" : "Codex keeps the copy");
    Branching branching({"t1"});
    std::optional<Result<protocol::ProviderResumeCursor>> forked;
    {
      CodexDriverHandle handle(*branching.writer.commands, protocol::InteractionMode::build,
                               protocol::RuntimeMode::full_access, std::chrono::seconds(30),
                               closes ? std::chrono::milliseconds(30000) : std::chrono::milliseconds(200));
      // fork_with_title blocks its caller, so Codex's side has to be played on a thread of its
      // own.
      std::thread codex([&] {
        const std::vector<std::pair<std::string, std::string>> exchanges = {
            {"thread/fork", R"({"id":{id},"result":{"thread":{"id":"th-fork"}}})"},
            {"thread/name/set", R"({"id":{id},"result":{}})"},
            {"thread/unsubscribe", R"({"id":{id},"result":{"status":"unsubscribed"}})"}};
        for (const auto& [method, answer] : exchanges) {
          auto line = branching.writer.next_line();
          // Leaves just the lambda; the fork below then runs into its own time limit, and the join
          // still happens.
          ASSERT_TRUE(line) << method;
          EXPECT_TRUE(request_text(*line).starts_with(method + " ")) << *line;
          branching.answer(*line, answer);
        }
        if (closes) branching.notify(R"({"method":"thread/closed","params":{"threadId":"th-fork"}})");
      });
      forked = handle.fork_with_title(0, "Copy");
      // The thread uses `branching`, so it must end first; destroying a std::thread that is still
      // joinable would end the process.
      codex.join();
    }
    ASSERT_TRUE(*forked) << forked->error().diagnostic();
    EXPECT_EQ(**forked, protocol::ProviderResumeCursor{protocol::CodexResumeCursor{"th-fork"}});
  }
}

TEST(CodexBranching, TheTitleIsShownThenNamesTheThread) {
  Branching branching({});
  branching.writer.send(codex_command::TitleGenerated{"Fix the parser"});
  auto line = branching.writer.next_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(request_text(*line), R"(thread/name/set {"threadId":"th","name":"Fix the parser"})");
  // The event can be read at once, as the writer reports the title before it writes the request
  // received above.
  EXPECT_EQ(branching.writer.events(), Lines{R"(autoTitleUpdated "Fix the parser")"});
}

// A rollback or fork that cannot be written is answered by the writer,
// which goes on; a thread name that cannot be written ends it, after the
// title was shown.
TEST(CodexBranching, UnwrittenRequests) {
  // With two turns, fork 0 and rollback 1 both have a turn to work on, so the write is the step
  // that fails.
  Branching branching({"t1", "t2"});
  branching.writer.close_output();
  auto [fork_reply, fork_replies] = channel<ForkReply>();
  branching.writer.send(codex_command::Fork{std::move(fork_reply), 0});
  auto [rollback_reply, rollback_replies] = channel<RollbackReply>();
  branching.writer.send(codex_command::Rollback{std::move(rollback_reply), 1});
  // Sent last because its failed write ends the writer; a fork or rollback queued behind it would
  // not be reached.
  branching.writer.send(codex_command::TitleGenerated{"Named"});
  const auto forked = reply_text(fork_replies.recv_for(std::chrono::seconds(10)));
  EXPECT_TRUE(forked.starts_with("Codex transport write failed: ")) << forked;
  const auto rolled = reply_text(rollback_replies.recv_for(std::chrono::seconds(10)));
  EXPECT_TRUE(rolled.starts_with("Codex transport write failed: ")) << rolled;
  branching.writer.finish();
  const auto events = branching.writer.events();
  // Two events for three failures: the errors of the fork and the rollback go to their callers
  // alone.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"(autoTitleUpdated "Named")");
  EXPECT_TRUE(events[1].starts_with(R"(error "Codex transport write failed)")) << events[1];
  // The entries of unwritten requests are taken back, as no answer will come to remove them.
  EXPECT_TRUE(branching.writer.shared->pending_rollbacks.empty());
  EXPECT_TRUE(branching.writer.shared->pending_forks.empty());
  EXPECT_EQ(branching.turns(), (std::vector<std::string>{"t1", "t2"}));
}

}  // namespace
}  // namespace orvo::providers::codex
