// The task database's two reads beside raw SQLite stepping the same rows in
// the same run: the start-up load of 10,000 tasks in 100 projects (open,
// migration check, the two state files, both queries, normalisation), and
// hydrating one task of 10,000 messages. The raw baselines open the same
// file and step the same statements, reading every column.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fixture_ids.hpp"
#include "store/session_details.hpp"
#include "store/task_database.hpp"
#include "store/task_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;
using namespace orvo::store;

// Builds one database of projects, tasks and a single long task's messages, then times the store's
// reads against SQLite stepping the same rows. The four benchmarks share the fixture, which the
// first of them to run makes before its timed loop. The load pair opens the file anew in each
// round; the hydrate pair opens it outside the loop, so its figures leave the opening out. Only
// task 0 has details and messages, which is why both hydrate benchmarks ask for id_of(2, 0).
constexpr int kProjects = 100;
constexpr int kTasks = 10000;
constexpr int kMessages = 10000;

using bench::check;
using bench::id_of;

// One app.db with the projects, the tasks and one task's messages, made
// once for the whole run and removed at exit.
class Fixture {
 public:
  Fixture() {
    // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a writable
    // string.
    std::string pattern = (fs::temp_directory_path() / "orvo-bench-tasks-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    auto db = open_task_database(database());
    check(db.has_value(), "open");
    check(db->execute("BEGIN").has_value(), "begin");
    auto project = db->prepare("INSERT INTO projects VALUES(?1, ?2, ?3, ?4, 1700000000000)");
    for (int i = 0; i < kProjects; ++i) {
      check(project->bind_text(1, id_of(1, i)) && project->bind_text(2, "Project " + std::to_string(i)) &&
                project->bind_text(3, "/home/user/src/project-" + std::to_string(i)) && project->bind_int64(4, i) &&
                project->run(),
            "project");
      project->reset();
    }
    auto task = db->prepare(
        "INSERT INTO sessions VALUES(?1, ?2, 'New task', 'codex', 'gpt-5.1-codex', 'idle', 1700000000000, ?3, ?3, ?4)");
    for (int i = 0; i < kTasks; ++i) {
      check(task->bind_text(1, id_of(2, i)) && task->bind_text(2, id_of(1, i % kProjects)) &&
                task->bind_int64(3, 1700000000000 + (i * 7919) % kTasks) &&
                task->bind_text(4, "Refactor the parser of module " + std::to_string(i)) && task->run(),
            "task");
      task->reset();
    }
    // The stored record is given no messages. Those go into rows of their own below, and hydration
    // has to bring the two together.
    protocol::AgentSession record;
    record.id = *Uuid::parse(id_of(2, 0));
    record.project_id = *Uuid::parse(id_of(1, 0));
    record.title = "New task";
    auto details = db->prepare("INSERT INTO session_details VALUES(?1, ?2)");
    check(details->bind_text(1, id_of(2, 0)) && details->bind_text(2, *protocol::write_stored_agent_session(record)) &&
              details->run(),
          "details");
    // No columns are named, so the values must follow the table's own order: ?3 is the position,
    // and the JSON at the end is the attachments.
    auto message = db->prepare(
        "INSERT INTO messages VALUES(?1, ?2, NULL, ?3, ?4, ?5, 1700000000000, 0, NULL, "
        "'[{\"path\":\"/home/user/a.png\",\"mention\":\"@a.png\",\"name\":\"a.png\",\"is_dir\":false,\"is_image\":true}]')");
    for (int i = 0; i < kMessages; ++i) {
      check(message->bind_text(1, id_of(3, i)) && message->bind_text(2, id_of(2, 0)) && message->bind_int64(3, i) &&
                message->bind_text(4, i % 2 ? "assistant" : "user") &&
                message->bind_text(5, "A message of a couple of sentences, number " + std::to_string(i) +
                                          ", about what the change should do and why.") &&
                message->run(),
            "message");
      message->reset();
    }
    check(db->execute("COMMIT").has_value(), "commit");
  }
  // The overload with an error_code is used because an exception leaving a destructor would end
  // the program.
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path database() const { return dir_ / "app.db"; }
  TaskStore store() const {
    return TaskStore(StorePaths{database(), dir_ / "state.json", dir_ / "app.json", {dir_ / "settings.json"},
                                std::make_shared<BlobStore>(dir_ / "blobs")});
  }

 private:
  fs::path dir_;
};

const Fixture& fixture() {
  static const Fixture instance;
  return instance;
}

void BM_LoadTaskState(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // A new store per round, so that nothing held by an earlier one shortens this load. Its
    // destruction and that of the loaded state fall inside the measured time.
    TaskStore store = f.store();
    auto loaded = load_task_state(store);
    check(loaded && loaded->sessions.size() == kTasks, "load");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadTaskState)->Unit(benchmark::kMillisecond);

// Steps a statement to its end, touching every column of every row.
std::size_t step_all(sqlite3* db, const char* sql, const char* bound = nullptr) {
  // An integer adds just its lowest bit, enough to put the value to use, so the result is no true
  // size. NULL takes the other branch and adds 0 bytes. A null bound is for statements without a
  // parameter; otherwise the text is not copied and has to last for the whole call.
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (bound) sqlite3_bind_text(stmt, 1, bound, -1, SQLITE_STATIC);
  std::size_t bytes = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      // The type is asked for before the text is read, since SQLite leaves it undefined after a
      // conversion.
      if (sqlite3_column_type(stmt, c) == SQLITE_INTEGER) {
        bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt, c)) & 1;
      } else {
        benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
      }
    }
  }
  sqlite3_finalize(stmt);
  return bytes;
}

void BM_RawStepTaskRows(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.database().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    benchmark::DoNotOptimize(step_all(db, "SELECT id, name, path, created_at FROM projects ORDER BY position"));
    benchmark::DoNotOptimize(step_all(db,
                                      "SELECT id, project_id, title, auto_title, provider, model, status, created_at, "
                                      "updated_at, last_reply_at FROM sessions ORDER BY updated_at"));
    sqlite3_close_v2(db);
  }
}
BENCHMARK(BM_RawStepTaskRows)->Unit(benchmark::kMillisecond);

void BM_HydrateTask(benchmark::State& state) {
  const Fixture& f = fixture();
  TaskStore store = f.store();
  check(load_task_state(store).has_value(), "load");
  for (auto _ : state) {
    // An empty task per round, or the messages of the round before would still be in it. Setting
    // details_loaded to false marks it as not yet read.
    protocol::AgentSession task;
    task.id = *Uuid::parse(id_of(2, 0));
    task.details_loaded = false;
    check(load_session_details(store, task) && task.messages.size() == kMessages, "hydrate");
    benchmark::DoNotOptimize(task);
  }
}
BENCHMARK(BM_HydrateTask)->Unit(benchmark::kMillisecond);

void BM_RawStepMessageRows(benchmark::State& state) {
  const Fixture& f = fixture();
  sqlite3* db = nullptr;
  sqlite3_open_v2(f.database().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  const std::string task = id_of(2, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(step_all(db, "SELECT data FROM session_details WHERE session_id = ?1", task.c_str()));
    benchmark::DoNotOptimize(step_all(db,
                                      "SELECT id, turn_id, role, content, display_content, attachments, created_at, "
                                      "streaming FROM messages WHERE session_id = ?1 ORDER BY position",
                                      task.c_str()));
  }
  sqlite3_close_v2(db);
}
BENCHMARK(BM_RawStepMessageRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
