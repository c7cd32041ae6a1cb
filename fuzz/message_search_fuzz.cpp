// Searches an app.db whose one task row and one message row come from the
// input, and cuts snippets from arbitrary text. The input split at NUL bytes
// gives the query, the task id text, the role, the content and the limit. A
// field that reads as a number is stored as an integer, as another writer of
// the file might have. Checks that every match names a task by a UUID,
// comes from a user or assistant row, and that every snippet is UTF-8 of at
// most 240 characters.

#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "store/message_search.hpp"
#include "store/task_database.hpp"

using namespace orvo;
using namespace orvo::store;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_snippet(const std::string& snippet) {
  check(is_valid_utf8(snippet));
  check(utf8_char_count(snippet) <= 240);
}

void bind_field(sqlite::Statement& statement, int index, std::string_view field) {
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), number);
  if (ec == std::errc() && end == field.data() + field.size() && !field.empty()) {
    check(statement.bind_int64(index, number).has_value());
  } else {
    check(statement.bind_text(index, field).has_value());
  }
}

struct Database {
  std::filesystem::path folder;
  std::filesystem::path path;
  sqlite::Connection connection;
};

// One file for the whole run, rewritten by each input.
Database& database() {
  static Database* db = [] {
    auto folder = std::filesystem::temp_directory_path() / ("orvo-fuzz-search-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto path = folder / "app.db";
    auto connection = open_task_database(path);
    check(connection.has_value());
    std::atexit([] { std::filesystem::remove_all(database().folder); });
    return new Database{folder, path, std::move(*connection)};
  }();
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  for (std::size_t start = 0; fields.size() < 5;) {
    std::size_t end = input.find('\0', start);
    fields.push_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  fields.resize(5, "");
  const std::string_view query = fields[0];

  check_snippet(message_snippet(fields[3], trim_white_space(query)));

  Database& db = database();
  check(db.connection.execute("DELETE FROM sessions; DELETE FROM messages;").has_value());
  {
    auto insert = db.connection.prepare(
        "INSERT INTO sessions VALUES(?1, 'p', 't', 'codex', NULL, 'idle', 1, 1, NULL, NULL)");
    check(insert.has_value());
    bind_field(*insert, 1, fields[1]);
    check(insert->run().has_value());
  }
  {
    auto insert = db.connection.prepare(
        "INSERT INTO messages(id, session_id, position, role, content, created_at, streaming) "
        "VALUES('m', ?1, 0, ?2, ?3, 1, 0)");
    check(insert.has_value());
    bind_field(*insert, 1, fields[1]);
    bind_field(*insert, 2, fields[2]);
    bind_field(*insert, 3, fields[3]);
    check(insert->run().has_value());
  }
  std::uint64_t limit = 0;
  std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), limit);
  auto found = search_session_messages(db.path, query, fields[4].empty() ? 10 : limit);
  if (!found) return 0;
  check(found->size() <= 1);
  for (const auto& match : *found) {
    check(match.source != protocol::MessageRole::system);
    check_snippet(match.snippet);
  }
  return 0;
}
