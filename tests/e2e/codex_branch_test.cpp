// A stored Codex task's fork and rewind through the real daemon, with
// tests/fakes/fake_codex as its program: through the running session's own
// app-server when there is one, else through a temporary one that is ended
// again.

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "protocol/command.hpp"
#include "tests/e2e/support/core_client.hpp"
#include "tests/e2e/support/task_records.hpp"
#include "tests/e2e/support/test_values.hpp"
#include "tests/support/git_repo.hpp"

namespace orvo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cmd = protocol::command;
using protocol::ProviderKind;

constexpr const char* kFakeCodex = ORVO_FAKES_DIR "/fake_codex";

class CodexBranchEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<DaemonProcess>(home_, DaemonOptions{.env = {"FAKE_CODEX_LOG=" + log().string()}});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<Client>(*ready);
    protocol::DaemonSettings settings;
    settings.provider_binary_overrides[ProviderKind::codex] = kFakeCodex;
    EXPECT_EQ(error(client_->request(new_uuid(), new_uuid(), command_text(cmd::UpdateSettings{settings}))), "");
  }

  fs::path log() const { return home_.root() / "codex.log"; }

  // The fake's log entries, read again until `ready` accepts them.
  std::vector<json::Value> entries(const std::function<bool(const std::vector<json::Value>&)>& ready) const {
    std::vector<json::Value> found;
    for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      found.clear();
      std::ifstream in(log());
      for (std::string line; std::getline(in, line);)
        if (auto value = json::parse(line)) found.push_back(std::move(*value));
      if (ready(found)) break;
    }
    return found;
  }
  // The params of the first request of `method` the fakes were sent.
  std::string params_of(std::string_view method) const {
    const auto sent = [&](const json::Value& entry) -> const json::Value* {
      const auto* line = entry.find("stdin");
      if (!line) return nullptr;
      auto request = json::parse(line->as_string());
      if (!request || !request->find("method") || request->find("method")->as_string() != method) return nullptr;
      return line;
    };
    for (const auto& entry : entries([&](const auto& all) { return std::ranges::any_of(all, sent); }))
      if (sent(entry)) return json::to_string(*json::parse(entry.find("stdin")->as_string())->find("params"));
    return "";
  }
  // The pids of the fake app-servers started so far, once `at_least` have
  // logged their start.
  std::vector<pid_t> servers(std::size_t at_least = 0) const {
    const auto started = [&](const std::vector<json::Value>& all) {
      return static_cast<std::size_t>(std::ranges::count_if(all, [](const auto& e) { return e.find("argv"); })) >=
             at_least;
    };
    std::vector<pid_t> pids;
    for (const auto& entry : entries(started))
      if (entry.find("argv")) pids.push_back(static_cast<pid_t>(entry.find("pid")->as_u64()));
    return pids;
  }

  Message request(const Uuid& task, std::string_view command) {
    return client_->request(task.to_string(), new_uuid(), command);
  }
  std::string start_text(const protocol::AgentSession& task) const {
    return R"({"type":"start","options":{"provider":"codex","binary":")" + std::string(kFakeCodex) + R"(","cwd":")" +
           repo_.root().string() +
           R"(","mode":"fullAccess","interactionMode":"build","computerUseEnabled":false,"providerCursor":)" +
           *json::to_string(*task.provider_cursor) + "}}";
  }

  // A stored idle task of two finished turns on the thread "thread", whose
  // app-server answers with the turns t-old-1 and t-old-2.
  protocol::AgentSession stored_task() {
    const auto project = project_at(repo_.root());
    auto task = task_with_turns(project, ProviderKind::codex, protocol::CodexResumeCursor{"thread"}, 2);
    EXPECT_EQ(error(client_->request(new_uuid(), new_uuid(),
                                     command_text(cmd::SaveTaskState{
                                         .projects = {project}, .live_session_ids = {}, .sessions = {task}}))),
              "");
    seed_turn_refs(repo_.root(), task.id, 2);
    return task;
  }

  test_support::GitRepo repo_;
  TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<Client> client_;
};

TEST_F(CodexBranchEndToEnd, ForkAndRewindReachTheThreadWithOrWithoutARunningSession) {
  struct Case {
    const char* name;
    bool running;
    bool fork;  // else a rewind
    std::string method;
    std::string params;
  };
  const std::vector<Case> cases = {
      {"a fork through a temporary session", false, true, "thread/fork",
       R"({"threadId":"thread","lastTurnId":"t-old-1","config":{"thread_unload_delay_secs":0}})"},
      {"a fork through the running session", true, true, "thread/fork",
       R"({"threadId":"thread","lastTurnId":"t-old-1","config":{"thread_unload_delay_secs":0}})"},
      {"a rewind through a temporary session", false, false, "thread/rollback", R"({"threadId":"thread","numTurns":1})"},
      {"a rewind through the running session", true, false, "thread/rollback", R"({"threadId":"thread","numTurns":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log());
    const auto task = stored_task();
    const std::string runtime = new_uuid();
    if (c.running) {
      ASSERT_EQ(error(client_->request(task.id.to_string(), runtime, start_text(task))), "");
      ASSERT_EQ(servers(1).size(), 1u);
    }
    auto reply = c.fork ? request(task.id, command_text(cmd::ForkSessionFromResponse{1}))
                        : request(task.id, command_text(cmd::RewindSessionToMessage{2}));
    ASSERT_EQ(error(reply), "") << reply.text;
    EXPECT_EQ(params_of(c.method), c.params);
    if (c.fork) {
      // The copy is named with the fork's copy title, then let go of.
      EXPECT_EQ(params_of("thread/name/set"), R"x({"threadId":"thread-fork","name":"Source (2)"})x");
      EXPECT_EQ(params_of("thread/unsubscribe"), R"({"threadId":"thread-fork"})");
    }
    const auto& session = *payload(reply).find("session");
    EXPECT_EQ(json::to_string(*session.find("provider_cursor")),
              c.fork ? R"({"provider":"codex","threadId":"thread-fork"})" : R"({"provider":"codex","threadId":"thread"})");
    // One app-server: the running one, or the temporary one.
    const auto pids = servers();
    EXPECT_EQ(pids.size(), 1u);
    if (c.running && c.fork) {
      EXPECT_FALSE(process_gone(pids[0]));
      ASSERT_EQ(error(client_->request(task.id.to_string(), runtime, R"({"type":"closeSession"})")), "");
    }
    // A rewind ends the running session; a temporary one ends at once.
    for (pid_t pid : pids) EXPECT_TRUE(wait_gone(pid, Clock::now() + 10s)) << pid;
  }
}

}  // namespace
}  // namespace orvo::e2e
