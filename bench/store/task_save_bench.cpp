// Saving the task state and searching messages, each beside raw SQLite
// running the same statements on the same rows in the same run:
// - a save that edits one message of a 10,000-message task, against BEGIN,
//   the task-row, record, one message upsert, the trim and COMMIT with the
//   values already encoded;
// - a save in which nothing changed, against BEGIN and COMMIT;
// - a search over 1,000,000 messages in 10,000 tasks, against opening the
//   file read-only and stepping the same statement to its end.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>

#include "fixture_ids.hpp"
#include "scratch_dir.hpp"
#include "store/message_search.hpp"
#include "store/task_database.hpp"
#include "store/task_save.hpp"
#include "store/task_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;
using namespace orvo::store;

// Times the store's save and search paths beside the plain SQLite calls for the same work, so the
// gap between two figures is what the store layer adds. The save benchmarks each build a SavedTask
// of their own, whose constructor loads a new store and writes the long task once before the clock
// starts. The two search benchmarks share one database, built by whichever of them runs first.
// Fixed ids from id_of let the raw side name a row without asking the store.
constexpr int kMessages = 10000;
constexpr int kSearchTasks = 10000;
constexpr int kSearchMessagesPerTask = 100;

using bench::check;
using bench::id_of;

TaskStore store_in(const fs::path& dir) {
  return TaskStore(StorePaths{dir / "app.db", dir / "state.json", dir / "app.json", {dir / "settings.json"},
                              std::make_shared<BlobStore>(dir / "blobs")});
}

protocol::AgentSession long_task() {
  protocol::AgentSession task;
  task.id = *Uuid::parse(id_of(2, 0));
  task.project_id = *Uuid::parse(id_of(1, 0));
  task.title = "New task";
  task.provider = protocol::ProviderKind::codex;
  task.model = "gpt-5.1-codex";
  for (int i = 0; i < kMessages; ++i) {
    protocol::Message m;
    // Message i gets id_of(3, i), and even numbers are the user's. Message 5,000, which the save
    // benchmarks edit, is therefore a user message, as the raw upsert writes it.
    m.id = *Uuid::parse(id_of(3, i));
    m.role = i % 2 ? protocol::MessageRole::assistant : protocol::MessageRole::user;
    m.content = "A message of a couple of sentences, number " + std::to_string(i) +
                ", about what the change should do and why.";
    m.attachments.push_back({"/home/user/a.png", "@a.png", "a.png", false, true, std::nullopt});
    m.created_at = 1700000000000;
    task.messages.push_back(std::move(m));
  }
  return task;
}

// A loaded store whose state holds the long task, written once in full.
struct SavedTask {
  // The order of the members matters: store is built from dir.path(), and on destruction it goes
  // before the directory that holds its files.
  bench::ScratchDir dir;
  TaskStore store = store_in(dir.path());
  TaskState state;
  SavedTask() {
    auto loaded = load_task_state(store);
    check(loaded.has_value(), "load");
    state = std::move(*loaded);
    state.projects.push_back(protocol::Project{*Uuid::parse(id_of(1, 0)), "Project", "/home/user/src/p", 1});
    add_session_to_task_state(state, long_task());
    check(save_task_state(store, state).has_value(), "first save");
  }
};

// Neither text is the message's original content, and the rounds alternate between them, starting
// with the second, so at each save the content differs from what was saved last.
const char* const kEdits[2] = {"An edited message, first form.", "An edited message, second form."};

void BM_SaveOneEditedMessage(benchmark::State& state) {
  SavedTask saved;
  auto& task = saved.state.sessions.back();
  int round = 0;
  for (auto _ : state) {
    task.messages[kMessages / 2].content = kEdits[++round % 2];
    // The content is edited straight in the state, so the task has to be entered in
    // changed_sessions by hand, in each round.
    saved.state.changed_sessions.insert(task.id);
    check(save_task_state(saved.store, saved.state).has_value(), "save");
  }
}
BENCHMARK(BM_SaveOneEditedMessage)->Unit(benchmark::kMicrosecond);

using Value = std::variant<std::monostate, std::string, std::int64_t>;

// Values are bound by their place in the list, a monostate as NULL. SQLITE_STATIC makes SQLite
// keep a pointer and no copy, which holds because the list lives until the call has returned,
// after the statement is finalized. A statement that failed to prepare stays null, and stepping it
// gives SQLITE_MISUSE, so the check catches that too.
void run_sql(sqlite3* db, std::string_view sql, std::initializer_list<Value> values) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  int index = 0;
  for (const auto& value : values) {
    ++index;
    if (const auto* text = std::get_if<std::string>(&value))
      sqlite3_bind_text(stmt, index, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
    else if (const auto* number = std::get_if<std::int64_t>(&value))
      sqlite3_bind_int64(stmt, index, *number);
    else
      sqlite3_bind_null(stmt, index);
  }
  check(sqlite3_step(stmt) == SQLITE_DONE, "raw statement");
  sqlite3_finalize(stmt);
}

void BM_RawSaveOneEditedMessage(benchmark::State& state) {
  SavedTask saved;
  // The raw statements go through the store's own connection, so both sides run with the same
  // connection settings.
  sqlite3* db = saved.store.cache->connection.handle();
  const auto& task = saved.state.sessions.back();
  const std::string id = task.id.to_string();
  // Encoding the task stays out of the measured time. The same record is written in each round;
  // only the message text changes.
  const std::string record = *protocol::write_stored_agent_session(task);
  const std::string message_id = id_of(3, kMessages / 2);
  const std::string attachments =
      R"([{"path":"/home/user/a.png","mention":"@a.png","name":"a.png","is_dir":false,"is_image":true}])";
  int round = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    run_sql(db, save_sql::session_upsert,
            {id, task.project_id.to_string(), task.title, std::monostate{}, std::string("codex"),
             std::string("gpt-5.1-codex"), std::string("idle"), std::int64_t{0}, std::int64_t{0}, std::monostate{}});
    run_sql(db, save_sql::details_upsert, {id, record});
    run_sql(db, save_sql::message_upsert,
            {message_id, id, std::monostate{}, std::int64_t{kMessages / 2}, std::string("user"),
             std::string(kEdits[++round % 2]), std::monostate{}, attachments, std::int64_t{1700000000000},
             std::int64_t{0}});
    // Positions run from 0 to 9,999 and the edit leaves the length alone, so the trim gets the
    // unchanged count of 10,000.
    run_sql(db, save_sql::message_trim, {id, std::int64_t{kMessages}});
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
}
BENCHMARK(BM_RawSaveOneEditedMessage)->Unit(benchmark::kMicrosecond);

void BM_SaveNothingChanged(benchmark::State& state) {
  SavedTask saved;
  // Nothing is entered in changed_sessions after the first save, so this is the price of finding
  // out that there is nothing to write.
  for (auto _ : state) check(save_task_state(saved.store, saved.state).has_value(), "save");
}
BENCHMARK(BM_SaveNothingChanged)->Unit(benchmark::kMicrosecond);

void BM_RawSaveNothingChanged(benchmark::State& state) {
  SavedTask saved;
  sqlite3* db = saved.store.cache->connection.handle();
  for (auto _ : state) {
    // A deferred BEGIN takes no lock until a statement touches the database, so this pair costs
    // little more than running two short statements.
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
}
BENCHMARK(BM_RawSaveNothingChanged)->Unit(benchmark::kMicrosecond);

// 1,000,000 messages in 10,000 tasks; one message in 1,000 holds the word
// searched for. Built once for the run.
class SearchFixture {
 public:
  SearchFixture() {
    auto db = open_task_database(database());
    check(db.has_value(), "open");
    check(db->execute("PRAGMA synchronous = OFF; BEGIN").has_value(), "begin");
    auto task = db->prepare("INSERT INTO sessions VALUES(?1, 'p', 'New task', 'codex', NULL, 'idle', 1, ?2, NULL, NULL)");
    auto message = db->prepare(
        "INSERT INTO messages(id, session_id, position, role, content, created_at, streaming) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0)");
    int n = 0;
    for (int t = 0; t < kSearchTasks; ++t) {
      const std::string task_id = id_of(2, t);
      check(task->bind_text(1, task_id) && task->bind_int64(2, t) && task->run(), "task");
      task->reset();
      for (int p = 0; p < kSearchMessagesPerTask; ++p, ++n) {
        // n runs on across tasks, so the word falls at n = 7, 1,007, 2,007 and so on: position 7
        // of every tenth task, 1,000 matches in all. It is written with a capital while the
        // searches ask for needle, so a match must ignore case.
        const std::string content = "Message " + std::to_string(n) + " about the parser, the lexer and " +
                                    (n % 1000 == 7 ? "the Needle" : "the tests") + " of this module.";
        check(message->bind_text(1, id_of(3, n)) && message->bind_text(2, task_id) && message->bind_int64(3, p) &&
                  message->bind_text(4, p % 2 ? "assistant" : "user") && message->bind_text(5, content) &&
                  message->bind_int64(6, n) && message->run(),
              "message");
        message->reset();
      }
    }
    check(db->execute("COMMIT").has_value(), "commit");
  }
  fs::path database() const { return dir_.path() / "app.db"; }

 private:
  bench::ScratchDir dir_;
};

const SearchFixture& search_fixture() {
  static const SearchFixture instance;
  return instance;
}

void BM_SearchMillionMessages(benchmark::State& state) {
  const auto& f = search_fixture();
  for (auto _ : state) {
    auto found = search_session_messages(f.database(), "needle", 50);
    // The data holds 1,000 matches, so the limit of 50 must be filled exactly.
    check(found && found->size() == 50, "search");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SearchMillionMessages)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RawSearchMillionMessages(benchmark::State& state) {
  const auto& f = search_fixture();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, message_search_sql.data(), static_cast<int>(message_search_sql.size()), &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, "needle", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, 50);
    std::size_t rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The columns are read so that SQLite has to hand over their text, which stepping alone does
      // not ask for.
      for (int c = 0; c < 3; ++c) benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
      ++rows;
    }
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    check(rows == 50, "raw search");
  }
}
BENCHMARK(BM_RawSearchMillionMessages)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
