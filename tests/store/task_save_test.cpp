/*
 * Checks what saving a task state writes to the database and to the two JSON files, and that a
 * save takes effect wholly or not at all. Small builders derive ids, tasks and messages from
 * numbers, so a test can rebuild the expected value at will. start() loads a home, hydrates its
 * tasks and traces the store's connection; a test then alters the TaskState, marks altered tasks
 * in changed_sessions and calls save_task_state. Results are read back through separate
 * connections or a fresh start, so they show committed data. The closing tests kill a saving child
 * process over and over and pin down the message fingerprint.
 */
#include "store/task_save.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "store/blob_store.hpp"
#include "store/session_details.hpp"
#include "store/task_database.hpp"
#include "tests/store/store_home.hpp"
#include "tests/support/file_text.hpp"

namespace orvo::store {
namespace {

namespace fs = std::filesystem;
using namespace protocol;
using test_support::Home;

// The kind fills the first eight hex digits and n the last twelve, so id_of(101, 1) is
// 00000065-0000-4000-8000-000000000001. Different kinds keep tasks, messages and projects from
// sharing an id. Zero padding makes ids of one kind sort by n, which the comparison in
// KilledSavesLeaveWholeStates relies on.
Uuid id_of(int kind, int n) { return *Uuid::parse(fmt::format("{:08x}-0000-4000-8000-{:012x}", kind, n)); }
const Uuid kSavedProject = id_of(9, 1);

// The task number is part of the id, so message 1 of task 1 and message 1 of task 2 do not clash.
// Even n gives a user message, odd n an assistant one. An empty content argument selects the
// default text, so a message with no content cannot be made here.
Message message(int task, int n, std::string content = {}) {
  Message m;
  m.id = id_of(100 + task, n);
  m.role = n % 2 ? MessageRole::assistant : MessageRole::user;
  m.content = content.empty() ? fmt::format("message {} of task {}", n, task) : std::move(content);
  m.created_at = 1000 + n;
  return m;
}

// The result depends on nothing but the arguments, so calling this again gives a value equal to
// the one saved earlier. updated_at follows n: task 2 gets 22.
AgentSession task(int n, int messages) {
  AgentSession s;
  s.id = id_of(1, n);
  s.project_id = kSavedProject;
  s.title = fmt::format("task {}", n);
  s.provider = ProviderKind::claude;
  s.created_at = 10;
  s.updated_at = 20 + n;
  for (int i = 0; i < messages; ++i) s.messages.push_back(message(n, i));
  return s;
}

// Every statement the store's connection starts, as prepared.
struct Trace {
  std::vector<std::string> statements;
  // SQLite keeps the address of this Trace as the callback's context, so the object must stay in
  // place while the connection runs statements. The callback receives the SQL with its parameters
  // unexpanded, which is why the text can be compared with the save_sql constants whatever values
  // were bound.
  void attach(sqlite3* db) {
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* self, void*, void* sql) {
          std::string text = static_cast<const char*>(sql);
          // For work done by a trigger SQLite passes a comment starting with -- in place of the
          // SQL. Dropping it leaves just the statements the store itself started.
          if (!text.starts_with("--")) static_cast<Trace*>(self)->statements.push_back(std::move(text));
          return 0;
        },
        this);
  }
  // The member is left empty, so two calls in a row split the trace into what each save did.
  std::vector<std::string> take() { return std::exchange(statements, {}); }
};

std::vector<std::string> statements(std::initializer_list<std::string_view> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// Gives a pointer into state.sessions, or null when no task has the id. Adding or erasing sessions
// can invalidate it, so look the task up again after such a change.
AgentSession* find(TaskState& state, const Uuid& id) {
  for (auto& s : state.sessions)
    if (s.id == id) return &s;
  return nullptr;
}

// The message rows of a task as (id, position, content), in position order.
std::vector<std::tuple<std::string, std::int64_t, std::string>> message_rows(const fs::path& database,
                                                                              const Uuid& task_id) {
  // This is a connection of its own, so it sees what was committed and nothing the store's
  // connection may still have pending.
  auto db = open_task_database(database).value();
  auto q = db.prepare("SELECT id, position, content FROM messages WHERE session_id = ?1 ORDER BY position, id").value();
  EXPECT_TRUE(q.bind_text(1, task_id.to_string()));
  std::vector<std::tuple<std::string, std::int64_t, std::string>> rows;
  while (q.step().value())
    rows.emplace_back(std::string(q.column_bytes(0)), q.column_int64(1), std::string(q.column_bytes(2)));
  return rows;
}

// The index in the vector is the position a save must store: positions run from 0 without gaps,
// also after a message has been taken out.
std::vector<std::tuple<std::string, std::int64_t, std::string>> expected_rows(const AgentSession& s) {
  std::vector<std::tuple<std::string, std::int64_t, std::string>> rows;
  for (std::size_t i = 0; i < s.messages.size(); ++i)
    rows.emplace_back(s.messages[i].id.to_string(), static_cast<std::int64_t>(i), s.messages[i].content);
  return rows;
}

// Meant for queries that give one row with an integer in front, such as count(*).
std::int64_t count(const fs::path& database, const std::string& sql) {
  auto db = open_task_database(database).value();
  auto q = db.prepare(sql).value();
  EXPECT_TRUE(q.step().value());
  return q.column_int64(0);
}

struct Loaded {
  TaskStore store;
  TaskState state;
  Trace trace;
};

// A fresh start on the home's app.db, with the trace on the store's
// connection and every task hydrated.
std::unique_ptr<Loaded> start(const Home& home) {
  // The object is on the heap before attach() runs, so the Trace address handed to SQLite stays
  // good when the pointer is returned to the test.
  auto loaded = std::make_unique<Loaded>(Loaded{home.store(), {}, {}});
  loaded->state = load_task_state(loaded->store).value();
  for (auto& s : loaded->state.sessions) EXPECT_TRUE(load_session_details(loaded->store, s));
  // The cache, and the connection in it, exist only after load_task_state has succeeded. Attaching
  // last also keeps the statements of the load out of the first trace a test takes.
  loaded->trace.attach(loaded->store.cache->connection.handle());
  return loaded;
}

// The steps share one store and one state, and each builds on what the step before it saved, so
// moving a step changes the statements expected of the later ones. Task 1 goes from 3 messages to
// 5, back to 3, then to 2, and finally disappears.
TEST(SaveTaskState, StatementTraceOfEachKindOfChange) {
  using namespace save_sql;
  Home home;
  // A row the load cannot read: never in written_sessions, never touched.
  home.sql("INSERT INTO sessions VALUES('" + id_of(1, 99).to_string() + "', '" + kSavedProject.to_string() +
           "', 'New task', 'Claude', NULL, 'idle', 1, 1, NULL, NULL);");
  auto run = start(home);
  TaskState& state = run->state;
  ASSERT_TRUE(state.sessions.empty());
  const Uuid a = id_of(1, 1);

  struct Step {
    const char* name;
    std::function<void(TaskState&)> change;
    std::vector<std::string> expected;
  };
  // Each list gives the exact order from begin to commit. The first save of a task upserts all its
  // messages and runs message_prune; later saves upsert just the messages whose rows would differ
  // and skip the prune. In both cases message_trim ends the message work. The first save also runs
  // delete_projects although the state has no projects.
  const std::vector<Step> steps = {
      {"first full write",
       [](TaskState& s) { add_session_to_task_state(s, task(1, 3)); },
       statements({begin, delete_projects, session_upsert, details_upsert, message_upsert, message_upsert,
                   message_upsert, message_prune, message_trim, commit})},
      {"nothing changed", [](TaskState&) {}, statements({begin, commit})},
      {"one message edited",
       [a](TaskState& s) {
         // One of three messages differs, so a single message_upsert follows; the rows of messages
         // 0 and 2 are already right. The session and details rows are written for a marked task
         // even though the edit touched neither.
         find(s, a)->messages[1].content = "edited";
         s.changed_sessions.insert(a);
       },
       statements({begin, session_upsert, details_upsert, message_upsert, message_trim, commit})},
      {"one message appended",
       [a](TaskState& s) {
         // Ids 3 and 4 land at positions 3 and 4, behind the rows already stored, so two upserts
         // are enough and nothing before them is rewritten.
         find(s, a)->messages.push_back(message(1, 3));
         find(s, a)->messages.push_back(message(1, 4));
         s.changed_sessions.insert(a);
       },
       statements({begin, session_upsert, details_upsert, message_upsert, message_upsert, message_trim, commit})},
      {"last two removed",
       [a](TaskState& s) {
         // Messages 3 and 4 drop off the end. No statement has to name them, because message_trim
         // clears the positions past the new length.
         find(s, a)->messages.resize(3);
         s.changed_sessions.insert(a);
       },
       statements({begin, session_upsert, details_upsert, message_trim, commit})},
      {"middle removed",
       [a](TaskState& s) {
         auto& m = find(s, a)->messages;
         // Without message 0, message 1 moves to position 0 and message 2 to position 1, so both
         // rows are written again. Message 0 needs a delete of its own: its old position 0 lies
         // inside the new length of 2, where trimming the tail does not reach.
         m.erase(m.begin());
         s.changed_sessions.insert(a);
       },
       statements({begin, session_upsert, details_upsert, message_upsert, message_upsert, message_delete,
                   message_trim, commit})},
      {"a changed summary: its row only",
       [](TaskState& s) {
         AgentSession summary = task(2, 0);
         // The message list is empty here because it was not loaded, not because the task has
         // none. A save that took it at face value would erase a stored conversation, so it must
         // leave details and messages alone.
         summary.details_loaded = false;
         add_session_to_task_state(s, summary);
       },
       statements({begin, session_upsert, commit})},
      {"an unchanged summary: nothing", [](TaskState&) {}, statements({begin, commit})},
      {"projects changed",
       [](TaskState& s) {
         // The place in this vector becomes the position column, which the last count of the test
         // checks for 'two'. A changed list is written as one delete_projects followed by an
         // upsert for each project.
         s.projects = {Project{kSavedProject, "one", "/w/one", 1}, Project{id_of(9, 2), "two", "/w/two", 2}};
       },
       statements({begin, delete_projects, project_upsert, project_upsert, commit})},
      {"the summary hydrated empty: rows deleted",
       [](TaskState& s) { find(s, id_of(1, 2))->details_loaded = true; },
       statements({begin, delete_session, delete_details, delete_messages, commit})},
      {"a task gone: rows deleted",
       [a](TaskState& s) { std::erase_if(s.sessions, [a](const AgentSession& t) { return t.id == a; }); },
       statements({begin, delete_session, delete_details, delete_messages, commit})},
  };

  // The last two steps mark nothing in changed_sessions, yet rows are deleted. Task 2 goes because
  // it is now loaded and has nothing in it; task 1 goes because it was written earlier and
  // state.sessions no longer holds it.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(state);
    // A save that finds the files unchanged writes neither.
    fs::remove(home.app_json);
    fs::remove(home.state_json);
    ASSERT_TRUE(save_task_state(run->store, state));
    EXPECT_EQ(run->trace.take(), step.expected);
    EXPECT_TRUE(state.changed_sessions.empty());
    EXPECT_FALSE(fs::exists(home.app_json));
    EXPECT_FALSE(fs::exists(home.state_json));
    // After the last step the task is gone and find() returns null, so the row comparison applies
    // only while it exists.
    if (auto* saved = find(state, a)) {
      EXPECT_EQ(message_rows(home.database, a), expected_rows(*saved));
    }
  }
  EXPECT_EQ(count(home.database, "SELECT count(*) FROM sessions"), 1);  // the unreadable row
  EXPECT_EQ(count(home.database, "SELECT count(*) FROM sessions WHERE provider = 'Claude'"), 1);
  EXPECT_EQ(count(home.database, "SELECT count(*) FROM session_details"), 0);
  EXPECT_EQ(count(home.database, "SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(count(home.database, "SELECT count(*) FROM projects WHERE name = 'two' AND position = 1"), 1);
}

// The first save sees a theme other than the one loaded and writes app.json. Deleting the file
// afterwards makes a needless second write visible, since the file would come back.
TEST(SaveTaskState, ChangedSettingsAreWrittenOnce) {
  Home home;
  auto run = start(home);
  run->state.theme = UiTheme::dark;
  ASSERT_TRUE(save_task_state(run->store, run->state));
  EXPECT_NE(test_support::read_text(home.app_json).find("dark"), std::string::npos);
  fs::remove(home.app_json);
  ASSERT_TRUE(save_task_state(run->store, run->state));
  EXPECT_FALSE(fs::exists(home.app_json));
}

// A message taken out of the middle, in the same run or after a restart, is
// gone at the next start.
TEST(SaveTaskState, MiddleMessageRemovedStaysGone) {
  // Erasing index 2 of five leaves messages 0, 1, 3 and 4 at positions 0 to 3. One pass erases in
  // the run that wrote the rows, the other in a run that knows them only from loading, so the
  // removal must not depend on having saved the message earlier in the same process.
  for (bool restart_first : {false, true}) {
    SCOPED_TRACE(restart_first ? "after a restart" : "in the same run");
    Home home;
    const Uuid a = id_of(1, 1);
    {
      // The block ends this run before the next one starts, so the later start reads the database
      // and shares no memory with it.
      auto run = start(home);
      add_session_to_task_state(run->state, task(1, 5));
      ASSERT_TRUE(save_task_state(run->store, run->state));
      if (!restart_first) {
        auto& m = find(run->state, a)->messages;
        m.erase(m.begin() + 2);
        run->state.changed_sessions.insert(a);
        ASSERT_TRUE(save_task_state(run->store, run->state));
      }
    }
    if (restart_first) {
      auto run = start(home);
      auto& m = find(run->state, a)->messages;
      ASSERT_EQ(m.size(), 5u);
      m.erase(m.begin() + 2);
      run->state.changed_sessions.insert(a);
      ASSERT_TRUE(save_task_state(run->store, run->state));
    }
    auto run = start(home);
    AgentSession expected = task(1, 5);
    expected.messages.erase(expected.messages.begin() + 2);
    EXPECT_EQ(find(run->state, a)->messages, expected.messages);
  }
}

TEST(SaveTaskState, StoredRecordAndMessageColumns) {
  Home home;
  auto run = start(home);
  AgentSession plain = task(1, 1);
  AgentSession queued = task(2, 1);
  // The second task fills fields the first leaves unset, so each optional column and record member
  // is seen both absent and present.
  queued.queued_messages.push_back(QueuedMessage{id_of(7, 1), "later", std::nullopt, {}, 5});
  queued.messages[0].turn_id = id_of(8, 1);
  queued.messages[0].display_content = "shown";
  queued.messages[0].attachments.push_back(MessageAttachment{"/w/a.png", "@a", "a.png", false, true, "orvo-blob:x"});
  add_session_to_task_state(run->state, plain);
  add_session_to_task_state(run->state, queued);
  ASSERT_TRUE(save_task_state(run->store, run->state));

  auto db = open_task_database(home.database).value();
  auto data = [&](const Uuid& id) {
    auto q = db.prepare("SELECT data FROM session_details WHERE session_id = ?1").value();
    EXPECT_TRUE(q.bind_text(1, id.to_string()));
    EXPECT_TRUE(q.step().value());
    return std::string(q.column_bytes(0));
  };
  // The record is compared as text, so the order of its members is pinned too. Without queued
  // messages it ends in turns, transcript_blocks; with them it ends in queued_messages,
  // transcript_blocks, turns. Messages have a table of their own and must not be repeated in the
  // record.
  const std::string plain_text = data(plain.id);
  EXPECT_TRUE(plain_text.starts_with("{\"id\":\"" + plain.id.to_string() + "\",\"title\":\"task 1\",\"project_id\""))
      << plain_text;
  EXPECT_TRUE(plain_text.ends_with(",\"provider_cursor\":null,\"turns\":[],\"transcript_blocks\":[]}")) << plain_text;
  EXPECT_EQ(plain_text.find("\"messages\""), std::string::npos);
  const std::string queued_text = data(queued.id);
  EXPECT_TRUE(queued_text.ends_with(
      ",\"provider_cursor\":null,\"queued_messages\":[{\"id\":\"" + id_of(7, 1).to_string() +
      "\",\"content\":\"later\",\"created_at\":5}],\"transcript_blocks\":[],\"turns\":[]}"))
      << queued_text;
  EXPECT_EQ(queued_text.find("\"messages\""), std::string::npos);

  // quote() gives the bare word NULL for a missing value and puts text in single quotes, so a
  // missing value cannot pass for a string. Ordering by session_id brings the plain task, whose id
  // ends in 1, before the queued one.
  auto q = db.prepare(
                 "SELECT quote(turn_id), quote(display_content), attachments, role, streaming, created_at "
                 "FROM messages ORDER BY session_id")
               .value();
  ASSERT_TRUE(q.step().value());
  EXPECT_EQ(q.column_bytes(0), "NULL");
  EXPECT_EQ(q.column_bytes(1), "NULL");
  EXPECT_EQ(q.column_bytes(2), "[]");
  EXPECT_EQ(q.column_bytes(3), "user");
  ASSERT_TRUE(q.step().value());
  EXPECT_EQ(q.column_bytes(0), "'" + id_of(8, 1).to_string() + "'");
  EXPECT_EQ(q.column_bytes(1), "'shown'");
  EXPECT_EQ(q.column_bytes(2),
            R"([{"path":"/w/a.png","mention":"@a","name":"a.png","is_dir":false,"is_image":true,)"
            R"("blob_reference":"orvo-blob:x"}])");
  EXPECT_EQ(q.column_int64(5), 1000);

  // The numbers are created_at, 10, and updated_at, 20 + 2 = 22, both from task(). Fields that
  // task() leaves unset come out as nullopt.
  auto row = build_session_row(queued);
  EXPECT_EQ(row, (SessionRow{queued.id.to_string(), kSavedProject.to_string(), "task 2", std::nullopt, "claude",
                             std::nullopt, "idle", 10, 22, std::nullopt}));
}

TEST(SaveTaskState, AFailedRemovalRollsBackAndIsRepeated) {
  using namespace save_sql;
  Home home;
  auto run = start(home);
  TaskState& state = run->state;
  state.projects = {Project{kSavedProject, "one", "/w/one", 1}};
  add_session_to_task_state(state, task(1, 2));
  add_session_to_task_state(state, task(2, 2));
  ASSERT_TRUE(save_task_state(run->store, state));
  run->trace.take();
  // The trigger stops the save at delete_session, which runs after the project, session and
  // message statements. By then there is finished work in the transaction, so the counts below can
  // tell a rollback from a partial write.
  home.sql("CREATE TRIGGER block_removal BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'removal blocked'); END;");

  const Uuid gone = id_of(1, 1);
  std::erase_if(state.sessions, [gone](const AgentSession& t) { return t.id == gone; });
  state.projects.push_back(Project{id_of(9, 2), "two", "/w/two", 2});
  find(state, id_of(1, 2))->title = "renamed";
  state.changed_sessions.insert(id_of(1, 2));

  auto failed = save_task_state(run->store, state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "removal blocked");
  // The mark must outlive the failure. If it were cleared, the next save would not know that the
  // rename is still unwritten.
  EXPECT_EQ(state.changed_sessions, std::unordered_set<Uuid>{id_of(1, 2)});
  EXPECT_EQ(count(home.database, "SELECT count(*) FROM sessions"), 2);
  EXPECT_EQ(count(home.database, "SELECT count(*) FROM sessions WHERE title = 'renamed'"), 0);
  EXPECT_EQ(count(home.database, "SELECT count(*) FROM projects"), 1);
  EXPECT_EQ(message_rows(home.database, gone), expected_rows(task(1, 2)));
  run->trace.take();

  home.sql("DROP TRIGGER block_removal;");
  ASSERT_TRUE(save_task_state(run->store, state));
  // The retry does the whole change again: projects, rename and removal. No message_upsert appears
  // because the messages of task 2 are the same as in the first save, which did commit.
  EXPECT_EQ(run->trace.take(),
            statements({begin, delete_projects, project_upsert, project_upsert, session_upsert, details_upsert,
                        message_trim, delete_session, delete_details, delete_messages, commit}));
  EXPECT_EQ(count(home.database, "SELECT count(*) FROM sessions"), 1);
  EXPECT_EQ(count(home.database, "SELECT count(*) FROM sessions WHERE title = 'renamed'"), 1);
  EXPECT_EQ(count(home.database, "SELECT count(*) FROM projects"), 2);
  EXPECT_TRUE(message_rows(home.database, gone).empty());
}

TEST(SaveTaskState, APathThatIsNotUnicodeFailsTheSave) {
  Home home;
  auto run = start(home);
  add_session_to_task_state(run->state, task(1, 1));
  ASSERT_TRUE(save_task_state(run->store, run->state));
  // Neither 0xFF nor 0xFE can occur in UTF-8 text. One case reaches the check through a project
  // path, the other through an attachment of a message that is already stored.
  const std::vector<std::pair<const char*, std::function<void(TaskState&)>>> cases = {
      {"project", [](TaskState& s) { s.projects.push_back(Project{kSavedProject, "p", "/w/\xff", 1}); }},
      {"attachment",
       [](TaskState& s) {
         s.sessions[0].messages[0].attachments.push_back(MessageAttachment{"/w/\xfe", "@", "a", false, false, {}});
         s.changed_sessions.insert(s.sessions[0].id);
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Each case alters a copy, so the bad project of the first does not leak into the second. The
    // store is shared, which means the second save also runs after a failed one.
    TaskState state = run->state;
    change(state);
    auto failed = save_task_state(run->store, state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(count(home.database, "SELECT count(*) FROM projects"), 0);
    EXPECT_EQ(count(home.database, "SELECT count(*) FROM messages WHERE attachments <> '[]'"), 0);
  }
}

TEST(SaveTaskState, AMessageIdOfAnotherTaskFailsTheSave) {
  Home home;
  auto run = start(home);
  add_session_to_task_state(run->state, task(1, 2));
  ASSERT_TRUE(save_task_state(run->store, run->state));
  AgentSession thief = task(2, 1);
  // This id is the one task 1 already stored for its message 1. An upsert going by the id alone
  // could take that row over, so the save has to fail, keep the row of task 1 and store nothing of
  // task 2.
  thief.messages.push_back(message(1, 1, "taken"));
  add_session_to_task_state(run->state, thief);

  auto failed = save_task_state(run->store, run->state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "message " + id_of(101, 1).to_string() + " belongs to another task");
  EXPECT_EQ(message_rows(home.database, id_of(1, 1)), expected_rows(task(1, 2)));
  EXPECT_EQ(count(home.database, "SELECT count(*) FROM sessions"), 1);
  EXPECT_TRUE(run->state.changed_sessions.contains(id_of(1, 2)));
}

TEST(SaveTaskState, LargeInlineImagesOfChangedTasksMoveToBlobs) {
  Home home;
  auto run = start(home);
  // 9000 bytes become 12000 base64 characters, enough for the image to be moved out. The existing
  // reference and the tiny inline image next to it must come back as they were.
  const std::string large = "data:image/png;base64," + base64_encode(std::string(9000, 'x'));
  const std::vector<std::string> urls = {large, "orvo-blob:0123456789abcdef.png", "data:image/png;base64,eHg="};
  ActivityItem item;
  item.id = id_of(6, 1);
  item.image_urls = urls;
  AgentSession changed = task(1, 1);
  changed.transcript_blocks.push_back(TranscriptBlock{0, std::nullopt, {item}});
  AgentSession unchanged = changed;
  unchanged.id = id_of(1, 2);
  // Otherwise both tasks would hold message id_of(101, 0), the kind of clash
  // AMessageIdOfAnotherTaskFailsTheSave covers.
  unchanged.messages.clear();
  run->state.sessions.push_back(unchanged);  // not marked changed
  add_session_to_task_state(run->state, changed);
  ASSERT_TRUE(save_task_state(run->store, run->state));

  // The save replaces the image in the state in memory as well as in the stored record. The count
  // at the end finds the new reference in one details row, so the record was built after the
  // replacement.
  const auto& moved = find(run->state, changed.id)->transcript_blocks[0].activities[0].image_urls;
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_TRUE(moved[0].starts_with("orvo-blob:")) << moved[0].substr(0, 40);
  EXPECT_TRUE(fs::exists(*resolve_blob_reference(*run->store.paths.blob_store, moved[0])));
  EXPECT_EQ(moved[1], urls[1]);
  EXPECT_EQ(moved[2], urls[2]);
  EXPECT_EQ(find(run->state, unchanged.id)->transcript_blocks[0].activities[0].image_urls, urls);
  EXPECT_EQ(count(home.database, "SELECT count(*) FROM session_details WHERE instr(data, '" + moved[0] + "') > 0"), 1);
}

// Saves of a child killed at random: every reload is a whole committed state.
// State k is a function of k: tasks come and go, messages are edited,
// appended and taken out of the middle, and the project is named after k.
AgentSession generation_task(int n, int k) {
  AgentSession s = task(n, 0);
  s.updated_at = static_cast<std::uint64_t>(k);
  s.title = fmt::format("task {} at {}", n, k);
  // For n = 1 and k = 3 the bound is 4 + 22 % 5 = 6 and j = 0 is skipped, leaving messages 1 to 5.
  // Their revisions are 3 / (j + 1): 1, 1, 0, 0, 0. Message j changes its text once in j + 1
  // generations, so early messages are edited often and late ones seldom.
  for (int j = 0; j < 4 + (k * 7 + n) % 5; ++j) {
    if ((j + k) % 6 == 3) continue;
    s.messages.push_back(message(n, j, fmt::format("task {} message {} rev {}", n, j, k / (j + 1))));
  }
  return s;
}

// Generation 0 leaves out tasks 0 and 5, generation 1 just task 4, so there are four or five tasks
// each time. They come in ascending id order, as the check after a reload expects.
std::vector<AgentSession> generation_tasks(int k) {
  std::vector<AgentSession> tasks;
  for (int n = 0; n < 6; ++n)
    if ((k + n) % 5 != 0) tasks.push_back(generation_task(n, k));
  return tasks;
}

// The generation app.db holds, from its project's name; -1 for none.
int stored_generation(const TaskState& state) {
  if (state.projects.empty()) return -1;
  return std::stoi(state.projects[0].name);
}

// Tasks of the previous generation that k leaves out simply vanish from the vector, and the save
// has to notice and delete them. The others are all marked, whether or not their content changed.
void set_generation(TaskState& state, int k) {
  state.projects = {Project{kSavedProject, std::to_string(k), "/w", 1}};
  state.sessions = generation_tasks(k);
  for (const auto& s : state.sessions) state.changed_sessions.insert(s.id);
}

// Runs in the child and continues from the generation it finds stored. A byte goes into the pipe
// only after a save has succeeded, so the parent's count cannot run ahead of the database. _exit
// skips the exit handlers and buffered output inherited from the test process; codes 2, 3 and 4
// separate a failed load, details load and save.
[[noreturn]] void save_until_killed(const Home& home, int progress) {
  TaskStore store = home.store();
  auto state = load_task_state(store, [](std::string_view) {});
  if (!state) ::_exit(2);
  for (auto& s : state->sessions)
    if (!load_session_details(store, s)) ::_exit(3);
  for (int k = stored_generation(*state) + 1;; ++k) {
    set_generation(*state, k);
    if (!save_task_state(store, *state)) ::_exit(4);
    if (::write(progress, "x", 1) != 1) ::_exit(0);
  }
}

TEST(SaveTaskState, KilledSavesLeaveWholeStates) {
  Home home;
  // Held open so that no reload is the last connection to close, which
  // would checkpoint and sync the whole file each round.
  auto keeper = open_task_database(home.database);
  ASSERT_TRUE(keeper);
  std::mt19937 random(7);
  int committed = -1;
  int kills = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // 200 kills are done however long they take; beyond that the loop goes on to at most 600 while
  // the four seconds last.
  while (kills < 200 || (kills < 600 && std::chrono::steady_clock::now() < deadline)) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      save_until_killed(home, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    const int rounds = static_cast<int>(random() % 3);
    for (int done = 0; done < rounds; ++done) {
      pollfd wait{pipe_fds[0], POLLIN, 0};
      ASSERT_EQ(::poll(&wait, 1, 20'000), 1) << "the saver made no progress";
      char byte;
      ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1);
      ++committed;
    }
    // Kill somewhere inside the next save, or during the start-up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 3000);
    while (std::chrono::steady_clock::now() < until) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Saves reported but not read yet.
    char reported[256];
    // The child has been reaped and the parent closed its own write end, so read returns 0 once
    // the pipe is empty instead of blocking. Each byte left stands for one save.
    for (ssize_t n; (n = ::read(pipe_fds[0], reported, sizeof reported)) > 0;) committed += static_cast<int>(n);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver exited with " << WEXITSTATUS(status);
    ++kills;

    TaskStore store = home.store();
    TaskState state = load_task_state(store, [](std::string_view) {}).value();
    for (auto& s : state.sessions) ASSERT_TRUE(load_session_details(store, s));
    const int stored = stored_generation(state);
    // The last save reported, or the one after it, committed but killed
    // before its report: never anything older or newer.
    ASSERT_GE(stored, committed);
    ASSERT_LE(stored, committed + 1);
    // Suppose 7 was stored. The child's first report raises committed to 8, and a kill during the
    // next save leaves 8 or 9 in the database. Taking over the stored number keeps the next
    // child's reports in step, since it starts at stored + 1.
    committed = stored;
    if (stored < 0) {
      EXPECT_TRUE(state.sessions.empty());
      continue;
    }
    std::vector<AgentSession> expected = generation_tasks(stored);
    ASSERT_EQ(state.sessions.size(), expected.size()) << "generation " << stored;
    // All tasks of a generation have the same updated_at, so the times give no order among them.
    // Sorting by id matches the order of generation_tasks.
    std::sort(state.sessions.begin(), state.sessions.end(),
              [](const AgentSession& x, const AgentSession& y) { return x.id < y.id; });
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(state.sessions[i].title, expected[i].title) << "generation " << stored;
      ASSERT_EQ(state.sessions[i].messages, expected[i].messages) << "generation " << stored;
    }
  }
  // If every child died while still loading, all the checks above would pass with committed at -1.
  // This makes sure that real saves were under way.
  EXPECT_GT(committed, 100);
}

TEST(SaveTaskState, MessageFingerprintCoversEveryStoredColumn) {
  const Message base = [] {
    Message m = message(1, 1, "twelve bytes");
    m.attachments.push_back(MessageAttachment{"/a", "@a", "a", false, false, std::nullopt});
    return m;
  }();
  // Turn, display and attachment blob go from absent to present with a default value. The two are
  // different contents, so a fingerprint that mixed them up would leave a stale row. The added NUL
  // byte tests the length: a hash over zero-padded words would miss it unless the length is mixed
  // in.
  const std::vector<std::pair<const char*, std::function<void(Message&)>>> changes = {
      {"content", [](Message& m) { m.content = "twelve bytez"; }},
      {"content length", [](Message& m) { m.content += '\0'; }},
      {"role", [](Message& m) { m.role = MessageRole::system; }},
      {"streaming", [](Message& m) { m.streaming = true; }},
      {"created_at", [](Message& m) { m.created_at += 1; }},
      {"turn", [](Message& m) { m.turn_id = Uuid(); }},
      {"display", [](Message& m) { m.display_content = ""; }},
      {"attachment path", [](Message& m) { m.attachments[0].path = "/b"; }},
      {"attachment blob", [](Message& m) { m.attachments[0].blob_reference = ""; }},
      {"attachment image", [](Message& m) { m.attachments[0].is_image = true; }},
      {"no attachment", [](Message& m) { m.attachments.clear(); }},
  };
  const std::uint64_t original = message_fingerprint(base, 3);
  EXPECT_EQ(message_fingerprint(base, 3), original);
  // The second argument counts as well, so the same message gets another fingerprint when that
  // number changes.
  EXPECT_NE(message_fingerprint(base, 4), original);
  for (const auto& [name, change] : changes) {
    Message m = base;
    change(m);
    EXPECT_NE(message_fingerprint(m, 3), original) << name;
  }
  // The empty message, computed by hand from the mixing rule.
  Message empty;
  empty.id = Uuid();
  // Xor, multiply modulo 2^64, rotate left by 23. Each result feeds the next call, so the order of
  // the words matters as much as their values.
  auto mix = [](std::uint64_t s, std::uint64_t w) { return std::rotl((s ^ w) * 0x100000001b3ULL, 23); };
  std::uint64_t s = 0xcbf29ce484222325ULL;
  // The eleven words stand in the order they must be mixed. The fourth hashes the role name, so
  // this also fixes user as the role of a default message.
  for (std::uint64_t w : {std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0}, fnv1a64("user"), std::uint64_t{0},
                          std::uint64_t{0}, ~std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0},
                          std::uint64_t{0}})
    s = mix(s, w);
  EXPECT_EQ(message_fingerprint(empty, 0), s);
}

}  // namespace
}  // namespace orvo::store
