// The real OpenCode, pinned by version, against the fake model server: the
// daemon's pooled server is locked, a launch configures its session, and
// the daemon forks a conversation that OpenCode itself recorded, and forks
// and rewinds a task whose runtime holds the pooled server.

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "providers/common/local_http.hpp"
#include "providers/opencode/launch.hpp"
#include "providers/opencode/pool.hpp"
#include "tests/acceptance/support/claude_peer.hpp"
#include "tests/acceptance/support/daemon_client.hpp"
#include "tests/e2e/support/json_message.hpp"
#include "tests/e2e/support/task_records.hpp"
#include "tests/e2e/support/test_values.hpp"
#include "tests/e2e/support/ws_client.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/git_repo.hpp"

namespace orvo::acceptance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace oc = providers::opencode;

// This string builds the label, the folder name `opencode-1.19.5` and the version line that
// find_peer is given, so one edit moves all three. Some expectations below rest on how this
// release behaves, such as the two idles after a cancel, and need checking again when it changes.
constexpr std::string_view kOpenCodeVersion = "1.19.5";

// Looked up once, before any test points HOME and the XDG folders elsewhere.
const InstalledPeer& find_opencode_peer() {
  // The lambda runs on the first call alone, and later tests get the same result, an unavailable
  // peer included. That first call comes from SetUp ahead of its setenv loop.
  static const InstalledPeer peer = [] {
    const std::string version(kOpenCodeVersion);
    return find_peer({.name = "OpenCode " + version,
                      .override_variable = "ORVO_OPENCODE_BINARY",
                      .folder = "opencode-" + version,
                      .command = "opencode",
                      .version_line = version,
                      .version_env = {}});
  }();
  return peer;
}

// The processes whose working folder is `dir`.
std::vector<pid_t> processes_in(const fs::path& dir) {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const auto name = entry.path().filename().string();
    // Only names made of digits are processes: `1234` stays, `self` and `meminfo` drop out. It
    // also means stoi below is handed nothing but digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    // A process may exit during the scan, or its link may be unreadable. read_symlink then gives
    // an empty path, which does not match. The match is on the exact path: a process in a
    // subfolder of `dir` is not counted, and `dir` must be spelled as the kernel resolves it,
    // without symlinks.
    if (fs::read_symlink(entry.path() / "cwd", error) == dir) found.push_back(std::stoi(name));
  }
  return found;
}

// Polls `done` every 20 ms and returns as soon as it holds. The check after the loop catches a
// condition that came true during the last sleep, and makes a limit of zero mean exactly one
// check.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (auto deadline = e2e::Clock::now() + limit; e2e::Clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Gives each test a temporary home, a fake model server and an environment that leads OpenCode to
// both. Servers that the test process starts inherit that environment; the daemon tests pass it on
// through env_. Everything OpenCode runs has work() as its folder, which is how leftover processes
// are found.
class OpenCodePeer : public ::testing::Test {
 protected:
  // The order matters: the peer is looked up under the original environment, and the fake server
  // must be listening before env_ is built, because its port goes into OPENCODE_CONFIG_CONTENT. A
  // skip returns before anything else is set up, so server_ stays null and saved_ empty.
  void SetUp() override {
    peer_ = find_opencode_peer();
    if (!peer_.unavailable.empty()) GTEST_SKIP() << peer_.unavailable;
    fs::create_directories(work());
    server_ = std::make_unique<FakeModelServer>(home_.root() / "model-requests.jsonl");
    // The daemon's harness uses HOME, XDG_DATA_HOME and XDG_CONFIG_HOME of
    // its own home: the test's own servers use the same, so that both see
    // the same OpenCode sessions.
    env_ = {
        {"HOME", home_.home().string()},
        {"XDG_DATA_HOME", home_.data().string()},
        {"XDG_CONFIG_HOME", home_.config().string()},
        {"XDG_CACHE_HOME", (home_.root() / "cache").string()},
        {"XDG_STATE_HOME", (home_.root() / "state").string()},
        {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
        {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
        {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
        {"OPENCODE_CONFIG_CONTENT",
         R"({"provider":{"fake":{"npm":"@ai-sdk/openai-compatible","options":{"baseURL":"http://127.0.0.1:)" +
             std::to_string(server_->port()) +
             R"(/v1","apiKey":"x"},"models":{"m":{"tool_call":true,"limit":{"context":100000,"output":4096}}}}},"model":"fake/m"})"},
    };
    // The old value is copied before setenv replaces it, as the pointer from getenv need not
    // survive that call. A variable that was not set is kept as nullopt, which is different from
    // one set to an empty text.
    for (const auto& [name, value] : env_) {
      if (const char* old = std::getenv(name.c_str())) saved_.emplace_back(name, old);
      else saved_.emplace_back(name, std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

  // Runs after a skipped SetUp too; saved_ is then empty and the loop does nothing. The
  // environment is restored before the process check, so a failure there does not leak this test's
  // HOME into the next test.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    if (!peer_.unavailable.empty()) return;
    // No server of this test outlives it.
    EXPECT_TRUE(eventually([&] { return processes_in(work()).empty(); }, 10s))
        << processes_in(work()).size() << " processes left in " << work();
  }

  // The one folder shared by the test's own servers, the launch options and the daemon's commands.
  // processes_in and servers_in recognise OpenCode by it, so a server started elsewhere would
  // escape the checks.
  fs::path work() const { return home_.root() / "work"; }

  // Mode `ask` is what the first test later reads back from OpenCode as its two permission rules,
  // for bash and for edit.
  providers::DriverStartOptions options() const {
    providers::DriverStartOptions o;
    o.binary = peer_.binary;
    o.cwd = work();
    o.mode = protocol::RuntimeMode::ask;
    return o;
  }

  InstalledPeer peer_;
  e2e::TempHome home_;
  // Declared after home_, so it is destroyed first: its request log lies inside that home.
  std::unique_ptr<FakeModelServer> server_;
  std::vector<std::pair<std::string, std::string>> env_;
  // The values to put back in TearDown, in the order they were replaced; nullopt means the
  // variable was not set and is removed again.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Drives the pool and the launch directly, without a daemon. One session serves three checks: the
// port refuses a plain request, the session carries the agent and permissions of the launch
// options, and the server process ends once the session lets go of it. The pool is declared first
// because the context holds a pointer to it.
TEST_F(OpenCodePeer, APooledServerIsLockedAndTheLaunchConfiguresItsSession) {
  oc::OpenCodeServerPool pool;
  auto [sender, receiver] = channel<protocol::RuntimeEvent>();
  oc::OpenCodeLaunchContext context;
  context.pool = &pool;
  context.limit_timings.give_up_after = 0ms;
  auto session = oc::open_opencode_session(options(), sender, context);
  ASSERT_TRUE(session) << session.error().diagnostic();
  EXPECT_TRUE(session->session_id.starts_with("ses")) << session->session_id;

  // A bare request to the server's port, with none of the credentials that the server object adds
  // to its own requests. The 401 therefore comes from the lock, and the request through
  // session->server below shows that the same server does answer its holder.
  auto refused = providers::send_local_http_request(providers::LocalHttpRequest{
      .port = session->server->port(), .method = "GET", .path = "/global/health", .time_limit = 10s});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("OpenCode session request failed with HTTP 401")) <<
      refused.error().message();

  // The comparison is on serialized JSON, so the order of the rules and of their keys counts as
  // well as their values. The two `ask` rules follow from RuntimeMode::ask in options().
  auto shown = session->server->request("GET", "/session/" + session->session_id, nullptr, 10s);
  ASSERT_TRUE(shown) << shown.error().diagnostic();
  EXPECT_EQ(json::to_string(*shown->find("agent")), R"("build")");
  EXPECT_EQ(json::to_string(*shown->find("permission")),
            R"([{"permission":"bash","pattern":"*","action":"ask"},{"permission":"edit","pattern":"*","action":"ask"}])");

  // The pid is read before reset(), since the server cannot be reached through the session
  // afterwards. The pool itself is still alive at that point, so the process has to end because
  // its last holder left, not because the pool was destroyed.
  const pid_t pid = session->server->pid();
  const auto released = e2e::Clock::now();
  session->server.reset();
  // Signal 0 delivers nothing and only asks whether the pid exists. A child that has exited but
  // was not waited for still exists in that sense, so this also requires the process to be reaped.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 5s));
  EXPECT_LE(e2e::Clock::now() - released, 5s);
}

// A request over the daemon's WebSocket; the whole response.
json::Value request(e2e::WsClient& ws, std::string_view command) {
  // The fresh requestId is how the response is told from everything else on the socket. The
  // session and runtime ids are new on each call too, so the command belongs to no running task.
  // `command` is pasted in as it is and must be valid JSON.
  const std::string id = e2e::new_uuid();
  ws.send_text(R"({"type":"request","requestId":")" + id + R"(","sessionId":")" + e2e::new_uuid() +
               R"(","runtimeId":")" + e2e::new_uuid() + R"(","command":)" + std::string(command) + "}");
  for (auto deadline = e2e::Clock::now() + 180s; e2e::Clock::now() < deadline;) {
    // Reads in slices of 5 s so that the overall limit of 180 s is looked at even when nothing
    // arrives. Frames that are not text, texts that do not parse, events and responses to other
    // requests are dropped.
    auto received = ws.read(5s);
    if (received.kind != e2e::Received::Kind::text) continue;
    auto message = json::parse(received.data);
    if (!message) continue;
    const auto* type = message->find("type");
    const auto* request_id = message->find("requestId");
    if (type && type->is_string() && type->as_string() == "response" && request_id && request_id->is_string() &&
        request_id->as_string() == id)
      return std::move(*message);
  }
  // After the limit the caller gets a plain JSON string instead of an object. The callers search
  // the serialized text, so their expectation fails and prints it.
  return json::Value("no response");
}

// The path is: record two turns with a server of the test's own, let that server go, have a daemon
// fork the conversation, then read the copy with a new server. This works because both sides use
// the same data folder, so a session recorded by one is found by the other.
TEST_F(OpenCodePeer, TheDaemonForksAConversationAtANativeTurn) {
  // The conversation, recorded by a server of the test's own.
  std::string source;
  {
    auto own = oc::start_opencode_server(peer_.binary, work(), {});
    ASSERT_TRUE(own) << own.error().diagnostic();
    json::Value empty{json::Object{}};
    auto created = (*own)->request("POST", "/session", &empty, 10s);
    ASSERT_TRUE(created) << created.error().diagnostic();
    source = created->find("id")->as_string();
    // Each request must return before the next prompt is posted, which gives the session two turns
    // in a known order. The turn counts asked for below, 3 and 1, are chosen around that number.
    for (const char* text : {"first prompt", "second prompt"}) {
      auto body = json::parse(R"({"parts":[{"type":"text","text":")" + std::string(text) + R"("}]})");
      auto answered = (*own)->request("POST", "/session/" + source + "/message", &*body, 120s);
      ASSERT_TRUE(answered) << answered.error().diagnostic();
    }
  }

  // DaemonProcess gets home_ and sets these three variables from it. The others, among them the
  // provider configuration with the fake server's port, are handed over as NAME=value.
  std::vector<std::string> daemon_env;
  for (const auto& [name, value] : env_) {
    if (name != "HOME" && name != "XDG_DATA_HOME" && name != "XDG_CONFIG_HOME") daemon_env.push_back(name + "=" + value);
  }
  e2e::DaemonProcess daemon(home_, e2e::DaemonOptions{.env = daemon_env});
  auto ready = daemon.wait_ready();
  ASSERT_TRUE(ready) << daemon.err().text();
  auto ws = e2e::WsClient::connect(*ready);
  ASSERT_TRUE(ws && ws->hello().is_text(e2e::kDaemonHello));

  // Builds the command for the recorded session with a chosen number of turns. The paths are
  // pasted without escaping, so they must hold no quote or backslash. The keys `session_id` and
  // `turn_count` are written with underscores here, unlike `requestId` in the envelope.
  auto fork_command = [&](int turns) {
    return R"({"type":"forkProviderSession","request":{"provider":"openCode","binary":")" + peer_.binary.string() +
           R"(","cwd":")" + work().string() + R"(","session_id":")" + source + R"(","turn_count":)" +
           std::to_string(turns) + "}}";
  };
  // One turn more than was recorded: the daemon must refuse and name both numbers, 2 present and 3
  // needed.
  const auto too_many = json::to_string(request(*ws, fork_command(3)));
  EXPECT_NE(too_many.find("OpenCode has only 2 native turns, but Orvo needs 3"), std::string::npos) << too_many;

  const auto forked = request(*ws, fork_command(1));
  const auto forked_text = json::to_string(forked);
  // The new id is cut out of the serialized response: it starts right after this marker and runs
  // to the next quote. From `"provider":"openCode","sessionId":"ses_ab"` the result is `ses_ab`.
  // The marker depends on these two keys standing next to each other in this order.
  const auto at = forked_text.find(R"("provider":"openCode","sessionId":")");
  ASSERT_NE(at, std::string::npos) << forked_text;
  const auto id_start = at + std::string_view(R"("provider":"openCode","sessionId":")").size();
  const auto copy = forked_text.substr(id_start, forked_text.find('"', id_start) - id_start);
  EXPECT_NE(copy, source);

  auto own = oc::start_opencode_server(peer_.binary, work(), {});
  ASSERT_TRUE(own) << own.error().diagnostic();
  auto messages = (*own)->request("GET", "/session/" + copy + "/message", nullptr, 10s);
  ASSERT_TRUE(messages) << messages.error().diagnostic();
  ASSERT_TRUE(messages->is_array());
  // Each message becomes one line of role and text, such as `user: first prompt`; parts of other
  // types are left out. A fork at turn 1 of 2 must leave one question and its answer, so exactly
  // two lines, with nothing of the second prompt.
  std::vector<std::string> seen;
  for (const auto& message : messages->as_array()) {
    std::string line = message.find("info")->find("role")->as_string() + ":";
    for (const auto& part : message.find("parts")->as_array()) {
      if (const auto* text = part.find("text"); text && part.find("type")->as_string() == "text")
        line += " " + text->as_string();
    }
    seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"user: first prompt", "assistant: Echo: first prompt"}));
  // A sanitizer build prints its reports to stderr under names such as AddressSanitizer, so this
  // one word catches them even when the daemon kept running and answered correctly.
  EXPECT_EQ(daemon.err().text().find("Sanitizer"), std::string::npos) << daemon.err().text();
}

}  // namespace
}  // namespace orvo::acceptance

namespace orvo::acceptance {
namespace {

// A task run by the real daemon over WebSocket, as the desktop runs one.
class OpenCodeOverWebSocket : public OpenCodePeer {
 protected:
  // GTEST_SKIP in the base leaves only the base's SetUp. Without the IsSkipped check this one
  // would go on and start a daemon with no fake server and no OpenCode behind it.
  void SetUp() override {
    OpenCodePeer::SetUp();
    if (IsSkipped()) return;
    std::vector<std::string> daemon_env;
    for (const auto& [name, value] : env_) {
      if (name != "HOME" && name != "XDG_DATA_HOME" && name != "XDG_CONFIG_HOME")
        daemon_env.push_back(name + "=" + value);
    }
    daemon_ = std::make_unique<e2e::DaemonProcess>(home_, e2e::DaemonOptions{.env = daemon_env});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<DaemonClient>(*ready);
  }
  // daemon_ is null after a skip. The daemon is still running while the base looks for leftover
  // processes, so it must have released its OpenCode servers by itself: tests end with
  // closeSession, or with a rewind that ends the runtime.
  void TearDown() override {
    if (daemon_) {
      const std::string err = daemon_->err().text();
      EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    }
    OpenCodePeer::TearDown();
  }

  // The model `fake/m` is the one defined in OPENCODE_CONFIG_CONTENT. A null providerCursor starts
  // a new conversation instead of resuming one, and mode `ask` is what makes the bash tool wait
  // for a permission.
  std::string start_command() const {
    return R"({"type":"start","options":{"provider":"openCode","binary":")" + peer_.binary.string() + R"(","cwd":")" +
           work().string() +
           R"(","mode":"ask","interactionMode":"build","model":"fake/m","computerUseEnabled":false,"providerCursor":null}})";
  }
  // The text is pasted into JSON unescaped, so it must hold no quotes. A failed ASSERT leaves only
  // this helper; the test itself goes on to its next line.
  void prompt(const std::string& text) {
    ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"prompt","prompt":")" + text + R"("})"), "");
  }
  // The events from the `from`th to the end of the next turn.
  std::vector<Event> turn(std::size_t from) {
    // `from` has to be taken before the prompt is sent, or early events of the turn are lost. With
    // 12 events and `from` 9 the result is the last 3. After a timeout there may be none past
    // `from`; min() keeps the range valid and the result is then empty, so callers that go on to
    // use back() can check for that first.
    EXPECT_TRUE(client_->wait_kind(session_, "turnFinished", from, 120s)) << client_->describe(session_);
    const auto& all = client_->events(session_);
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  // The work folder as a git repository with one commit. OpenCode then
  // records its snapshot between the two idles that end a cancelled or
  // failed turn: a few hundred milliseconds in which the next prompt comes.
  void commit_a_file() {
    test_support::isolate_git();
    test_support::git_ok(work(), {"init", "-q", "-b", "main"});
    test_support::write_text(work() / "README.md", "hello\n");
    test_support::git_ok(work(), {"add", "-A"});
    test_support::git_ok(work(), {"commit", "-q", "-m", "initial"});
  }
  static std::size_t count(const std::vector<Event>& events, std::string_view kind) {
    return std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; });
  }

  // Members are destroyed in reverse order, derived class first: the client goes before the
  // daemon, and the daemon before the fake model server and the home in the base.
  std::unique_ptr<e2e::DaemonProcess> daemon_;
  std::unique_ptr<DaemonClient> client_;
  // One pair of ids for the whole test, new for each test because each gets its own fixture
  // object. This is the daemon's id of the task; the `ses_` id in the connected event is
  // OpenCode's.
  const std::string session_ = e2e::new_uuid();
  const std::string runtime_ = e2e::new_uuid();
};

// Four turns on one runtime: a plain prompt, a tool call allowed, one denied, and a cancel. `from`
// is moved to the end of the event list before each prompt, so every count and text covers that
// turn alone.
TEST_F(OpenCodeOverWebSocket, PromptsToolsPermissionsAndCancelRunOnTheRealServer) {
  ASSERT_EQ(client_->request(session_, runtime_, start_command()), "");
  ASSERT_TRUE(client_->wait_kind(session_, "connected")) << client_->describe(session_);
  const auto& connected = client_->events(session_).front();
  EXPECT_EQ(connected.sequence, 1u);
  EXPECT_EQ(connected.kind, "connected");
  EXPECT_TRUE(text_at(connected.payload, {"sessionId"}).starts_with("ses_")) << json::to_string(connected.payload);
  EXPECT_EQ(text_at(connected.payload, {"provider"}), "openCode");

  // A plain prompt.
  std::size_t from = client_->events(session_).size();
  // Words in the prompt choose what the fake model does: `Say hello` gets a fixed sentence,
  // `USE_TOOL` a bash call, `SLOW` a stream that can be cancelled, and `ERR400` a failed request.
  prompt("Say hello");
  auto events = turn(from);
  EXPECT_EQ(count(events, "turnStarted"), 1u);
  EXPECT_EQ(joined_text(events), "Hello from the fake model.");
  EXPECT_EQ(json::to_string(events.back().payload), R"({"success":true,"summary":null})");
  EXPECT_EQ(count(events, "error"), 0u) << client_->describe(session_);

  // A tool call, allowed once.
  from = client_->events(session_).size();
  prompt("USE_TOOL please");
  ASSERT_TRUE(client_->wait_kind(session_, "permission", from, 120s)) << client_->describe(session_);
  // Searches from the start of the turn rather than taking the first permission of the session. It
  // returns a copy of the payload, which stays valid as more events arrive.
  const auto permission = [&] {
    for (std::size_t i = from; i < client_->events(session_).size(); ++i)
      if (client_->events(session_)[i].kind == "permission") return client_->events(session_)[i].payload;
    return json::Value();
  }();
  const std::string request_id = text_at(permission, {"requestId"});
  EXPECT_TRUE(request_id.starts_with("per_")) << request_id;
  auto shown = permission;
  // The rest of the id differs on each run. Once its prefix is checked it is cut to `per_` in a
  // copy, so the whole payload can be compared as text; request_id keeps the real value for the
  // answer.
  shown.find("requestId")->as_string() = "per_";
  EXPECT_EQ(json::to_string(shown),
            R"({"requestId":"per_","title":"printf 'fake-tool-ran\\n' > tool-marker.txt, echo fake-tool-ran",)"
            R"("detail":"The agent is asking for the bash permission","options":[{"id":"once","label":"Allow once","allow":true},)"
            R"({"id":"always","label":"Always allow","allow":true},{"id":"reject","label":"Deny","allow":false}]})");
  ASSERT_EQ(client_->request(session_, runtime_,
                             R"({"type":"respond","requestId":")" + request_id + R"(","optionId":"once"})"),
            "");
  // `from` still points before the prompt, so this holds the whole turn: what came before the
  // permission, the command, and the text after it.
  events = turn(from);
  EXPECT_TRUE(fs::exists(work() / "tool-marker.txt"));
  EXPECT_NE(joined_text(events).find("The tool said: fake-tool-ran (saw tool result)"), std::string::npos)
      << client_->describe(session_);
  // One command reports several times under a single source_id, first as not complete and finally
  // as complete. The number of reports between is left open; two different ids would show the
  // desktop two commands for one call.
  std::vector<std::string> bash_states;
  std::set<std::string> sources;
  for (const auto& e : events) {
    if (e.kind != "richActivity" || text_at(e.payload, {"kind"}) != "command") continue;
    sources.insert(text_at(e.payload, {"source_id"}));
    bash_states.push_back(json::to_string(*e.payload.find("complete")));
  }
  EXPECT_EQ(sources.size(), 1u);
  ASSERT_FALSE(bash_states.empty());
  EXPECT_EQ(bash_states.front(), "false");
  EXPECT_EQ(bash_states.back(), "true");
  // Closes the circle on the model's side: a single request must carry both the command's output
  // and a message with role `tool`, so OpenCode really sent the result back.
  const auto requests = server_->requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const json::Value& r) {
    return json::to_string(r).find("fake-tool-ran") != std::string::npos &&
           json::to_string(r).find(R"("role":"tool")") != std::string::npos;
  }));

  // The same, denied: the command does not run again.
  fs::remove(work() / "tool-marker.txt");
  from = client_->events(session_).size();
  prompt("USE_TOOL again");
  ASSERT_TRUE(client_->wait_kind(session_, "permission", from, 120s)) << client_->describe(session_);
  const auto second_id = text_at(client_->events(session_).back().payload, {"requestId"});
  ASSERT_EQ(client_->request(session_, runtime_,
                             R"({"type":"respond","requestId":")" + second_id + R"(","optionId":"reject"})"),
            "");
  events = turn(from);
  EXPECT_FALSE(fs::exists(work() / "tool-marker.txt"));

  // A cancel is no error.
  from = client_->events(session_).size();
  prompt("SLOW please");
  // Waiting for the first text makes sure that the cancel meets a turn that is already streaming,
  // not one that has yet to reach the model.
  ASSERT_TRUE(client_->wait_kind(session_, "textDelta", from, 120s)) << client_->describe(session_);
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"cancel"})"), "");
  events = turn(from);
  EXPECT_EQ(json::to_string(events.back().payload), R"({"success":true,"summary":null})");
  EXPECT_EQ(count(events, "error"), 0u) << client_->describe(session_);

  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
  EXPECT_TRUE(eventually([&] { return processes_in(work()).empty(); }, 10s));
}

// After a cancel OpenCode 1.19.5 sends session.idle twice. A prompt sent
// the moment the cancelled turn ends, as the desktop sends a queued one, is
// read by OpenCode after the second: that idle must not end its turn.
TEST_F(OpenCodeOverWebSocket, APromptSentAsACancelledTurnEndsGetsItsOwnTurn) {
  // The folder must be a repository before OpenCode starts in it, because the snapshot it takes
  // there opens the gap between the two idles that this test aims at.
  commit_a_file();
  ASSERT_EQ(client_->request(session_, runtime_, start_command()), "");
  ASSERT_TRUE(client_->wait_kind(session_, "connected")) << client_->describe(session_);
  // The outcome depends on timing, so the same runtime goes through it three times. SCOPED_TRACE
  // adds the round to a failure's message.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::size_t from = client_->events(session_).size();
    prompt("SLOW please");
    ASSERT_TRUE(client_->wait_kind(session_, "textDelta", from, 120s)) << client_->describe(session_);
    ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"cancel"})"), "");
    ASSERT_TRUE(client_->wait_kind(session_, "turnFinished", from, 120s)) << client_->describe(session_);
    // No wait for anything: the next prompt goes out at once.
    from = client_->events(session_).size();
    // Uses send, not request, so that no round trip to the daemon delays the prompt. `from` was
    // taken after the cancelled turn finished, which keeps that turn's events out of the counts
    // below. A late idle taken for this turn's end would show as an early turnFinished without the
    // full text.
    client_->send(session_, runtime_, R"({"type":"prompt","prompt":"Say hello"})");
    const auto events = turn(from);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(count(events, "turnStarted"), 1u) << client_->describe(session_);
    EXPECT_EQ(count(events, "turnFinished"), 1u) << client_->describe(session_);
    EXPECT_EQ(joined_text(events), "Hello from the fake model.") << client_->describe(session_);
    EXPECT_EQ(json::to_string(events.back().payload), R"({"success":true,"summary":null})");
  }
  // Nothing streams outside a turn afterwards.
  const std::size_t after = client_->events(session_).size();
  // Expects the wait to run out: 3 s without any further text.
  EXPECT_FALSE(client_->wait_kind(session_, "textDelta", after, 3s)) << client_->describe(session_);
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
}

// A turn whose model request failed ends failed, with OpenCode's error.
TEST_F(OpenCodeOverWebSocket, AFailedModelRequestEndsItsTurnFailed) {
  commit_a_file();
  ASSERT_EQ(client_->request(session_, runtime_, start_command()), "");
  ASSERT_TRUE(client_->wait_kind(session_, "connected")) << client_->describe(session_);
  std::size_t from = client_->events(session_).size();
  prompt("ERR400 please");
  auto events = turn(from);
  ASSERT_FALSE(events.empty());
  // The fake model's own message, which must arrive unchanged in the summary of the turn's end.
  const std::string error = "The fake model was told to fail (ERR400).";
  EXPECT_EQ(json::to_string(events.back().payload),
            R"({"success":false,"summary":")" + error + R"("})") << client_->describe(session_);
  ASSERT_EQ(count(events, "error"), 1u) << client_->describe(session_);
  // The next prompt, sent at once, gets a turn of its own that ends with
  // its own outcome, not with the failed turn's second idle. OpenCode sends
  // the failed prompt to the model again beside it, so the fake model fails
  // this one too.
  from = client_->events(session_).size();
  client_->send(session_, runtime_, R"({"type":"prompt","prompt":"Say hello"})");
  // Both turns fail with the same text, so the summary alone cannot tell them apart. What shows a
  // turn of its own is the count of one start and one error among the events after the new `from`.
  events = turn(from);
  EXPECT_EQ(count(events, "turnStarted"), 1u) << client_->describe(session_);
  EXPECT_EQ(count(events, "error"), 1u) << client_->describe(session_);
  EXPECT_EQ(json::to_string(events.back().payload), R"({"success":false,"summary":")" + error + R"("})")
      << client_->describe(session_);
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
}

// Two windows answer one permission prompt: the second answer is ignored,
// with no error, and so is a third once the turn is over.
TEST_F(OpenCodeOverWebSocket, ASecondAnswerToOnePermissionShowsNoError) {
  ASSERT_EQ(client_->request(session_, runtime_, start_command()), "");
  ASSERT_TRUE(client_->wait_kind(session_, "connected")) << client_->describe(session_);
  const std::size_t from = client_->events(session_).size();
  prompt("USE_TOOL please");
  ASSERT_TRUE(client_->wait_kind(session_, "permission", from, 120s)) << client_->describe(session_);
  std::string request_id;
  for (std::size_t i = from; i < client_->events(session_).size(); ++i)
    if (client_->events(session_)[i].kind == "permission")
      request_id = text_at(client_->events(session_)[i].payload, {"requestId"});
  const std::string answer = R"({"type":"respond","requestId":")" + request_id + R"(","optionId":"once"})";
  ASSERT_EQ(client_->request(session_, runtime_, answer), "");
  // The same answer again, right after the first was accepted. The third one below is sent after
  // turn() has seen the turn end, so it names a permission that no longer waits.
  ASSERT_EQ(client_->request(session_, runtime_, answer), "");
  const auto events = turn(from);
  EXPECT_TRUE(fs::exists(work() / "tool-marker.txt"));
  ASSERT_EQ(client_->request(session_, runtime_, answer), "");
  const std::size_t after = client_->events(session_).size();
  // An error could arrive as an event after the request was accepted, so the test listens for 3 s
  // more before it trusts that there is none.
  EXPECT_FALSE(client_->wait_kind(session_, "error", after, 3s)) << client_->describe(session_);
  EXPECT_EQ(count(events, "error"), 0u) << client_->describe(session_);
  EXPECT_EQ(json::to_string(events.back().payload), R"({"success":true,"summary":null})");
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
}

// The `opencode serve` processes working in `dir`; git, which the daemon
// runs there too, is left out.
std::vector<pid_t> servers_in(const fs::path& dir) {
  auto found = processes_in(dir);
  // The arguments in cmdline are separated by zero bytes, not spaces, so the two words are looked
  // for one by one; a search for `opencode serve` would not match.
  std::erase_if(found, [](pid_t pid) {
    const std::string line = test_support::read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
    return line.find("opencode") == std::string::npos || line.find("serve") == std::string::npos;
  });
  return found;
}

// Every OpenCode server in a folder from now until `stop`: what ran at any
// time between, not only at the ends.
class ServerWatch {
 public:
  // The thread starts at once and scans until stop is requested, sleeping 10 ms between scans.
  // Construct it before sending the command that is to be watched.
  explicit ServerWatch(fs::path dir)
      : thread_([this, dir = std::move(dir)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            for (pid_t pid : servers_in(dir)) add(pid);
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  // The thread is joined before the set is copied, so nothing is added afterwards. Call it once:
  // joining a second time would throw. If it is never called, the jthread's destructor stops and
  // joins the thread.
  std::set<pid_t> stop() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void add(pid_t pid) {
    std::lock_guard lock(mutex_);
    seen_.insert(pid);
  }
  std::mutex mutex_;
  std::set<pid_t> seen_;
  // Has to stay the last member: the thread uses mutex_ and seen_ from its first scan, so they
  // must exist before it starts and outlive it at destruction.
  std::jthread thread_;
};

// The user texts of an OpenCode session, as a server of the test's own
// reads them.
std::vector<std::string> user_prompts(oc::OpenCodeServer& server, const std::string& session) {
  // A failed request is recorded as a test failure and gives an empty list, so the caller's
  // comparison runs without touching a response that is not there.
  auto messages = server.request("GET", "/session/" + session + "/message", nullptr, 10s);
  EXPECT_TRUE(messages && messages->is_array()) << (messages ? json::to_string(*messages) : messages.error().diagnostic());
  std::vector<std::string> prompts;
  if (!messages || !messages->is_array()) return prompts;
  for (const auto& message : messages->as_array()) {
    if (text_at(message, {"info", "role"}) != "user") continue;
    for (const auto& part : message.find("parts")->as_array())
      if (text_at(part, {"type"}) == "text") prompts.push_back(text_at(part, {"text"}));
  }
  return prompts;
}

// The idle task's fork and rewind reach OpenCode through the server its
// runtime holds: no second server starts, and the copies hold the first
// turn alone.
TEST_F(OpenCodeOverWebSocket, AnIdleTaskForksAndRewindsOnItsRuntimesServer) {
  namespace cmd = protocol::command;
  test_support::init_git_repo_at(work());
  // The daemon finds OpenCode as the runtime did: the pool's key is the
  // program and the folder.
  protocol::DaemonSettings settings;
  // The same path as in start_command(). With another one the key would differ, a second server
  // would start, and the watches below would see its pid.
  settings.provider_binary_overrides[protocol::ProviderKind::open_code] = peer_.binary.string();
  ASSERT_EQ(client_->request(session_, runtime_, e2e::command_text(cmd::UpdateSettings{settings})), "");

  ASSERT_EQ(client_->request(session_, runtime_, start_command()), "");
  ASSERT_TRUE(client_->wait_kind(session_, "connected")) << client_->describe(session_);
  // OpenCode's id of the conversation. It becomes the cursor in the task's record, and the ids of
  // both copies must differ from it.
  const std::string source = text_at(client_->events(session_).front().payload, {"sessionId"});
  for (const char* text : {"first prompt", "second prompt"}) {
    const std::size_t from = client_->events(session_).size();
    prompt(text);
    const auto events = turn(from);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(json::to_string(events.back().payload), R"({"success":true,"summary":null})")
        << client_->describe(session_);
  }

  // The desktop's record of the task: two finished turns, idle.
  const protocol::Project project = e2e::project_at(work());
  protocol::AgentSession task = e2e::task_with_turns(project, protocol::ProviderKind::open_code,
                                                     protocol::OpenCodeResumeCursor{source}, 2);
  // The record needs the id under which the runtime was started, so that the later commands find
  // both. The checkpoints' git refs contain the task id and are therefore computed again after
  // this line, not before; seed_turn_refs then creates refs for the same id and turns.
  task.id = *Uuid::parse(session_);
  for (auto& turn : task.turns) turn.checkpoint->git_ref = workspace::turn_ref(task.id, turn.turn_count);
  task.model = "fake/m";
  ASSERT_EQ(client_->request(session_, runtime_,
                             e2e::command_text(cmd::SaveTaskState{
                                 .projects = {project}, .live_session_ids = {}, .sessions = {task}})),
            "");
  e2e::seed_turn_refs(work(), task.id, 2);
  // The baseline for both watches: exactly one server, the one the runtime holds.
  const auto servers = servers_in(work());
  ASSERT_EQ(servers.size(), 1u);

  // A fork at the first response.
  ServerWatch fork_watch(work());
  const auto forked = client_->respond(session_, runtime_, e2e::command_text(cmd::ForkSessionFromResponse{1}));
  // The sets must be equal: an extra pid would mean that a second server ran while the fork was
  // made, even if it was gone by the time of the response.
  EXPECT_EQ(fork_watch.stop(), std::set<pid_t>(servers.begin(), servers.end()));
  ASSERT_TRUE(forked);
  ASSERT_EQ(text_at(*forked, {"outcome", "payload", "type"}), "sessionForked") << json::to_string(*forked);
  const auto* fork_record = member_at(*forked, {"outcome", "payload", "session"});
  EXPECT_EQ(text_at(*fork_record, {"provider_cursor", "provider"}), "openCode") << json::to_string(*fork_record);
  const std::string fork_copy = text_at(*fork_record, {"provider_cursor", "sessionId"});
  EXPECT_TRUE(fork_copy.starts_with("ses_")) << fork_copy;
  EXPECT_NE(fork_copy, source);
  EXPECT_EQ(member_at(*fork_record, {"turns"})->as_array().size(), 1u);

  // A rewind to the second message: the runtime rolls its session back,
  // and ends.
  ServerWatch rewind_watch(work());
  // Message 2 is the second prompt, so the rewind drops it and what follows: of two turns one is
  // left. The record gets a new session id, distinct from the source and from the fork.
  const auto rewound = client_->respond(session_, runtime_, e2e::command_text(cmd::RewindSessionToMessage{2}));
  EXPECT_EQ(rewind_watch.stop(), std::set<pid_t>(servers.begin(), servers.end()));
  ASSERT_TRUE(rewound);
  ASSERT_EQ(text_at(*rewound, {"outcome", "payload", "type"}), "sessionRewound") << json::to_string(*rewound);
  const auto* rewound_record = member_at(*rewound, {"outcome", "payload", "session"});
  const std::string rewind_copy = text_at(*rewound_record, {"provider_cursor", "sessionId"});
  EXPECT_TRUE(rewind_copy.starts_with("ses_")) << json::to_string(*rewound_record);
  EXPECT_NE(rewind_copy, source);
  EXPECT_NE(rewind_copy, fork_copy);
  EXPECT_EQ(member_at(*rewound_record, {"turns"})->as_array().size(), 1u);
  // No closeSession is sent here, since the rewind ends the runtime. The folder must be empty of
  // processes before the test starts its own server in it.
  EXPECT_TRUE(eventually([&] { return processes_in(work()).empty(); }, 10s));

  // What each copy holds, read by a server of the test's own.
  auto own = oc::start_opencode_server(peer_.binary, work(), {});
  ASSERT_TRUE(own) << own.error().diagnostic();
  // The source keeps both prompts: fork and rewind work on copies and leave the recorded
  // conversation as it was.
  EXPECT_EQ(user_prompts(**own, source), (std::vector<std::string>{"first prompt", "second prompt"}));
  EXPECT_EQ(user_prompts(**own, fork_copy), (std::vector<std::string>{"first prompt"}));
  EXPECT_EQ(user_prompts(**own, rewind_copy), (std::vector<std::string>{"first prompt"}));
}

}  // namespace
}  // namespace orvo::acceptance
