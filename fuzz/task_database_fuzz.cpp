// Hydrates a task from an app.db whose stored record and message row come
// from the input: the fields are the input split at NUL bytes (details text,
// then the message's id, turn id, role, content, display content,
// attachments, created_at and streaming). A field that reads as a number is
// stored as an integer, as another writer of the file might have. Checks
// that a failed hydration leaves the flag false and a successful one keeps
// the task's identity.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "store/session_details.hpp"
#include "store/task_database.hpp"

using namespace orvo;
using namespace orvo::store;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void bind_field(sqlite::Statement& insert, int index, std::string_view field) {
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), number);
  if (ec == std::errc() && end == field.data() + field.size() && !field.empty()) {
    check(insert.bind_int64(index, number).has_value());
  } else if (field == "NULL") {
    check(insert.bind_null(index).has_value());
  } else {
    check(insert.bind_text(index, field).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  for (std::size_t start = 0; fields.size() < 9;) {
    std::size_t end = input.find('\0', start);
    fields.push_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  fields.resize(9, "0");

  auto connection = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  check(connection.has_value());
  check(apply_database_migrations(*connection).has_value());
  const std::string task = "11111111-1111-4111-8111-111111111111";
  {
    auto insert = connection->prepare("INSERT INTO session_details VALUES(?1, ?2)");
    check(insert.has_value());
    check(insert->bind_text(1, task).has_value());
    bind_field(*insert, 2, fields[0]);
    if (!insert->run()) return 0;  // the column's NOT NULL refused it
  }
  {
    auto insert = connection->prepare(
        "INSERT INTO messages(session_id, position, id, turn_id, role, content, display_content, attachments, "
        "created_at, streaming) VALUES(?1, 0, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    check(insert.has_value());
    check(insert->bind_text(1, task).has_value());
    for (int i = 1; i < 9; ++i) bind_field(*insert, i + 1, fields[i]);
    (void)insert->run();  // a refused row just leaves the table empty
  }

  TaskStore store(StorePaths{});
  store.cache.emplace(SaveCache{{}, {}, 0, 0, 0, std::move(*connection)});
  protocol::AgentSession session;
  session.id = *Uuid::parse(task);
  session.title = "New task";
  session.details_loaded = false;
  auto loaded = load_session_details(store, session);
  check(session.details_loaded == loaded.has_value());
  check(session.id.to_string() == task && session.title == "New task");
  check(session.messages.size() <= 1);
  return 0;
}
