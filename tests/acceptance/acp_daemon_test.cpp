// The real daemon drives real agents that speak the Agent Client Protocol:
// the example agent of the protocol's TypeScript SDK, and `opencode acp`
// against the fake model server. A client sees over WebSocket what a user
// of the desktop sees.

#include <arpa/inet.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/acceptance/support/daemon_client.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::acceptance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The path of an npm peer's file, or why it is not there.
struct NpmPeer {
  // One of the two is filled: an empty `unavailable` means that `file` exists, and otherwise the
  // text serves as the skip message.
  fs::path file;
  std::string unavailable;
};

// Looks in a folder named after the peer and its version, such as acp-sdk-1.9.0, and takes the
// reason for an absence from the first line of acp-sdk-1.9.0.unavailable beside it.
NpmPeer find_npm_peer(const std::string& name, const std::string& version, const fs::path& file) {
  const fs::path dir = peers_folder() / (name + "-" + version);
  if (fs::exists(dir / file)) return {dir / file, ""};
  // A note that does not exist is no error: getline then leaves the reason empty and the general
  // message below is used.
  std::ifstream note(dir.string() + ".unavailable");
  std::string reason;
  std::getline(note, reason);
  if (reason.empty()) reason = name + " " + version + " is not installed; run scripts/setup.sh";
  return {{}, reason};
}

// Searches the PATH from left to right as a shell does, so the first executable match wins. An
// unset or empty PATH gives nothing.
std::optional<fs::path> find_node() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto end = rest.find(':');
    // The last entry has no colon after it, so `end` is npos and substr takes all that is left.
    const fs::path candidate = fs::path(rest.substr(0, end)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // For "/a:/b" the first round finds the colon at 2 and removes 3 characters, leaving "/b"; the
    // second finds none and removes the rest, which ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return std::nullopt;
}

// `from` is an index, usually the number of events noted before a command was sent, so earlier
// turns are not counted. An index at the end gives 0.
std::size_t count_kind(const std::vector<Event>& events, std::size_t from, std::string_view kind) {
  std::size_t n = 0;
  for (std::size_t i = from; i < events.size(); ++i) n += events[i].kind == kind;
  return n;
}

// The tool items of the events from `from` on that the agent reported
// final, as source id, output, failed flag and detail.
std::vector<std::string> finished_tools(const std::vector<Event>& events, std::size_t from) {
  std::vector<std::string> found;
  for (std::size_t i = from; i < events.size(); ++i) {
    const auto& e = events[i];
    const auto* complete = e.payload.find("complete");
    // An item whose `complete` is missing, false or not a boolean is still under way and is left
    // out.
    if (e.kind != "richActivity" || !complete || !complete->is_bool() || !complete->as_bool()) continue;
    std::string line = text_at(e.payload, {"source_id"});
    for (const char* key : {"output", "failed", "detail"}) {
      const auto* value = e.payload.find(key);
      // A key that is absent shows as "-", while one holding JSON null shows as "null", so an
      // expected line can tell the two apart. Strings keep their JSON quotes and escapes.
      line += " " + (value ? json::to_string(*value) : std::string("-"));
    }
    found.push_back(std::move(line));
  }
  return found;
}

// Kills every process of the agents (those carrying `mark`, the daemon
// aside) while the turn that began at event `from` runs, and checks that
// the turn ends failed before the agent's exit is reported.
void expect_killed_agents_turn_ends_failed(DaemonClient& client, const std::string& session, std::size_t from,
                                           const std::string& mark, pid_t daemon) {
  // The agents inherit the mark from the daemon's environment, so the search finds the daemon too.
  // It has to be taken off the list, or the test would kill the process it is observing.
  auto agents = processes_with_env(mark);
  std::erase(agents, daemon);
  // With no agent to kill, the wait below would run into its timeout and hide the real reason.
  ASSERT_FALSE(agents.empty());
  // SIGKILL cannot be caught, so the agent has no chance to end the turn itself and the failed
  // ending has to come from the daemon.
  for (pid_t pid : agents) ::kill(pid, SIGKILL);
  ASSERT_TRUE(client.wait_kind(session, "processExited", from, 60s)) << client.describe(session);
  const auto& events = client.events(session);
  // Gathers just the three kinds that matter for the ending. Comparing the whole list checks their
  // order and that each came once, whatever text or tool events lie between.
  std::vector<std::string> ends;
  for (std::size_t i = from; i < events.size(); ++i)
    if (events[i].kind == "error" || events[i].kind == "turnFinished" || events[i].kind == "processExited")
      ends.push_back(events[i].kind == "turnFinished" ? "turnFinished " + json::to_string(events[i].payload)
                                                       : events[i].kind);
  EXPECT_EQ(ends, (std::vector<std::string>{"error", R"(turnFinished {"success":false,"summary":null})",
                                            "processExited"}))
      << client.describe(session);
}

// Runs a daemon and a client for each test against the example agent, started through a small
// shell script. Members are destroyed in reverse order, so the client goes before the daemon and
// the daemon before the folders it uses.
class AcpExampleAgentOverWebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing agent or node skips the test instead of failing it. The macro returns from SetUp,
    // so nothing after it is created.
    auto peer = find_npm_peer("acp-sdk", "1.9.0", "node_modules/@agentclientprotocol/sdk/dist/examples/agent.js");
    if (!peer.unavailable.empty()) GTEST_SKIP() << peer.unavailable;
    auto node = find_node();
    if (!node) GTEST_SKIP() << "node is not on the PATH";
    // The example takes no arguments; it ignores the "acp" it is given.
    wrapper_ = dir_.path() / "example-agent";
    // The temporary stream closes at the end of the statement, which writes the script out and
    // lets it be run: Linux refuses to execute a file that is open for writing. `exec` puts node
    // in the shell's place, so no shell stays behind between daemon and agent.
    std::ofstream(wrapper_) << "#!/bin/sh\nexec " << node->string() << " " << peer.file.string() << " \"$@\"\n";
    // A newly written file has no execute permission.
    fs::permissions(wrapper_, fs::perms::owner_all);
    // The start command names this folder as the agent's working directory, so it has to exist
    // first.
    fs::create_directories(dir_.path() / "work");
    // The mark goes into the daemon's environment, from where the agents inherit it and can be
    // found again.
    daemon_ = std::make_unique<e2e::DaemonProcess>(daemon_home_, e2e::DaemonOptions{.env = {mark_}});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<DaemonClient>(*ready);
  }

  // gtest calls this after a skipped SetUp as well, and the pointer is then null.
  void TearDown() override { expect_no_sanitizer_report(daemon_.get()); }

  // The `started` payload of a new runtime of `provider`.
  json::Value start(const std::string& provider, const std::string& runtime, const std::string& mode = "ask") {
    // Noted before the request, so the wait cannot be satisfied by the "connected" event of an
    // earlier runtime in the same session.
    const std::size_t from = client_->events(session_).size();
    // The values are pasted into the JSON text as they are, so paths and names must not contain
    // quotes or backslashes.
    auto response = client_->respond(
        session_, runtime,
        R"({"type":"start","options":{"provider":")" + provider + R"(","binary":")" + wrapper_.string() +
            R"(","cwd":")" + (dir_.path() / "work").string() + R"(","mode":")" + mode +
            R"(","interactionMode":"build","computerUseEnabled":false,"providerCursor":null}})");
    // An ASSERT needs a function returning void, hence the EXPECT followed by an explicit return.
    EXPECT_TRUE(response);
    if (!response) return json::Value();
    EXPECT_TRUE(client_->wait_kind(session_, "connected", from)) << client_->describe(session_);
    const auto* payload = member_at(*response, {"outcome", "payload"});
    // Without a payload the whole response is returned, so a failed comparison prints what the
    // daemon answered.
    return payload ? *payload : *response;
  }
  // An empty string from `request` is the expected success. A failed assertion leaves this helper
  // but not the calling test, which goes on to its next wait.
  void send(const std::string& command) { ASSERT_EQ(client_->request(session_, runtime_, command), ""); }
  // The daemon carries the mark itself, so it is removed and an empty result means that no agent
  // process is left.
  std::vector<pid_t> agent_processes() const {
    auto found = processes_with_env(mark_);
    std::erase(found, daemon_->pid());
    return found;
  }

  test_support::TempDir dir_{"orvo-acp-peer"};
  fs::path wrapper_;
  // The new UUID keeps the process search from matching agents of another test or of a run at the
  // same time.
  const std::string mark_ = "ORVO_ACP_PEER_TEST=" + e2e::new_uuid();
  e2e::TempHome daemon_home_;
  std::unique_ptr<e2e::DaemonProcess> daemon_;
  std::unique_ptr<DaemonClient> client_;
  // One session spans all runtimes of a test; its events therefore accumulate, and tests tell
  // turns apart by index.
  const std::string session_ = e2e::new_uuid();
  const std::string runtime_ = e2e::new_uuid();
};

// Takes one connection through an answered, a cancelled and a steered turn and then closes it.
// `from` is moved to the end of the list before each prompt, so the checks see that turn alone.
TEST_F(AcpExampleAgentOverWebSocket, PromptsCancelSteerAndClose) {
  const auto started = start("cursor", runtime_);
  EXPECT_EQ(json::to_string(started), R"({"type":"started","supportsSteer":true})");
  // The reference is kept for the whole test and read again after each wait, when it has grown.
  const auto& events = client_->events(session_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].sequence, 1u);
  EXPECT_EQ(events[0].kind, "connected");
  EXPECT_EQ(text_at(events[0].payload, {"provider"}), "cursor");
  const std::string id = text_at(events[0].payload, {"sessionId"});
  // The agent's session id is 32 lowercase hexadecimal digits without dashes, and it has to arrive
  // unchanged.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;

  // The example asks for permission once per prompt; the turn ends once
  // the user answers.
  std::size_t from = events.size();
  send(R"({"type":"prompt","prompt":"hello"})");
  ASSERT_TRUE(client_->wait_kind(session_, "permission", from)) << client_->describe(session_);
  // The first request on a fresh connection has the number 0; later answers take the id from the
  // event.
  send(R"({"type":"respond","requestId":"0","optionId":"allow"})");
  ASSERT_TRUE(client_->wait_kind(session_, "turnFinished", from)) << client_->describe(session_);
  EXPECT_EQ(events[from].kind, "turnStarted");
  // Reading the last event also shows that nothing had followed turnFinished by then.
  EXPECT_EQ(json::to_string(events.back().payload), R"({"success":true,"summary":null})");

  // Cancel in the first second of a prompt.
  from = events.size();
  send(R"({"type":"prompt","prompt":"again"})");
  // The turn must be known to run before the cancel is sent, or there might be nothing to cancel
  // yet.
  ASSERT_TRUE(client_->wait_kind(session_, "turnStarted", from));
  send(R"({"type":"cancel"})");
  ASSERT_TRUE(client_->wait_kind(session_, "turnFinished", from, 10s)) << client_->describe(session_);
  // A turn the user cancels counts as a success and leaves no error event.
  EXPECT_EQ(json::to_string(events.back().payload), R"({"success":true,"summary":null})");
  EXPECT_EQ(count_kind(events, from, "error"), 0u) << client_->describe(session_);

  // A steer during a prompt: the example answers the first prompt at once
  // when the second arrives; only the second's answer ends the turn.
  from = events.size();
  send(R"({"type":"prompt","prompt":"third"})");
  ASSERT_TRUE(client_->wait_kind(session_, "turnStarted", from));
  send(R"({"type":"steer","prompt":"and this"})");
  ASSERT_TRUE(client_->wait_kind(session_, "permission", from)) << client_->describe(session_);
  // The earlier prompts on this connection have used up request numbers, so the id comes from the
  // event that ended the wait.
  send(R"({"type":"respond","requestId":")" + text_at(events.back().payload, {"requestId"}) +
       R"(","optionId":"allow"})");
  ASSERT_TRUE(client_->wait_kind(session_, "turnFinished", from)) << client_->describe(session_);
  // Anything late would come now.
  client_->wait_kind(session_, "turnFinished", events.size(), 2s);
  EXPECT_EQ(count_kind(events, from, "steerAccepted"), 1u) << client_->describe(session_);
  // A second turnFinished would mean that the first prompt's early answer had also ended a turn.
  EXPECT_EQ(count_kind(events, from, "turnFinished"), 1u) << client_->describe(session_);
  EXPECT_EQ(count_kind(events, from, "error"), 0u) << client_->describe(session_);
  EXPECT_EQ(json::to_string(events.back().payload), R"({"success":true,"summary":null})");

  // Shows that the search does find the agent, without which the empty result after closing would
  // prove nothing.
  ASSERT_FALSE(agent_processes().empty());
  send(R"({"type":"closeSession"})");
  // Exiting takes time, so the processes are looked for every 50 ms for up to 10 s, and the check
  // after the loop decides.
  const auto deadline = e2e::Clock::now() + 10s;
  while (!agent_processes().empty() && e2e::Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(agent_processes().empty());
}

// The events of one turn of the example agent, tool items by their
// source id, kind and completion, in order.
std::vector<std::string> turn_outline(const std::vector<Event>& events, std::size_t from, std::string& text) {
  std::vector<std::string> outline;
  for (std::size_t i = from; i < events.size(); ++i) {
    const auto& e = events[i];
    // Text is joined in `text` and kept out of the outline, so the expected list does not depend
    // on how the agent splits its text. The caller passes an empty string, because this appends.
    if (e.kind == "textDelta") {
      // A payload that is no string is added as JSON and so shows up in the comparison.
      text += e.payload.is_string() ? e.payload.as_string() : json::to_string(e.payload);
      continue;
    }
    // Gives lines such as "richActivity call_1 fileRead Reading project files complete". The item
    // must carry `complete`, as the lookup is used without a test.
    if (e.kind == "richActivity")
      outline.push_back("richActivity " + text_at(e.payload, {"source_id"}) + " " + text_at(e.payload, {"kind"}) + " " +
                        text_at(e.payload, {"title"}) + (json::to_string(*e.payload.find("complete")) == "true"
                                                             ? " complete"
                                                             : ""));
    else if (e.kind == "permission")
      outline.push_back("permission " + json::to_string(e.payload));
    else
      outline.push_back(e.kind == "turnFinished" ? "turnFinished " + json::to_string(e.payload) : e.kind);
  }
  return outline;
}

TEST_F(AcpExampleAgentOverWebSocket, AKilledAgentsTurnEndsFailedBeforeItsExit) {
  start("cursor", runtime_);
  // Taken after the start, so the endings compared later belong to this turn.
  const std::size_t from = client_->events(session_).size();
  send(R"({"type":"prompt","prompt":"hello"})");
  // The example waits for the user's answer: the turn runs.
  ASSERT_TRUE(client_->wait_kind(session_, "permission", from)) << client_->describe(session_);
  expect_killed_agents_turn_ends_failed(*client_, session_, from, mark_, daemon_->pid());
}

// Runs the same prompt once with each answer. Both turns share everything up to the permission
// request and differ in the events and the text that follow it.
TEST_F(AcpExampleAgentOverWebSocket, AskModeShowsThePermissionAndTheAnswerDecides) {
  start("cursor", runtime_);
  const auto& events = client_->events(session_);
  const std::string first = "I'll help you with that. Let me start by reading some files to understand the current "
                            "situation.";
  const std::string second = " Now I understand the project structure. I need to make some changes to improve it.";
  // Written with request number 0 as a pattern; each round puts in the number it was given.
  const std::string prompt_event =
      R"(permission {"requestId":"0","title":"Modifying critical configuration file",)"
      R"("detail":"The agent wants to edit","options":[{"id":"allow","label":"Allow this change","allow":true},)"
      R"({"id":"reject","label":"Skip this change","allow":false}]})";
  struct Case {
    const char* answer;
    // The outline lines expected once the answer is sent.
    std::vector<std::string> after;
    std::string last_text;
  };
  // A rejection is no failure: the turn still ends with success, but the edit call_2 is never
  // reported complete.
  const std::vector<Case> cases = {
      {"allow",
       {"richActivity call_2 fileChange Modifying critical configuration file complete",
        R"(turnFinished {"success":true,"summary":null})"},
       " Perfect! I've successfully updated the configuration. The changes have been applied."},
      {"reject", {R"(turnFinished {"success":true,"summary":null})"},
       " I understand you prefer not to make that change. I'll skip the configuration update."},
  };
  // Both rounds use the same runtime, so the second also shows that a connection works on after a
  // first permission.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::size_t from = events.size();
    send(R"({"type":"prompt","prompt":"change the config"})");
    ASSERT_TRUE(client_->wait_kind(session_, "permission", from, 30s)) << client_->describe(session_);
    // The wait ended on the permission event and the agent sends nothing more until it is
    // answered, so the last event is the request.
    const std::string request_id = text_at(events.back().payload, {"requestId"});
    send(R"({"type":"respond","requestId":")" + request_id + R"(","optionId":")" + c.answer + R"("})");
    ASSERT_TRUE(client_->wait_kind(session_, "turnFinished", from, 30s)) << client_->describe(session_);
    std::string text;
    auto outline = turn_outline(events, from, text);
    std::vector<std::string> expected = {"turnStarted",
                                         "richActivity call_1 fileRead Reading project files",
                                         "richActivity call_1 fileRead Reading project files complete",
                                         "richActivity call_2 fileChange Modifying critical configuration file"};
    // The example numbers its requests per connection.
    auto shown = prompt_event;
    // 15 is the length of the replaced piece: 11 characters for the quoted key, 1 for the colon
    // and 3 for the quoted 0.
    shown.replace(shown.find(R"("requestId":"0")"), 15, R"("requestId":")" + request_id + "\"");
    expected.push_back(shown);
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(outline, expected) << client_->describe(session_);
    // The first two parts are said before the request and the last one after it, so this also
    // checks that no text was lost or repeated around the pause.
    EXPECT_EQ(text, first + second + c.last_text);
    // The read's output is the text the agent wrapped in its content
    // entry; the edit reports only a rawOutput object.
    auto tools = finished_tools(events, from);
    // Stops the test before the index below is used on an empty list.
    ASSERT_FALSE(tools.empty()) << client_->describe(session_);
    EXPECT_EQ(tools[0], R"(call_1 "# My Project\n\nThis is a sample project..." false null)");
  }
}

// One session runs two modes in turn. In full access the turn has to finish without a permission
// event although no answer is sent; in plan mode the same prompt has to produce one.
TEST_F(AcpExampleAgentOverWebSocket, FullAccessAnswersAloneAndPlanAsks) {
  start("cursor", runtime_, "fullAccess");
  const auto& events = client_->events(session_);
  std::size_t from = events.size();
  send(R"({"type":"prompt","prompt":"go"})");
  ASSERT_TRUE(client_->wait_kind(session_, "turnFinished", from, 30s)) << client_->describe(session_);
  EXPECT_EQ(count_kind(events, from, "permission"), 0u);
  std::string text;
  const auto outline = turn_outline(events, from, text);
  // A completed edit shows that the agent's request was granted, not merely left out of the
  // events; a rejected one would stay incomplete.
  EXPECT_NE(std::find(outline.begin(), outline.end(),
                      "richActivity call_2 fileChange Modifying critical configuration file complete"),
            outline.end())
      << client_->describe(session_);
  // The word comes from the text the agent sends after an allowed change.
  EXPECT_NE(text.find("Perfect!"), std::string::npos) << text;

  const std::string planned = e2e::new_uuid();
  // The first runtime is closed before the session gets its second one, which has an id of its
  // own.
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
  start("cursor", planned, "plan");
  from = events.size();
  ASSERT_EQ(client_->request(session_, planned, R"({"type":"prompt","prompt":"go"})"), "");
  // The request itself is what is tested, so it stays unanswered and the test ends with the turn
  // open.
  EXPECT_TRUE(client_->wait_kind(session_, "permission", from, 30s)) << client_->describe(session_);
}

// The agent is the same script the other tests start as "cursor", so the different answer comes
// from the provider name alone.
TEST_F(AcpExampleAgentOverWebSocket, FxDoesNotSteer) {
  EXPECT_EQ(json::to_string(start("fx", runtime_)), R"({"type":"started","supportsSteer":false})");
}

// The status code of an empty POST to `path` on 127.0.0.1:`port`; 0 when
// nothing answered.
int post_status(std::uint16_t port, const std::string& path) {
  // Close-on-exec keeps the socket from being inherited by programs started while it is open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port and address go into the structure in network byte order.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  // Content-Length is 2 for the body "{}". "Connection: close" asks the server to hang up after
  // its answer, which is what ends the read loop.
  const std::string request = "POST " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
  // A write that takes fewer bytes than the request counts as no answer, and the status stays 0.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    std::string response;
    char buffer[4096];
    // Stops at the end of the stream and on a read error alike; whatever arrived before is still
    // looked at.
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
      response.append(buffer, static_cast<std::size_t>(got));
    // In "HTTP/1.1 404 Not Found" the code starts at offset 9 and atoi stops at the space after
    // it. More than 12 characters means that all three digits are there.
    if (response.size() > 12) status = std::atoi(response.c_str() + 9);
  }
  ::close(fd);
  return status;
}

// `opencode acp` run as Kimi Code, against the fake model server's chat API.
class OpenCodeAcpOverWebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = find_npm_peer("opencode", "1.19.5", "node_modules/.bin/opencode");
    if (!peer.unavailable.empty()) GTEST_SKIP() << peer.unavailable;
    binary_ = peer.file;
    // Has to run before the configuration is put together, because that contains the server's
    // address.
    server_ = std::make_unique<FakeModelServer>(peer_home_.model_log());
    // A 404 means that the server lacks this route, which skips the test. Any other result, 0
    // included, goes on.
    if (post_status(server_->port(), "/v1/chat/completions") == 404)
      GTEST_SKIP() << "the fake model server has no chat completions API yet";
    fs::create_directories(peer_home_.work());
    // Handed over in an environment variable that the daemon passes down to the agent. The context
    // limit of 100000 for "m2" is the number the usage check of a later test expects.
    const std::string config =
        R"({"$schema":"https://opencode.ai/config.json","autoupdate":false,"share":"disabled",)"
        R"("model":"fake/fake-model","provider":{"fake":{"npm":"@ai-sdk/openai-compatible","name":"Fake",)"
        R"("options":{"baseURL":")" +
        server_->base_url() +
        R"(/v1","apiKey":"fake-key"},)"
        R"("models":{"fake-model":{"name":"Fake model"},"m":{"name":"M","limit":{"context":100000,"output":8192}},)"
        R"("m2":{"name":"M2","limit":{"context":100000,"output":8192}}}}},)"
        R"("permission":{"bash":"ask"}})";
    // The mark is added to the agent's own variables so that the agents can be found and killed.
    daemon_ = std::make_unique<e2e::DaemonProcess>(
        daemon_home_, e2e::DaemonOptions{.env = {"OPENCODE_CONFIG_CONTENT=" + config, "OPENCODE_DISABLE_AUTOUPDATE=1",
                                                 "OPENCODE_DISABLE_LSP_DOWNLOAD=true", mark_}});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<DaemonClient>(*ready);
  }
  void TearDown() override { expect_no_sanitizer_report(daemon_.get()); }

  // `cursor` and `model` are inserted as JSON, not as text: "null" means none, and a model name
  // has to bring its own quotes, as in "\"fake/m2\"". The assertions return from this helper
  // alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void start(const std::string& runtime, const std::string& cursor, const std::string& provider = "kimi",
             const std::string& mode = "fullAccess", const std::string& model = "null") {
    // Earlier runtimes have left their own "connected" events in this session, and the wait must
    // not stop at one of those.
    const std::size_t from = client_->events(session_).size();
    ASSERT_EQ(client_->request(session_, runtime,
                               R"({"type":"start","options":{"provider":")" + provider + R"(","binary":")" +
                                   binary_.string() + R"(","cwd":")" + peer_home_.work().string() +
                                   R"(","mode":")" + mode + R"(","model":)" + model +
                                   R"(,"interactionMode":"build","computerUseEnabled":false,)"
                                   R"("providerCursor":)" +
                                   cursor + "}}"),
              "");
    ASSERT_TRUE(client_->wait_kind(session_, "connected", from)) << client_->describe(session_);
  }
  // Runs one whole turn and expects it to succeed without a permission request, which would leave
  // the wait to time out. The text goes into JSON unescaped.
  void prompt(const std::string& runtime, const std::string& text) {
    const std::size_t from = client_->events(session_).size();
    ASSERT_EQ(client_->request(session_, runtime, R"({"type":"prompt","prompt":")" + text + R"("})"), "");
    ASSERT_TRUE(client_->wait_kind(session_, "turnFinished", from, 120s)) << client_->describe(session_);
    EXPECT_EQ(json::to_string(client_->events(session_).back().payload), R"({"success":true,"summary":null})");
  }

  fs::path binary_;
  PeerHome peer_home_;
  // Declared before the daemon and so destroyed after it: the agents' model server outlives the
  // daemon that started them.
  std::unique_ptr<FakeModelServer> server_;
  e2e::TempHome daemon_home_;
  std::unique_ptr<e2e::DaemonProcess> daemon_;
  std::unique_ptr<DaemonClient> client_;
  const std::string session_ = e2e::new_uuid();
  const std::string mark_ = "ORVO_OPENCODE_ACP_TEST=" + e2e::new_uuid();
};

// Whether a model request from the `from`th on holds every text of `texts`.
bool model_saw(const FakeModelServer& server, std::size_t from, std::initializer_list<std::string_view> texts) {
  const auto requests = server.requests();
  for (std::size_t i = from; i < requests.size(); ++i) {
    // The texts are looked for in the request's JSON form, so a searched piece may include keys
    // and quotes, as "\"model\":\"m2\"" does.
    const std::string body = json::to_string(requests[i]);
    // All texts have to be in the same request; finding them spread over several does not count.
    if (std::all_of(texts.begin(), texts.end(), [&](auto text) { return body.find(text) != std::string::npos; }))
      return true;
  }
  return false;
}

TEST_F(OpenCodeAcpOverWebSocket, APromptReachesTheModelAndANewStartResumesTheSession) {
  const std::string first = e2e::new_uuid();
  ASSERT_NO_FATAL_FAILURE(start(first, "null"));
  const auto& events = client_->events(session_);
  // A copy, since the payload is needed again after many more events have been added.
  const auto connected = events.front().payload;
  EXPECT_EQ(text_at(connected, {"provider"}), "kimi");
  ASSERT_NO_FATAL_FAILURE(prompt(first, "hello resumed world"));
  EXPECT_TRUE(model_saw(*server_, 0, {"hello resumed world"})) << "the prompt did not reach the model";

  ASSERT_EQ(client_->request(session_, first, R"({"type":"closeSession"})"), "");
  const std::string second = e2e::new_uuid();
  const std::size_t before = events.size();
  // The whole payload of the first "connected" event serves as the cursor of the new runtime.
  ASSERT_NO_FATAL_FAILURE(start(second, json::to_string(connected)));
  // The same agent session id shows that the old session was taken up and not replaced by a new
  // one.
  EXPECT_EQ(text_at(events[before].payload, {"sessionId"}), text_at(connected, {"sessionId"}));
  // Counted before the prompt, because the requests of the first turn already contain its text.
  const std::size_t requests = server_->requests().size();
  ASSERT_NO_FATAL_FAILURE(prompt(second, "and again"));
  // Finding the old and the new text in one request shows that the resumed agent sent the earlier
  // conversation along.
  EXPECT_TRUE(model_saw(*server_, requests, {"and again", "hello resumed world"}))
      << "the resumed session's model request lacks the earlier messages";
}

// As Fx: the model is chosen through the "model" option, and OpenCode's
// "bash": "ask" brings a permission request in ask mode only. The command's
// output is what it printed; a rejected command fails with OpenCode's text
// as its detail.
TEST_F(OpenCodeAcpOverWebSocket, FxModelOptionUsageCommandsAndPermissions) {
  const auto& events = client_->events(session_);
  struct Case {
    const char* mode;
    const char* answer;  // none: no permission is asked
    std::string tool;
  };
  // OpenCode's sentence is expected twice in a rejected case, as the output and as the detail, on
  // either side of the failed flag.
  const std::string rejected = R"("The user rejected permission to use this specific tool call.")";
  const std::vector<Case> cases = {
      {"ask", "once", R"("fake-tool-ran" false null)"},
      {"ask", "reject", rejected + " true " + rejected},
      {"auto", nullptr, R"("fake-tool-ran" false null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + (c.answer ? c.answer : "-"));
    // From the table, ask with "reject" asks and does not run the command, while auto with no
    // answer does not ask and does run it.
    const bool asks = c.answer != nullptr;
    const bool runs = !asks || std::string_view(c.answer) != "reject";
    const std::string runtime = e2e::new_uuid();
    // Two positions are kept: this one includes the events of the start, while `from` further down
    // covers the prompt alone.
    const std::size_t start_at = events.size();
    ASSERT_NO_FATAL_FAILURE(start(runtime, "null", "fx", c.mode, R"("fake/m2")"));
    // The file left by an earlier case would make the rejected command look as if it had run.
    // Removing a file that is not there is no error.
    std::filesystem::remove(peer_home_.work() / "tool-marker.txt");
    const std::size_t requests = server_->requests().size();
    const std::size_t from = events.size();
    // OpenCode offers its commands as the session opens.
    ASSERT_TRUE(client_->wait_kind(session_, "availableCommands", start_at, 30s)) << client_->describe(session_);
    ASSERT_EQ(client_->request(session_, runtime, R"({"type":"prompt","prompt":"USE_TOOL now"})"), "");
    if (asks) {
      ASSERT_TRUE(client_->wait_kind(session_, "permission", from, 120s)) << client_->describe(session_);
      const auto& prompt = events.back().payload;
      // Options are compared by what they allow, in order: two that permit and one that refuses.
      std::vector<bool> allows;
      for (const auto& option : prompt.find("options")->as_array()) allows.push_back(option.find("allow")->as_bool());
      EXPECT_EQ(allows, (std::vector<bool>{true, true, false})) << json::to_string(prompt);
      ASSERT_EQ(client_->request(session_, runtime,
                                 R"({"type":"respond","requestId":")" + text_at(prompt, {"requestId"}) +
                                     R"(","optionId":")" + c.answer + R"("})"),
                "");
    }
    ASSERT_TRUE(client_->wait_kind(session_, "turnFinished", from, 120s)) << client_->describe(session_);
    EXPECT_EQ(json::to_string(events.back().payload), R"({"success":true,"summary":null})");
    // In auto mode not even a request that was answered at once may appear.
    EXPECT_EQ(count_kind(events, from, "permission"), asks ? 1u : 0u) << client_->describe(session_);
    EXPECT_EQ(count_kind(events, start_at, "error"), 0u) << client_->describe(session_);
    // Checks the command's effect on the disk, apart from what the agent reports about it.
    EXPECT_EQ(std::filesystem::exists(peer_home_.work() / "tool-marker.txt"), runs) << client_->describe(session_);
    const auto tools = finished_tools(events, from);
    ASSERT_EQ(tools.size(), 1u) << client_->describe(session_);
    // The source id before the first space is OpenCode's own choice and is cut off, leaving
    // output, failed flag and detail to compare.
    EXPECT_EQ(tools[0].substr(tools[0].find(' ') + 1), c.tool) << client_->describe(session_);
    // Usage may be reported several times in a turn, so it is enough that one event matches
    // exactly. The window of 100000 is the limit configured for "m2".
    bool usage = false;
    for (std::size_t i = from; i < events.size(); ++i)
      usage = usage || (events[i].kind == "usageUpdated" &&
                        json::to_string(events[i].payload) == R"({"contextTokens":12,"contextWindow":100000})");
    EXPECT_TRUE(usage) << client_->describe(session_);
    EXPECT_TRUE(model_saw(*server_, requests, {R"("model":"m2")"})) << "the model option did not reach the model";
    // Closed here so that the next case starts its own runtime in a session without a running
    // agent.
    ASSERT_EQ(client_->request(session_, runtime, R"({"type":"closeSession"})"), "");
  }
}

TEST_F(OpenCodeAcpOverWebSocket, AKilledAgentsTurnEndsFailedBeforeItsExit) {
  const std::string runtime = e2e::new_uuid();
  ASSERT_NO_FATAL_FAILURE(start(runtime, "null"));
  const std::size_t from = client_->events(session_).size();
  // Ten seconds of words: the agent is killed while they stream.
  ASSERT_EQ(client_->request(session_, runtime, R"({"type":"prompt","prompt":"SLOW please"})"), "");
  // The first piece of text shows that the model's answer is on its way, so the kill lands in the
  // middle of a turn. The long limit leaves time for OpenCode to start its request.
  ASSERT_TRUE(client_->wait_kind(session_, "textDelta", from, 120s)) << client_->describe(session_);
  expect_killed_agents_turn_ends_failed(*client_, session_, from, mark_, daemon_->pid());
}

}  // namespace
}  // namespace orvo::acceptance
