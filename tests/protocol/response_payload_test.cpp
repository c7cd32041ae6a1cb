// The task-state payloads as the front end receives them, byte for byte.

#include "protocol/response_payload.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "json/writer.hpp"

namespace orvo::protocol {
namespace {

#define ID "0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11"
#define PROJECT "a1b2c3d4-0000-4000-8000-00000000000f"

Result<std::string> written(const ResponsePayload& payload) {
  json::Writer w;
  write_response_payload(w, payload);
  return std::move(w).finish();
}

AgentSession task() {
  return AgentSession{.id = *Uuid::parse(ID),
                      .title = "t",
                      .project_id = *Uuid::parse(PROJECT),
                      .provider = ProviderKind::codex,
                      .status = SessionStatus::idle,
                      .created_at = 1,
                      .updated_at = 2};
}

// The task as its own writer puts it, which both payloads embed unchanged.
std::string task_json() { return json::to_string(task()).value(); }

TEST(ResponsePayload, TaskStatePayloadsInTheirExactForm) {
  const Project project{.id = *Uuid::parse(PROJECT), .name = "p", .path = "/w/p", .created_at = 5};
  const std::string project_json = R"({"id":")" PROJECT R"(","name":"p","path":"/w/p","created_at":5})";
  struct Case {
    ResponsePayload payload;
    std::string text;
  };
  const Case cases[] = {
      {TaskStatePayload{.default_cwd = "/home/u"},
       R"({"type":"taskState","projects":[],"sessions":[],"defaultCwd":"/home/u","projectlessRoot":null})"},
      {TaskStatePayload{.projects = {project}, .sessions = {task()}, .default_cwd = "/home/u",
                        .projectless_root = "/home/u/.orvo/w"},
       R"({"type":"taskState","projects":[)" + project_json + R"(],"sessions":[)" + task_json() +
           R"(],"defaultCwd":"/home/u","projectlessRoot":"/home/u/.orvo/w"})"},
      {TaskStateSavedPayload{}, R"({"type":"taskStateSaved","sessions":[]})"},
      {TaskStateSavedPayload{.sessions = {task(), task()}},
       R"({"type":"taskStateSaved","sessions":[)" + task_json() + "," + task_json() + "]}"},
      {AckPayload{}, R"({"type":"ack"})"},
  };
  for (const auto& c : cases) {
    auto text = written(c.payload);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.text);
  }
}

TEST(ResponsePayload, APathThatIsNotUtf8FailsTheWrite) {
  EXPECT_FALSE(written(TaskStatePayload{.default_cwd = "/home/\xff"}));
  EXPECT_FALSE(written(TaskStatePayload{.default_cwd = "/w", .projectless_root = "/\xfe"}));
}

}  // namespace
}  // namespace orvo::protocol
