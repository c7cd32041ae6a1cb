// When the other clients hear that the stored task state changed: the
// snapshot that load and save keep, seen through execute_request with a
// requester, another client and a handler answering scripted payloads.

#include <gtest/gtest.h>

#include <deque>

#include "daemon/request_execution.hpp"
#include "daemon/task_list.hpp"
#include "tests/daemon/decode_message.hpp"

namespace orvo::daemon {
namespace {

namespace cmd = protocol::command;

// Each pair is compared in both orders, so the result must not depend on which path comes first.
TEST(SameProjectPath, ComparesComponentsWithEitherSeparator) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // Repeated and trailing separators and an inner `.` vanish when a path is split: `/w//p/` gives
  // the root, w and p, just like `/w/p`. In contrast `/w/../p` keeps w and `..` as names and so
  // differs from `/p`.
  const Case cases[] = {
      {R"(C:\w\p)", "C:/w/p", true},
      {"/w/p", "/w//p/", true},
      {"/w/./p", "/w/p", true},
      {R"(\w\p\)", "/w/p", true},
      {"./p", "./p", true},
      {"/w/p", "/w/P", false},  // names compare exactly
      {"/w/p", "w/p", false},   // a root is a component
      {"C:/w", "C:w", false},
      {"./p", "p", false},  // a leading `.` stays
      {"/w/p", "/w/p/q", false},
      {"/w/../p", "/p", false},  // `..` is a name here, never resolved
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_project_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_project_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

// Answers each request with the next scripted payload.
class Scripted final : public DaemonHandler {
 public:
  // Taking the front of an empty deque is undefined, so a request that reaches the handler needs
  // an answer queued beforehand.
  std::deque<ResponsePayload> answers;
  // The request is ignored. Whatever a command's contents change in the outcome is therefore the
  // work of execute_request, not of the handler.
  Result<ResponsePayload> handle(protocol::Request, RequestContext) override {
    auto next = std::move(answers.front());
    answers.pop_front();
    return next;
  }
  void shutdown() override {}
};

// Fixed ids make the project and task of every row the same ones, so a new title or name is a
// change to a known entry, not a new entry.
const Uuid kProject = *Uuid::parse("a1b2c3d4-0000-4000-8000-00000000000f");
const Uuid kTask = *Uuid::parse("0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11");

// The default path uses backslashes, so that the row with "C:/w/p/" differs from it only in its
// separators.
protocol::Project project(std::string path = R"(C:\w\p)") {
  return {.id = kProject, .name = "p", .path = std::move(path), .created_at = 5};
}
protocol::AgentSession task(std::string title = "t", protocol::SessionStatus status = protocol::SessionStatus::idle,
                            std::uint64_t updated_at = 2) {
  return {.id = kTask, .title = std::move(title), .project_id = kProject, .status = status, .created_at = 1,
          .updated_at = updated_at};
}

// The rows are steps of one run against one hub, not separate cases: each is compared with the
// snapshot the earlier ones left, so moving or adding a row can change the expected revisions. A
// save's projects come from the command, its sessions from the answer.
TEST(ExecuteRequest, TheTaskListSnapshotDecidesWhoHearsOfASave) {
  auto handler = std::make_shared<Scripted>();
  auto hub = std::make_shared<EventHub>();
  auto [requester_tx, requester_rx] = channel<MessageText>();
  auto [other_tx, other_rx] = channel<MessageText>();
  // The requester is registered with the same sender that execute_request later answers on, and
  // its connection id is passed along too, which is how a notice can go to the other client alone.
  const auto requester = hub->register_connection_with_replay({}, requester_tx);
  hub->register_connection_with_replay({}, other_tx);

  const Uuid repeated = Uuid::new_v4();
  auto save = [](std::vector<protocol::Project> projects) -> protocol::Command {
    return cmd::SaveTaskState{.projects = std::move(projects)};
  };
  struct Case {
    const char* name;
    protocol::Command command;
    std::optional<ResponsePayload> answer;  // none: answered from the cache
    std::optional<std::uint64_t> revision;  // of the notice the other client gets
    // The initializer runs anew for each row that gives no id. Only the two rows that share
    // `repeated` look like the same request sent twice.
    Uuid request_id = Uuid::new_v4();
  };
  // A new title, status or project name raises a notice; a different updated_at, a project left
  // out or other separators do not. The revision counts notices, not saves: it is 1 after the
  // first row, five quiet rows follow, and the new title gets 2. The empty load resets the
  // snapshot silently, so the next save, though equal to what was saved before, is news again and
  // gets 5.
  const Case cases[] = {
      {"first_save_against_empty_snapshot", save({project()}), TaskStateSavedPayload{{task()}}, 1},
      {"load_notifies_no_one", cmd::LoadTaskState{},
       TaskStatePayload{.projects = {project()}, .sessions = {task()}, .default_cwd = "/h"}, std::nullopt},
      {"save_equal_to_snapshot", save({project()}), TaskStateSavedPayload{{task()}}, std::nullopt},
      {"only_updated_at", save({project()}), TaskStateSavedPayload{{task("t", protocol::SessionStatus::idle, 9)}},
       std::nullopt},
      {"project_left_out", save({}), TaskStateSavedPayload{{task()}}, std::nullopt},
      {"slashes_for_backslashes", save({project("C:/w/p/")}), TaskStateSavedPayload{{task()}}, std::nullopt},
      {"new_title", save({project()}), TaskStateSavedPayload{{task("renamed")}}, 2, repeated},
      {"cached_repeat", save({project()}), std::nullopt, std::nullopt, repeated},
      {"new_status", save({}), TaskStateSavedPayload{{task("renamed", protocol::SessionStatus::failed)}}, 3},
      {"new_project_name", save({{.id = kProject, .name = "q", .path = "C:/w/p", .created_at = 5}}),
       TaskStateSavedPayload{}, 4},
      {"empty_load_then_equal_save", cmd::LoadTaskState{}, TaskStatePayload{.default_cwd = "/h"}, std::nullopt},
      {"equal_save_after_empty_load", save({}), TaskStateSavedPayload{{task("renamed", protocol::SessionStatus::failed)}},
       5},
      {"ack_to_a_save_changes_nothing", save({project("/elsewhere")}), AckPayload{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) handler->answers.push_back(*c.answer);
    auto ran = execute_request({c.request_id, Uuid::new_v4(), Uuid::new_v4(), c.command}, requester_tx, requester,
                               handler, hub);
    // False for the cached repeat: its response comes without the handler being called.
    EXPECT_EQ(ran.ran(), c.answer.has_value());
    // The sender hears only its response.
    auto response = requester_rx.try_recv();
    ASSERT_TRUE(response);
    EXPECT_TRUE(std::holds_alternative<ResponseMessage>(wire::decode_message(*response)));
    EXPECT_FALSE(requester_rx.try_recv());
    // try_recv does not wait, so a notice must already be queued when execute_request returns.
    auto notice = other_rx.try_recv();
    if (c.revision) {
      ASSERT_TRUE(notice);
      EXPECT_EQ(std::get<TaskStateChangedMessage>(wire::decode_message(*notice)).revision, *c.revision);
      EXPECT_FALSE(other_rx.try_recv());
    } else {
      EXPECT_FALSE(notice);
    }
  }
  // A leftover answer would mean that some request never reached the handler.
  EXPECT_TRUE(handler->answers.empty());
}

}  // namespace
}  // namespace orvo::daemon
