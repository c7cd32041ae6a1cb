/*
 * Forks an OpenCode session at a turn boundary over the server's HTTP API. The message list is
 * fetched and reduced to the ids of its native turns, in list order; a wanted turn count then
 * becomes the id at which the fork stops. The fork answer gives the new session's id, which is
 * returned as a resume cursor. Session ids are checked both before they go into a path and when
 * they come back.
 */
#include "providers/opencode/fork.hpp"

#include <chrono>

#include <fmt/format.h>

#include "providers/common/json_access.hpp"
#include "providers/common/local_http.hpp"
#include "providers/opencode/ids.hpp"

namespace orvo::providers::opencode {

namespace {

// Applies to each request, so listing and then forking may take twice as long.
constexpr std::chrono::seconds kForkLimit{120};

// One text part that is not synthetic is enough. A user message with only a synthetic text and a
// file part is no turn, and a message of an unexpected shape is passed over without an error.
bool is_native_turn(const json::Value& message) {
  if (!message.is_object()) return false;
  const auto* role = string_at(&message, "/info/role");
  if (!role || *role != "user") return false;
  const auto* parts = member(&message, "parts");
  if (!parts || !parts->is_array()) return false;
  for (const auto& part : parts->as_array()) {
    const auto* type = string_at(&part, "type");
    if (type && *type == "text" && !is_true(member(&part, "synthetic"))) return true;
  }
  return false;
}

Result<void> check_session_id(std::string_view session_id) {
  if (!is_opencode_id(session_id, "ses")) return fail("invalid OpenCode session ID");
  return {};
}

}  // namespace

// A native turn without an id is skipped too, so it does not count towards the turns.
std::optional<std::string> next_native_turn_message_id(const json::Array& messages, std::size_t& position) {
  while (position < messages.size()) {
    const auto& message = messages[position++];
    if (!is_native_turn(message)) continue;
    if (const auto* id = string_at(&message, "/info/id")) return *id;
  }
  return std::nullopt;
}

// An empty list is a valid answer with no turns; only a value that is no array fails.
Result<std::vector<std::string>> read_native_turns(const json::Value& answer) {
  if (!answer.is_array()) return fail("OpenCode returned an invalid message list");
  std::vector<std::string> turns;
  std::size_t position = 0;
  while (auto id = next_native_turn_message_id(answer.as_array(), position)) turns.push_back(std::move(*id));
  return turns;
}

Result<std::string> read_forked_session_id(const json::Value& answer) {
  const std::string* id = nullptr;
  if (answer.is_object()) {
    id = string_at(&answer, "id");
    // Tried only when the top-level "id" is missing. An empty "id" fails below and does not fall
    // back to this one.
    if (!id) id = string_at(&answer, "/data/id");
  }
  if (!id || id->empty()) return fail("OpenCode returned no forked session ID");
  if (!is_opencode_id(*id, "ses")) return fail("OpenCode returned an invalid forked session ID");
  return *id;
}

Result<std::vector<std::string>> list_opencode_messages(const OpenCodeServer& server, std::string_view session_id) {
  ORVO_TRY_VOID(check_session_id(session_id));
  const auto path = "/session/" + percent_encode_path_segment(session_id) + "/message";
  const auto answer = ORVO_TRY(server.request("GET", path, nullptr, kForkLimit));
  return read_native_turns(answer);
}

Result<protocol::ProviderResumeCursor> post_opencode_fork(const OpenCodeServer& server, std::string_view session_id,
                                                          const std::vector<std::string>& native_turns,
                                                          std::uint64_t turn_count) {
  // Equality is allowed and means a full copy. The check also keeps the index below within the
  // list.
  if (turn_count > native_turns.size())
    return fail(fmt::format("OpenCode has only {} native turns, but Orvo needs {}", native_turns.size(), turn_count));
  ORVO_TRY_VOID(check_session_id(session_id));
  json::Value body{json::Object{}};
  // The named message is the first one left out. With turns a, b, c and a count of 2, c is named
  // and a and b stay; a count of 0 names a. With a count of 3 no id is sent and the whole session
  // is forked.
  if (turn_count < native_turns.size()) body.insert("messageID", native_turns[turn_count]);
  const auto path = "/session/" + percent_encode_path_segment(session_id) + "/fork";
  const auto answer = ORVO_TRY(server.request("POST", path, &body, kForkLimit));
  auto id = ORVO_TRY(read_forked_session_id(answer));
  return protocol::ProviderResumeCursor{protocol::OpenCodeResumeCursor{std::move(id)}};
}

Result<protocol::ProviderResumeCursor> fork_opencode_session(OpenCodeServerPool& pool,
                                                             const std::filesystem::path& binary,
                                                             const std::filesystem::path& cwd,
                                                             std::string_view session_id, std::uint64_t turn_count) {
  // Held until the function returns, so the list and the fork go to the same server and it stays
  // up between them.
  const auto server = ORVO_TRY(pool.acquire(binary, cwd));
  const auto turns = ORVO_TRY(list_opencode_messages(*server, session_id));
  return post_opencode_fork(*server, session_id, turns, turn_count);
}

}  // namespace orvo::providers::opencode
