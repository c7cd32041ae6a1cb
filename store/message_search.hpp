#pragma once

// Searching the text of past conversations in app.db: at most one match per
// task, its best message, with an excerpt around the text found.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "protocol/conversation.hpp"

namespace orvo::store {

struct SessionMessageMatch {
  Uuid session_id;
  protocol::MessageRole source = protocol::MessageRole::user;  // user or assistant
  std::string snippet;
  friend bool operator==(const SessionMessageMatch&, const SessionMessageMatch&) = default;
};

// Finished user and assistant messages of tasks that still have a row, whose
// content holds the trimmed query (ASCII letters compared without case).
// Reads what app.db has committed, on a read-only connection of its own that
// never creates the file; a blank query or a limit of 0 opens nothing.
Result<std::vector<SessionMessageMatch>> search_session_messages(const std::filesystem::path& database_path,
                                                                 std::string_view query, std::uint64_t limit);

// The excerpt of a matched message: white space runs become one space, and
// content longer than 240 characters is cut to 236 around the first match,
// with "…" where it was cut. Counts are in Unicode scalar values.
std::string message_snippet(std::string_view content, std::string_view trimmed_query);

// The statement, as prepared.
extern const std::string_view message_search_sql;

}  // namespace orvo::store
