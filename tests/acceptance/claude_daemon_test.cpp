// The real daemon drives the real Claude Code, which talks to the fake model
// server: a client sees over WebSocket what a user of the desktop sees.

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "providers/claude/fork.hpp"
#include "providers/claude/session_files.hpp"
#include "tests/acceptance/support/claude_peer.hpp"
#include "tests/acceptance/support/daemon_client.hpp"
#include "tests/e2e/support/json_message.hpp"
#include "tests/e2e/support/ws_client.hpp"
#include "tests/support/file_text.hpp"

namespace orvo::acceptance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Clock;
using e2e::JsonMessage;

// The uuids of the assistant entries in the peer's transcripts.
std::vector<std::string> transcript_assistant_uuids(const fs::path& config_dir) {
  // Returns an empty list when the projects folder does not exist: with the error_code overload
  // the iterator starts at its end instead of throwing. A missing transcript therefore shows up as
  // a failed lookup in the caller.
  std::vector<std::string> uuids;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(config_dir / "projects", ignored)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      // A line that does not parse as JSON is skipped, so one broken or half-written line does not
      // hide the entries around it.
      auto value = json::parse(line);
      if (value && text_at(*value, {"type"}) == "assistant") uuids.push_back(text_at(*value, {"uuid"}));
    }
  }
  return uuids;
}

// Runs a daemon and a fake model server for each test, with private home folders. A test sends
// commands with start() and prompt(), then waits on the events of a session by index: an index
// taken before a command keeps older events of the same kind from ending the wait.
class ClaudeOverWebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = find_claude_peer();
    // A skip leaves SetUp here, so server_, daemon_ and client_ stay null. GoogleTest still calls
    // TearDown after it, which then passes a null daemon pointer on.
    if (!peer_.unavailable.empty()) GTEST_SKIP() << peer_.unavailable;
    // The server has to exist before the loop below, because peer_env() takes it to build the
    // environment that leads the peer to it.
    server_ = std::make_unique<FakeModelServer>(peer_home_.model_log());
    std::vector<std::string> env;
    for (const auto& entry : peer_home_.peer_env(*server_)) {
      // The daemon's harness gives it a private HOME and XDG folders already.
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("XDG_CONFIG_HOME=") ||
          entry.starts_with("PATH=")) {
        continue;
      }
      // What is left goes to the daemon, which hands it on to the peer. CLAUDE_CONFIG_DIR has to
      // be among it, since peer_processes() finds the peer by that variable. The prefixes above
      // end in "=", so they drop HOME itself but not a longer name that starts the same way.
      env.push_back(entry);
    }
    daemon_ = std::make_unique<e2e::DaemonProcess>(daemon_home_, e2e::DaemonOptions{.env = std::move(env)});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<DaemonClient>(*ready);
  }

  void TearDown() override { expect_no_sanitizer_report(daemon_.get()); }

  std::string start_command(const std::string& cursor = "null") const {
    // The cursor is spliced in as raw JSON: the default gives "providerCursor":null, and an object
    // has to arrive already serialised. The paths are not escaped, so they must hold no quote or
    // backslash.
    return R"({"type":"start","options":{"provider":"claude","binary":")" + peer_.binary.string() +
           R"(","cwd":")" + peer_home_.work().string() +
           R"(","mode":"ask","interactionMode":"build","computerUseEnabled":false,"providerCursor":)" + cursor + "}}";
  }
  // Starts a runtime of `session`.
  void start(const std::string& session, const std::string& runtime, const std::string& cursor = "null") {
    // Counted before the request, so a "connected" from an earlier runtime of the session cannot
    // satisfy the wait. With 12 events already there, the search begins at index 12. A failed
    // ASSERT in this helper ends the helper alone; the calling test goes on with its next
    // statement.
    const std::size_t from = client_->events(session).size();
    std::string error = client_->request(session, runtime, start_command(cursor));
    ASSERT_EQ(error, "");
    ASSERT_TRUE(client_->wait_kind(session, "connected", from)) << client_->describe(session);
  }
  void prompt(const std::string& session, const std::string& runtime, const std::string& text) {
    // The text goes into the JSON without escaping, so a prompt with a quote, a backslash or a
    // line break would make the command invalid. An empty answer from request() means that the
    // daemon accepted it.
    ASSERT_EQ(client_->request(session, runtime, R"({"type":"prompt","prompt":")" + text + R"("})"), "");
  }
  // With the default `from` this finds the first finished turn of the session. For a later turn,
  // pass the event count from before its prompt, or the earlier turn's end is taken for the new
  // one.
  bool wait_turn_finished(const std::string& session, std::size_t from = 0, std::chrono::seconds limit = 60s) {
    return client_->wait_kind(session, "turnFinished", from, limit);
  }
  // The processes that carry this test's CLAUDE_CONFIG_DIR, but for the
  // daemon, which passes it on: the peer and whatever it started.
  std::vector<pid_t> peer_processes() const {
    auto found = processes_with_env("CLAUDE_CONFIG_DIR=" + peer_home_.config_dir().string());
    // The daemon has the same variable in its own environment. Left in, it would keep this list
    // from ever being empty while the daemon runs, and the tests that wait for the peer to exit
    // would time out.
    std::erase(found, daemon_->pid());
    return found;
  }

  // Members are destroyed in reverse order, so the client goes first, then the daemon, and after
  // them the daemon's home, the model server and the peer's home. Moving daemon_ above one of
  // these would take it away while the daemon still runs.
  ClaudePeer peer_;
  PeerHome peer_home_;
  std::unique_ptr<FakeModelServer> server_;
  e2e::TempHome daemon_home_;
  std::unique_ptr<e2e::DaemonProcess> daemon_;
  std::unique_ptr<DaemonClient> client_;
  const std::string session_ = e2e::new_uuid();
  const std::string runtime_ = e2e::new_uuid();
};

// A stored cursor's ids go into argv: given "--resume --version" the real
// Claude Code printed its version. Such a cursor fails the start, naming
// it, and no Claude Code runs.
TEST_F(ClaudeOverWebSocket, ACursorWhoseIdsAreNotClaudeCodesFailsTheStart) {
  const std::string session_id = e2e::new_uuid();
  // Each case has one bad id. The second pairs a well-formed session ID with a bad message ID, so
  // its error can come from the check of resumeAt alone.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"provider":"claude","sessionId":"--version"})",
       "invalid Claude Code resume cursor: its session ID is not a UUID"},
      {R"({"provider":"claude","sessionId":")" + session_id + R"(","resumeAt":"--help"})",
       "invalid Claude Code resume cursor: its message ID is not a UUID"},
  };
  for (const auto& [cursor, message] : cases) {
    SCOPED_TRACE(cursor);
    // Sent with request() and not with start(), which asserts success. The refusal is the answer
    // to the command itself, and the checks after the loop make sure that it leaves no event in
    // the session and no request at the model.
    EXPECT_EQ(client_->request(session_, runtime_, start_command(cursor)), message);
    EXPECT_TRUE(peer_processes().empty());
  }
  EXPECT_EQ(client_->events(session_).size(), 0u) << client_->describe(session_);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ClaudeOverWebSocket, APromptRunsOneTurnAndANewStartResumesTheConversation) {
  start(session_, runtime_);
  if (IsSkipped()) return;
  // A reference to the client's own list, which grows as later calls wait for events. That is why
  // the test can compare its size before and after the second start.
  const auto& events = client_->events(session_);
  ASSERT_EQ(events.front().sequence, 1u);
  ASSERT_EQ(events.front().kind, "connected");
  const std::string claude_session = text_at(events.front().payload, {"sessionId"});
  EXPECT_EQ(text_at(events.front().payload, {"provider"}), "claude");
  EXPECT_EQ(claude_session.size(), 36u);
  // Before the first reply there is no message to resume at, so the first cursor carries the
  // session ID without resumeAt.
  EXPECT_EQ(member_at(events.front().payload, {"resumeAt"}), nullptr);

  prompt(session_, runtime_, "hello daemon");
  ASSERT_TRUE(wait_turn_finished(session_, 0)) << client_->describe(session_);

  std::vector<std::string> kinds;
  // Index 0 is the "connected" checked above. Usage updates are dropped wherever they come, and a
  // run of text pieces counts as one: textDelta, usageUpdated, textDelta gives a single
  // "textDelta", because the skipped update never becomes kinds.back(). The expected list then
  // does not depend on how the reply was cut up.
  for (std::size_t i = 1; i < events.size(); ++i) {
    if (events[i].kind == "usageUpdated") continue;
    if (events[i].kind == "textDelta" && !kinds.empty() && kinds.back() == "textDelta") continue;
    kinds.push_back(events[i].kind);
  }
  // The second "connected" carries the cursor that now includes the reply. It has to come before
  // "turnFinished", so that a client which sees the end of a turn already holds the cursor for it.
  const std::vector<std::string> expected = {"turnStarted", "availableCommands", "textDelta", "connected",
                                             "turnFinished"};
  EXPECT_EQ(kinds, expected) << client_->describe(session_);
  // Sequence numbers start at 1 and have no gap or repeat: the event at index 0 has 1, the one at
  // index 4 has 5.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, i + 1) << client_->describe(session_);
  EXPECT_EQ(joined_text(events), "Echo: hello daemon");
  const auto* success = member_at(events.back().payload, {"success"});
  ASSERT_TRUE(success != nullptr && success->is_bool());
  EXPECT_TRUE(success->as_bool()) << client_->describe(session_);

  // The cursor after the turn points at the reply in the peer's transcript.
  const json::Value* cursor = nullptr;
  // The last "connected" wins, as each newer cursor replaces the one before. The pointer leads
  // into the event list, so it is used up, ending with cursor_text, before the next request can
  // add events.
  for (const auto& e : events) {
    if (e.kind == "connected") cursor = &e.payload;
  }
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(text_at(*cursor, {"sessionId"}), claude_session);
  const std::string resume_at = text_at(*cursor, {"resumeAt"});
  auto uuids = transcript_assistant_uuids(peer_home_.config_dir());
  EXPECT_NE(std::find(uuids.begin(), uuids.end(), resume_at), uuids.end())
      << "resumeAt " << resume_at << " is no assistant entry of the transcript";
  // The payload of "connected" is itself a valid providerCursor: it goes back to the daemon as it
  // came, with no field added or renamed.
  const std::string cursor_text = json::to_string(*cursor);

  // A new runtime started from that cursor continues the same conversation.
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
  const std::string again = e2e::new_uuid();
  // Taken after the close and before the new start, so events[before] is the first event of the
  // new runtime. It has to report the same session ID and the same resumeAt as the cursor it was
  // given.
  const std::size_t before = events.size();
  start(session_, again, cursor_text);
  ASSERT_GT(events.size(), before);
  EXPECT_EQ(text_at(events[before].payload, {"sessionId"}), claude_session);
  EXPECT_EQ(text_at(events[before].payload, {"resumeAt"}), resume_at);
  prompt(session_, again, "second question");
  ASSERT_TRUE(wait_turn_finished(session_, before)) << client_->describe(session_);
  // The last request shows what the resumed peer sends the model. The first prompt and its reply
  // must be in it, which proves that the history was loaded and not just that the session ID was
  // kept.
  auto turns = server_->main_loop_requests();
  ASSERT_FALSE(turns.empty());
  auto users = user_texts(turns.back());
  auto replies = assistant_texts(turns.back());
  EXPECT_NE(std::find(users.begin(), users.end(), "hello daemon"), users.end());
  EXPECT_NE(std::find(replies.begin(), replies.end(), "Echo: hello daemon"), replies.end());
  EXPECT_EQ(users.back(), "second question");
}

TEST_F(ClaudeOverWebSocket, AnAllowedBashCallRunsAndItsResultReachesTheModel) {
  start(session_, runtime_);
  if (IsSkipped()) return;
  // The tool's command writes this file, so its absence shows that the call is still held back,
  // and its content later shows that the call ran.
  const fs::path marker = peer_home_.root() / "tool-marker.txt";
  prompt(session_, runtime_, "USE_TOOL " + marker.string());
  ASSERT_TRUE(client_->wait_kind(session_, "permission")) << client_->describe(session_);
  const auto& events = client_->events(session_);
  const auto asked = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == "permission"; });
  const Event ask = *asked;
  EXPECT_EQ(text_at(ask.payload, {"title"}), "Run Bash?");
  EXPECT_EQ(text_at(ask.payload, {"detail"}), "Write a file");
  EXPECT_FALSE(fs::exists(marker)) << "the tool ran before it was allowed";

  const std::string request_id = text_at(ask.payload, {"requestId"});
  ASSERT_EQ(client_->request(session_, runtime_,
                             R"({"type":"respond","requestId":")" + request_id + R"(","optionId":"allow"})"),
            "");
  ASSERT_TRUE(wait_turn_finished(session_, asked - events.begin())) << client_->describe(session_);
  EXPECT_EQ(test_support::read_text(marker), "written by the tool\n");
  auto turns = server_->main_loop_requests();
  // A tool call takes two requests at least: the reply to the first asks for the tool, and the
  // next one brings the tool's output back to the model.
  ASSERT_GE(turns.size(), 2u);
  EXPECT_NE(json::to_string(turns.back()).find("marker-written"), std::string::npos)
      << "the model did not get the tool's output";
  EXPECT_NE(joined_text(events).find("The tool finished: marker-written"), std::string::npos);

  // The call runs, then finishes, as one activity.
  std::vector<const Event*> activity;
  for (const auto& e : events)
    if (e.kind == "richActivity") activity.push_back(&e);
  // One call gives exactly two activity events, tied by source_id: the first with complete false,
  // the second with complete true and the output. A client can update one entry in place instead
  // of showing two.
  ASSERT_EQ(activity.size(), 2u) << client_->describe(session_);
  const auto& call = activity[0]->payload;
  const auto& result = activity[1]->payload;
  EXPECT_EQ(text_at(call, {"source_id"}), text_at(result, {"source_id"}));
  EXPECT_EQ(text_at(call, {"kind"}), "command");
  EXPECT_NE(text_at(call, {"arguments"}).find(marker.filename().string()), std::string::npos);
  // Comparing the serialised value also checks its type: a boolean gives false, while a string
  // would give the word in quotes and fail.
  EXPECT_EQ(json::to_string(*member_at(call, {"complete"})), "false");
  EXPECT_EQ(json::to_string(*member_at(result, {"complete"})), "true");
  EXPECT_EQ(json::to_string(*member_at(result, {"failed"})), "false");
  EXPECT_NE(text_at(result, {"output"}).find("marker-written"), std::string::npos);
}

// Three turns, one with an allowed tool call; the conversation is then
// forked at the end of the second turn and a new task resumes the copy.
TEST_F(ClaudeOverWebSocket, AForkAtTheSecondTurnResumesWithoutTheThird) {
  start(session_, runtime_);
  if (IsSkipped()) return;
  const auto& events = client_->events(session_);
  const std::string claude_session = text_at(events.front().payload, {"sessionId"});
  const fs::path marker = peer_home_.root() / "fork-marker.txt";

  prompt(session_, runtime_, "Say hello");
  ASSERT_TRUE(wait_turn_finished(session_, 0)) << client_->describe(session_);
  // Marks the end of the first turn. Without it, the wait for "turnFinished" below would be met at
  // once by the first turn's end, and the third prompt would be sent too early.
  std::size_t from = events.size();
  prompt(session_, runtime_, "USE_TOOL " + marker.string());
  ASSERT_TRUE(client_->wait_kind(session_, "permission", from)) << client_->describe(session_);
  const auto asked = std::find_if(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(),
                                  [](const Event& e) { return e.kind == "permission"; });
  const std::string request_id = text_at(asked->payload, {"requestId"});
  ASSERT_EQ(client_->request(session_, runtime_,
                             R"({"type":"respond","requestId":")" + request_id + R"(","optionId":"allow"})"),
            "");
  ASSERT_TRUE(wait_turn_finished(session_, from)) << client_->describe(session_);
  from = events.size();
  prompt(session_, runtime_, "Third prompt");
  ASSERT_TRUE(wait_turn_finished(session_, from)) << client_->describe(session_);

  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.kind == "turnFinished"; }), 3);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, i + 1) << client_->describe(session_);
  const std::string text = joined_text(events);
  EXPECT_NE(text.find("Echo: Say hello"), std::string::npos) << text;
  EXPECT_NE(text.find("The tool finished: marker-written"), std::string::npos) << text;
  EXPECT_NE(text.find("Echo: Third prompt"), std::string::npos) << text;

  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
  // The close command can return before the processes are gone, so this polls for up to 10 s. The
  // transcript is read and copied next, and by then no peer should be left to append to it.
  for (auto deadline = Clock::now() + 10s; !peer_processes().empty() && Clock::now() < deadline;)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(peer_processes().empty());

  const std::string config = peer_home_.config_dir().string();
  // The calls below run inside the test process, not in the daemon. This lookup leads them to the
  // peer's config folder and answers nothing for other names, so the environment of whoever runs
  // the test has no influence.
  const platform::EnvLookup env = [config](std::string_view name) -> std::optional<std::string> {
    if (name == "CLAUDE_CONFIG_DIR") return config;
    return std::nullopt;
  };
  // Turns count from 1, so 2 is the turn with the tool call. The result is the uuid of the
  // assistant entry that closes it, as the checks below confirm, and the fork is cut there.
  auto checkpoint = providers::claude::find_claude_turn_message(claude_session, 2, env);
  ASSERT_TRUE(checkpoint) << checkpoint.error().diagnostic();
  const auto projects = *providers::claude::claude_projects_dir(env);
  const auto source_file = *providers::claude::find_claude_session_file(projects, claude_session);
  const auto source_values = *providers::claude::read_claude_transcript(source_file);
  const auto closing = std::find_if(source_values.begin(), source_values.end(), [&](const json::Value& v) {
    return text_at(v, {"uuid"}) == *checkpoint;
  });
  ASSERT_NE(closing, source_values.end());
  EXPECT_EQ(text_at(*closing, {"type"}), "assistant");

  // The bytes are kept to show that forking leaves the original transcript exactly as it was; the
  // user can go on with the first conversation.
  const std::string source_bytes = test_support::read_text(source_file);
  auto fork = providers::claude::fork_claude_transcript(projects, claude_session, *checkpoint, "Forked task");
  ASSERT_TRUE(fork) << fork.error().diagnostic();
  EXPECT_EQ(test_support::read_text(source_file), source_bytes);

  const std::string forked = e2e::new_uuid();
  // The cursor has to name the copy's ids: message_ids gives the id that the checkpoint's message
  // has in the fork.
  const std::string cursor = R"({"provider":"claude","sessionId":")" + fork->session_id + R"(","resumeAt":")" +
                             fork->message_ids.at(*checkpoint) + R"("})";
  start(forked, runtime_, cursor);
  // The server's list still holds the requests of the first conversation. The count makes sure
  // that turns.back() belongs to the fourth prompt and is not an older request.
  const auto before = server_->main_loop_requests().size();
  prompt(forked, runtime_, "Fourth prompt");
  ASSERT_TRUE(wait_turn_finished(forked)) << client_->describe(forked);
  const auto turns = server_->main_loop_requests();
  ASSERT_GT(turns.size(), before);
  const auto users = user_texts(turns.back());
  // The first prompt has to be there and the third must not, so the copy ends at the second turn.
  // The checks of the body below add that the tool call and its result were copied too.
  EXPECT_NE(std::find(users.begin(), users.end(), "Say hello"), users.end());
  EXPECT_EQ(std::find(users.begin(), users.end(), "Third prompt"), users.end());
  ASSERT_FALSE(users.empty());
  EXPECT_EQ(users.back(), "Fourth prompt");
  const std::string body = json::to_string(turns.back());
  EXPECT_NE(body.find("tool_use"), std::string::npos) << "the tool call is missing";
  EXPECT_NE(body.find("marker-written"), std::string::npos) << "the tool's result is missing";
  const auto& forked_events = client_->events(forked);
  // The title given to the fork comes back as an event of the new session, with a plain string as
  // its payload and not an object.
  EXPECT_NE(std::find_if(forked_events.begin(), forked_events.end(),
                         [](const Event& e) {
                           return e.kind == "autoTitleUpdated" && e.payload.is_string() &&
                                  e.payload.as_string() == "Forked task";
                         }),
            forked_events.end())
      << client_->describe(forked);

  ASSERT_EQ(client_->request(forked, runtime_, R"({"type":"closeSession"})"), "");
  for (auto deadline = Clock::now() + 10s; !peer_processes().empty() && Clock::now() < deadline;)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(peer_processes().empty());
}

TEST_F(ClaudeOverWebSocket, CancelEndsASlowTurnWithoutAnError) {
  start(session_, runtime_);
  if (IsSkipped()) return;
  prompt(session_, runtime_, "SLOW");
  // Waiting for the first piece of text makes sure that the cancel hits a reply in progress and
  // not a turn that has yet to begin.
  ASSERT_TRUE(client_->wait_kind(session_, "textDelta")) << client_->describe(session_);
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"cancel"})"), "");
  // The limit is 9 s instead of the default 60 s, so a cancel that is accepted but takes effect
  // late fails the test.
  ASSERT_TRUE(wait_turn_finished(session_, 0, 9s)) << client_->describe(session_);
  const auto& events = client_->events(session_);
  const auto finished =
      std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == "turnFinished"; });
  const auto* success = member_at(finished->payload, {"success"});
  ASSERT_TRUE(success != nullptr && success->is_bool());
  // A cancelled turn still ends with "turnFinished", but with success false. No "error" event may
  // go with it, since the user asked for the stop.
  EXPECT_FALSE(success->as_bool()) << client_->describe(session_);
  for (const auto& e : events) EXPECT_NE(e.kind, "error") << client_->describe(session_);
}

TEST_F(ClaudeOverWebSocket, CloseSessionDuringASlowTurnLeavesNoPeerProcess) {
  start(session_, runtime_);
  if (IsSkipped()) return;
  prompt(session_, runtime_, "SLOW");
  ASSERT_TRUE(client_->wait_kind(session_, "textDelta")) << client_->describe(session_);
  // Checked first, so that the empty list expected at the end means the processes have exited. If
  // the search could not find the peer at all, the test would pass without proving anything.
  ASSERT_FALSE(peer_processes().empty()) << "the peer is not found by its environment";
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
  const auto deadline = Clock::now() + 10s;
  std::vector<pid_t> left = peer_processes();
  while (!left.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    left = peer_processes();
  }
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the peer still run 10 s after closeSession";
}

TEST_F(ClaudeOverWebSocket, AnAnsweredQuestionReachesTheModel) {
  start(session_, runtime_);
  if (IsSkipped()) return;
  prompt(session_, runtime_, "ASK_USER");
  ASSERT_TRUE(client_->wait_kind(session_, "userInputRequested")) << client_->describe(session_);
  const auto& events = client_->events(session_);
  const auto asked =
      std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == "userInputRequested"; });
  const std::string request_id = text_at(asked->payload, {"requestId"});
  // The whole serialised text is compared, so the order of the members counts as well. The id of
  // the question is its own text, which is why the answer below names "Which colour?" as its
  // questionId.
  EXPECT_EQ(json::to_string(*member_at(asked->payload, {"questions"})),
            R"([{"id":"Which colour?","header":"Colour","question":"Which colour?",)"
            R"("options":[{"label":"Red","description":"warm"},{"label":"Blue","description":"cool"}],)"
            R"("multiSelect":false}])");
  ASSERT_EQ(client_->request(session_, runtime_,
                             R"({"type":"respondUserInput","requestId":")" + request_id +
                                 R"(","answers":[{"questionId":"Which colour?","answers":["Blue"]}]})"),
            "");
  const std::size_t from = asked - events.begin();
  ASSERT_TRUE(wait_turn_finished(session_, from)) << client_->describe(session_);
  const auto* success = member_at(events.back().payload, {"success"});
  ASSERT_TRUE(success != nullptr && success->is_bool());
  EXPECT_TRUE(success->as_bool()) << client_->describe(session_);
  auto turns = server_->main_loop_requests();
  ASSERT_GE(turns.size(), 2u);
  // The search runs over serialised JSON, where quotes inside a string are escaped. The model's
  // text "Which colour?"="Blue" therefore appears with a backslash before each quote, and the raw
  // string spells those out.
  EXPECT_NE(json::to_string(turns.back()).find(R"(\"Which colour?\"=\"Blue\")"), std::string::npos)
      << "the model did not get the answer";
}

TEST_F(ClaudeOverWebSocket, BackgroundShellIsShownAndStopped) {
  start(session_, runtime_);
  if (IsSkipped()) return;
  prompt(session_, runtime_, "BG_TOOL");
  const auto& events = client_->events(session_);
  // Claude Code may ask before it runs the command; the call is allowed.
  auto running = [](const Event& e) {
    return e.kind == "backgroundWork" && text_at(e.payload, {"type"}) == "upsert" &&
           text_at(e.payload, {"status"}) == "running";
  };
  // The predicate also acts: on a permission event it sends the answer from inside the wait, then
  // returns false, because that event is not the one waited for. If Claude Code does not ask, the
  // branch is not taken and the wait goes on to the running entry.
  ASSERT_TRUE(client_->wait_event(session_, 0, [&](const Event& e) {
    if (e.kind == "permission") {
      EXPECT_EQ(client_->request(session_, runtime_,
                                 R"({"type":"respond","requestId":")" + text_at(e.payload, {"requestId"}) +
                                     R"(","optionId":"allow"})"),
                "");
    }
    return running(e);
  })) << client_->describe(session_);
  // Copied out of the list, since the waits below add more events while its payload is still
  // needed.
  const auto upsert = *std::find_if(events.begin(), events.end(), running);
  const std::string task = text_at(upsert.payload, {"key", "providerId"});
  EXPECT_FALSE(task.empty());
  EXPECT_EQ(text_at(upsert.payload, {"key", "kind"}), "process");
  EXPECT_EQ(text_at(upsert.payload, {"controlId"}), task);
  EXPECT_EQ(json::to_string(*member_at(upsert.payload, {"canStop"})), "true");
  // The activity whose arguments are exactly "sleep 30" is the call that started the shell. Its
  // source_id has to match originActivityId, which lets a client link the background entry to that
  // call.
  std::string tool_use;
  for (const auto& e : events)
    if (e.kind == "richActivity" && text_at(e.payload, {"arguments"}) == "sleep 30")
      tool_use = text_at(e.payload, {"source_id"});
  EXPECT_FALSE(tool_use.empty()) << client_->describe(session_);
  EXPECT_EQ(text_at(upsert.payload, {"originActivityId"}), tool_use);

  const std::size_t from = events.size();
  ASSERT_EQ(client_->request(session_, runtime_,
                             R"({"type":"stopBackgroundWork","key":{"kind":"process","providerId":")" + task +
                                 R"("},"controlId":")" + task + R"("})"),
            "");
  // Both waits search from the same index, so the "stopped" entry and the empty live list may come
  // in either order. The index was taken before the stop command, so an earlier list cannot count.
  ASSERT_TRUE(client_->wait_event(session_, from, [&](const Event& e) {
    return e.kind == "backgroundWork" && text_at(e.payload, {"type"}) == "upsert" &&
           text_at(e.payload, {"status"}) == "stopped" && text_at(e.payload, {"key", "providerId"}) == task;
  })) << client_->describe(session_);
  ASSERT_TRUE(client_->wait_event(session_, from, [](const Event& e) {
    return e.kind == "backgroundWork" && text_at(e.payload, {"type"}) == "reconcileLive" &&
           json::to_string(*member_at(e.payload, {"items"})) == "[]";
  })) << client_->describe(session_);

  // The events tell what the daemon reports; this looks at the processes themselves. In /proc the
  // arguments are separated by NUL bytes, so "sleep 30" would not be found as one string and the
  // two words are searched for separately. A shell that carries the command in its arguments
  // matches too.
  auto sleeping = [&] {
    for (pid_t pid : peer_processes()) {
      auto cmdline = test_support::read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
      if (cmdline.find("sleep") != std::string::npos && cmdline.find("30") != std::string::npos) return true;
    }
    return false;
  };
  const auto deadline = Clock::now() + 10s;
  while (sleeping() && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sleeping()) << "the background shell still runs after its stop";
}

// Messages written while a turn runs, against the real program: each row is
// one turn the app started, which ends only once Claude Code has answered
// every message written during it, whether it joined the running reply or
// got a reply of its own. Nothing of the turn comes after its end, the turn
// ends with the cursor of its last answer, and a runtime resumed from that
// cursor gives the model the written message.
TEST_F(ClaudeOverWebSocket, MessagesWrittenDuringATurnAreAnsweredInsideIt) {
  if (!peer_.unavailable.empty()) GTEST_SKIP() << peer_.unavailable;
  // Waits for the given number of text pieces. With a count of 3 the first two pieces return false
  // and the third true; other kinds do not touch the counter, because && stops before it. The
  // counter needs wait_event to show it each event once.
  const auto text_pieces = [&](const std::string& session, std::size_t from, std::size_t count) {
    std::size_t seen = 0;
    return client_->wait_event(session, from, [&](const Event& e) { return e.kind == "textDelta" && ++seen >= count; });
  };
  const auto steer = [&](const std::string& session, const std::string& runtime, const std::string& text) {
    EXPECT_EQ(client_->request(session, runtime, R"({"type":"steer","prompt":")" + text + R"("})"), "");
  };
  // `during` runs right after `prompt` is sent and acts while that turn is open. `written` repeats
  // the text that it sends and is searched for at the end of the row, so the two have to be
  // changed together. `success` is the expected result of the first turn; the second has to
  // succeed in each row.
  struct Row {
    const char* name;
    std::string prompt;
    std::string written;  // the steering text or second prompt
    // The number of "steerAccepted" events expected. The row with a second prompt has 0, as that
    // message goes out as a prompt and not as a steer.
    std::size_t steers;
    std::function<void(const std::string& session, const std::string& runtime, std::size_t from)> during;
    bool success;
  };
  const fs::path marker = peer_home_.root() / "steer-marker.txt";
  const std::vector<Row> rows = {
      {"a steer during a text-only reply", "SLOW, then steer", "Also mention the steer", 1,
       [&](const std::string& session, const std::string& runtime, std::size_t from) {
         ASSERT_TRUE(text_pieces(session, from, 3)) << client_->describe(session);
         steer(session, runtime, "Also mention the steer");
       },
       true},
      {"a steer while a tool call waits for its permission", "USE_TOOL " + marker.string(), "Mention the tool steer", 1,
       [&](const std::string& session, const std::string& runtime, std::size_t from) {
         ASSERT_TRUE(client_->wait_kind(session, "permission", from)) << client_->describe(session);
         const auto& events = client_->events(session);
         const auto asked = std::find_if(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(),
                                         [](const Event& e) { return e.kind == "permission"; });
         const std::string request_id = text_at(asked->payload, {"requestId"});
         // Sent before the permission is answered, so the message is written while the tool call
         // is still held. Answering first would let the tool run on and lose the case this row is
         // about.
         steer(session, runtime, "Mention the tool steer");
         EXPECT_EQ(client_->request(session, runtime,
                                    R"({"type":"respond","requestId":")" + request_id + R"(","optionId":"allow"})"),
                   "");
       },
       true},
      {"a second prompt during a turn", "SLOW, then prompt again", "A second prompt", 0,
       [&](const std::string& session, const std::string& runtime, std::size_t from) {
         ASSERT_TRUE(text_pieces(session, from, 3)) << client_->describe(session);
         prompt(session, runtime, "A second prompt");
       },
       true},
      {"a steer and then cancel", "SLOW, then steer and cancel", "Steer before the cancel", 1,
       [&](const std::string& session, const std::string& runtime, std::size_t from) {
         ASSERT_TRUE(text_pieces(session, from, 3)) << client_->describe(session);
         steer(session, runtime, "Steer before the cancel");
         // The cancel waits until the steer has been accepted. Otherwise it could overtake the
         // steer, and the count of accepted steers would depend on timing.
         ASSERT_TRUE(client_->wait_kind(session, "steerAccepted", from)) << client_->describe(session);
         EXPECT_EQ(client_->request(session, runtime, R"({"type":"cancel"})"), "");
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new session for each row, so its events start at index 0 and its transcript holds nothing
    // of the other rows.
    const std::string session = e2e::new_uuid();
    const std::string runtime = e2e::new_uuid();
    start(session, runtime);
    const auto& events = client_->events(session);
    const std::string claude_session = text_at(events.front().payload, {"sessionId"});
    prompt(session, runtime, row.prompt);
    row.during(session, runtime, 0);
    ASSERT_TRUE(wait_turn_finished(session, 0, 90s)) << client_->describe(session);
    // A further turn: whatever the first one still had to say comes before it.
    const std::string next = "Next after: " + std::string(row.name);
    const std::size_t first_end = events.size();
    prompt(session, runtime, next);
    ASSERT_TRUE(wait_turn_finished(session, first_end)) << client_->describe(session);
    // Its reply, which an early end would also have left outside a turn.
    EXPECT_TRUE(client_->wait_event(session, first_end, [&](const Event&) {
      return joined_text(events).find("Echo: " + next) != std::string::npos;
    })) << client_->describe(session);

    // Two turns the app started, two pairs; nothing of theirs outside them.
    std::vector<std::string> ends;
    bool inside = false;
    std::string cursor_before_end;
    std::string first_cursor;
    std::size_t accepted = 0;
    // Walks the events as a two-state machine: a start is valid outside a turn, an end inside one,
    // and text, activity or a permission inside one. The "connected" of the start itself comes
    // before the first turn and is ignored; later ones replace the cursor, so at the first end it
    // holds the last cursor of that turn.
    for (const auto& e : events) {
      if (e.kind == "turnStarted") {
        EXPECT_FALSE(inside) << client_->describe(session);
        inside = true;
      } else if (e.kind == "turnFinished") {
        EXPECT_TRUE(inside) << client_->describe(session);
        inside = false;
        ends.push_back(json::to_string(*member_at(e.payload, {"success"})));
        if (first_cursor.empty()) first_cursor = cursor_before_end;
      } else if (e.kind == "textDelta" || e.kind == "richActivity" || e.kind == "permission") {
        EXPECT_TRUE(inside) << e.kind << " outside a turn\n" << client_->describe(session);
      } else if (e.kind == "connected" && inside) {
        cursor_before_end = text_at(e.payload, {"resumeAt"});
      } else if (e.kind == "steerRejected") {
        ADD_FAILURE() << client_->describe(session);
      }
      accepted += e.kind == "steerAccepted";
    }
    // Exactly two ends are allowed. The row that cancels gives false, true and the others true,
    // true; a written message that got a turn of its own would add a third entry.
    EXPECT_EQ(ends, (std::vector<std::string>{row.success ? "true" : "false", "true"})) << client_->describe(session);
    EXPECT_EQ(accepted, row.steers) << client_->describe(session);

    // The first turn's cursor is its last answer: the last message of the
    // conversation before the next prompt.
    const std::string config = peer_home_.config_dir().string();
    const platform::EnvLookup env = [config](std::string_view name) -> std::optional<std::string> {
      if (name == "CLAUDE_CONFIG_DIR") return config;
      return std::nullopt;
    };
    const auto projects = *providers::claude::claude_projects_dir(env);
    const auto file = providers::claude::find_claude_session_file(projects, claude_session);
    ASSERT_TRUE(file) << file.error().diagnostic();
    const auto transcript = providers::claude::read_claude_transcript(*file);
    ASSERT_TRUE(transcript) << transcript.error().diagnostic();
    std::string last_before_next;
    // Stops at the user entry with the next prompt and keeps the uuid of the last message before
    // it. For prompt A, answer B, written message C, answer D and then the next prompt, the result
    // is D. A cursor still at B would fail the comparison. The prompt text has no character that
    // JSON escapes, so it can be searched for in the serialised entry.
    for (const auto& entry : *transcript) {
      const std::string type = text_at(entry, {"type"});
      if (type == "user" && json::to_string(entry).find(next) != std::string::npos) break;
      if (type == "user" || type == "assistant") last_before_next = text_at(entry, {"uuid"});
    }
    EXPECT_FALSE(first_cursor.empty()) << client_->describe(session);
    EXPECT_EQ(first_cursor, last_before_next);

    // Resumed from that cursor, the model is given the written message.
    ASSERT_EQ(client_->request(session, runtime, R"({"type":"closeSession"})"), "");
    const std::string again = e2e::new_uuid();
    start(session, again,
          R"({"provider":"claude","sessionId":")" + claude_session + R"(","resumeAt":")" + first_cursor + R"("})");
    const std::size_t resumed = events.size();
    const std::string probe = "Resumed after: " + std::string(row.name);
    prompt(session, again, probe);
    ASSERT_TRUE(wait_turn_finished(session, resumed)) << client_->describe(session);
    std::string given;
    // The server is shared by all the rows, so its list also has the requests of earlier ones.
    // Those whose last user text contains this row's probe are picked; if there were none, `given`
    // would stay empty and the check below would fail.
    for (const auto& request : server_->main_loop_requests()) {
      const auto users = user_texts(request);
      if (users.empty() || users.back().find(probe) == std::string::npos) continue;
      for (const auto& text : users) given += text + "\n";
    }
    EXPECT_NE(given.find(row.written), std::string::npos) << given;
    // Closes the resumed runtime before the next row starts its own.
    ASSERT_EQ(client_->request(session, again, R"({"type":"closeSession"})"), "");
  }
}

}  // namespace
}  // namespace orvo::acceptance
