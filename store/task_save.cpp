/*
 * Decides by hashes and fingerprints what differs from the last save and writes that much.
 * save_task_state moves inline images out, takes the store's lock, rewrites the two JSON files if
 * their hashes changed, then calls write_database. There a task is skipped, gets its session row
 * alone, or goes through write_in_full, which compares message fingerprints with the cached map.
 * Database results are gathered in Pending and reach the shared SaveCache after the commit, so the
 * cache doesn't run ahead of the tables.
 */
#include "store/task_save.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/app_files.hpp"
#include "store/blob_store.hpp"
#include "json/json.hpp"

namespace orvo::store {

using protocol::AgentSession;
using protocol::Message;

namespace save_sql {
// write_projects empties the table first, so the conflict branch is reached just when the list
// holds the same id twice; the later entry then wins.
const std::string_view project_upsert =
    "INSERT INTO projects(id, name, path, position, created_at)\n"
    "VALUES(?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "    name       = excluded.name,\n"
    "    path       = excluded.path,\n"
    "    position   = excluded.position,\n"
    "    created_at = excluded.created_at";

const std::string_view session_upsert =
    "INSERT INTO sessions(\n"
    "    id, project_id, title, auto_title, provider, model, status,\n"
    "    created_at, updated_at, last_reply_at\n"
    ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "    project_id    = excluded.project_id,\n"
    "    title         = excluded.title,\n"
    "    auto_title    = excluded.auto_title,\n"
    "    provider      = excluded.provider,\n"
    "    model         = excluded.model,\n"
    "    status        = excluded.status,\n"
    "    created_at    = excluded.created_at,\n"
    "    updated_at    = excluded.updated_at,\n"
    "    last_reply_at = excluded.last_reply_at";

const std::string_view details_upsert =
    "INSERT INTO session_details(session_id, data)\n"
    "VALUES(?1, ?2)\n"
    "ON CONFLICT(session_id) DO UPDATE SET data = excluded.data";

// When the id exists under another session, the final WHERE turns the update into a no-op with
// zero changed rows, which upsert_message reports as a failure.
const std::string_view message_upsert =
    "INSERT INTO messages(\n"
    "    id, session_id, turn_id, position, role, content, display_content,\n"
    "    attachments, created_at, streaming\n"
    ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "    session_id = excluded.session_id,\n"
    "    turn_id    = excluded.turn_id,\n"
    "    position   = excluded.position,\n"
    "    role       = excluded.role,\n"
    "    content    = excluded.content,\n"
    "    display_content = excluded.display_content,\n"
    "    attachments = excluded.attachments,\n"
    "    created_at = excluded.created_at,\n"
    "    streaming  = excluded.streaming\n"
    "WHERE messages.session_id = excluded.session_id";

// json_each turns the bound array into rows, so one parameter carries a list of whatever length.
// For an empty array NOT IN holds for every id, and the task's messages are all deleted.
const std::string_view message_prune =
    "DELETE FROM messages WHERE session_id = ?1\n"
    "    AND id NOT IN (SELECT value FROM json_each(?2))";
}  // namespace save_sql

namespace {

constexpr std::uint64_t fnv_offset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnv_prime = 0x100000001b3ULL;

// A running 64-bit hash over words. The order of absorbed words counts, so a changed order gives
// other fingerprints and makes messages look changed.
struct Mixer {
  std::uint64_t s = fnv_offset;
  // Multiplication carries a difference only towards higher bits; the rotation brings the top 23
  // bits down so that they affect the following rounds too.
  void absorb(std::uint64_t w) { s = std::rotl((s ^ w) * fnv_prime, 23); }
  void absorb_uuid(const Uuid& id) {
    const auto& b = id.bytes();
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    for (int i = 0; i < 8; ++i) high = (high << 8) | b[i];
    for (int i = 8; i < 16; ++i) low = (low << 8) | b[i];
    absorb(high);
    absorb(low);
  }
  // The leading 0 or 1 keeps a missing text apart from an empty one, which are stored differently
  // (NULL and '').
  void absorb_optional_text(const std::optional<std::string>& text) {
    if (!text) {
      absorb(0);
      return;
    }
    absorb(1);
    absorb(fnv1a64(*text));
  }
};

// Takes at most 8 bytes, as a larger shift would be undefined. Bytes 0x41 0x42 give 0x4241, and a
// count of 0 gives 0. The cast to unsigned char stops bytes from 0x80 up from spreading sign bits
// over the word.
std::uint64_t little_endian_word(const char* bytes, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return word;
}

// The JSON name of an enumeration value, as the record writers give it.
template <class E>
std::string enum_text(E value) {
  // The quotes are cut off by position: of the six characters in "abcd", the middle four remain.
  auto quoted = json::to_string(value);
  // An enumeration always encodes, as a quoted plain name.
  return quoted->substr(1, quoted->size() - 2);
}

// SQLite integers are signed: values up to 2^63 - 1 keep their value, larger ones turn negative.
std::int64_t stored_int(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// True for a loaded task with nothing in it worth a row. Without the details_loaded test, a task
// whose messages are simply not in memory could pass for empty and have its rows deleted.
bool is_empty_hydrated(const AgentSession& session) {
  return session.details_loaded && session.turns.empty() && session.messages.empty() && !session.provider_cursor;
}

// Step 1: only the tasks about to be written carry new images.
void externalize_images(const BlobStore& blobs, TaskState& state) {
  if (state.changed_sessions.empty()) return;
  for (auto& session : state.sessions) {
    if (!state.changed_sessions.contains(session.id)) continue;
    for (auto& block : session.transcript_blocks) {
      for (auto& item : block.activities) {
        for (auto& url : item.image_urls) {
          if (url.starts_with("orvo-blob:")) continue;
          std::string replaced = externalize_data_uri(blobs, url);
          // The replacement is taken only when shorter, so a URL that gains nothing by moving out
          // stays inline.
          if (replaced.size() < url.size()) url = std::move(replaced);
        }
      }
    }
  }
}

Result<void> bind_optional_text(sqlite::Statement& statement, int index, const std::optional<std::string>& text) {
  return text ? statement.bind_text(index, *text) : statement.bind_null(index);
}

Result<void> upsert_session_row(sqlite::Connection& db, const AgentSession& session) {
  const SessionRow row = build_session_row(session);
  auto statement = ORVO_TRY(db.prepare(save_sql::session_upsert));
  ORVO_TRY_VOID(statement.bind_text(1, row.id));
  ORVO_TRY_VOID(statement.bind_text(2, row.project_id));
  ORVO_TRY_VOID(statement.bind_text(3, row.title));
  ORVO_TRY_VOID(bind_optional_text(statement, 4, row.auto_title));
  ORVO_TRY_VOID(statement.bind_text(5, row.provider));
  ORVO_TRY_VOID(bind_optional_text(statement, 6, row.model));
  ORVO_TRY_VOID(statement.bind_text(7, row.status));
  ORVO_TRY_VOID(statement.bind_int64(8, row.created_at));
  ORVO_TRY_VOID(statement.bind_int64(9, row.updated_at));
  ORVO_TRY_VOID(row.last_reply_at ? statement.bind_int64(10, *row.last_reply_at) : statement.bind_null(10));
  return statement.run();
}

Result<void> write_projects(sqlite::Connection& db, const std::vector<protocol::Project>& projects) {
  // Clearing the table is what removes projects gone from the list; the rest are inserted anew
  // with their list index as position. The enclosing transaction hides the empty table from other
  // connections.
  ORVO_TRY_VOID(db.execute(save_sql::delete_projects.data()));
  for (std::size_t position = 0; position < projects.size(); ++position) {
    const auto& project = projects[position];
    // The path must be UTF-8 text; the projects list encoding has checked it.
    auto statement = ORVO_TRY(db.prepare(save_sql::project_upsert));
    ORVO_TRY_VOID(statement.bind_text(1, project.id.to_string()));
    ORVO_TRY_VOID(statement.bind_text(2, project.name));
    ORVO_TRY_VOID(statement.bind_text(3, project.path.native()));
    ORVO_TRY_VOID(statement.bind_int64(4, static_cast<std::int64_t>(position)));
    ORVO_TRY_VOID(statement.bind_int64(5, stored_int(project.created_at)));
    ORVO_TRY_VOID(statement.run());
  }
  return {};
}

Result<void> upsert_message(sqlite::Connection& db, const std::string& session_id, const Message& message,
                            std::uint64_t position) {
  const std::string attachments = ORVO_TRY(json::to_string(message.attachments));
  const std::string id = message.id.to_string();
  auto statement = ORVO_TRY(db.prepare(save_sql::message_upsert));
  ORVO_TRY_VOID(statement.bind_text(1, id));
  ORVO_TRY_VOID(statement.bind_text(2, session_id));
  if (message.turn_id)
    ORVO_TRY_VOID(statement.bind_text(3, message.turn_id->to_string()));
  else
    ORVO_TRY_VOID(statement.bind_null(3));
  ORVO_TRY_VOID(statement.bind_int64(4, static_cast<std::int64_t>(position)));
  ORVO_TRY_VOID(statement.bind_text(5, message_role_text(message.role)));
  ORVO_TRY_VOID(statement.bind_text(6, message.content));
  ORVO_TRY_VOID(bind_optional_text(statement, 7, message.display_content));
  ORVO_TRY_VOID(statement.bind_text(8, attachments));
  ORVO_TRY_VOID(statement.bind_int64(9, stored_int(message.created_at)));
  ORVO_TRY_VOID(statement.bind_int64(10, message.streaming ? 1 : 0));
  // sqlite3_changes reports on the latest finished write of the connection, so no other write may
  // come between this run and the check below it.
  ORVO_TRY_VOID(statement.run());
  // The upsert leaves a row of another task alone; moving it would take the
  // message from that task without a word.
  if (sqlite3_changes(db.handle()) == 0) return fail("message " + id + " belongs to another task");
  return {};
}

Result<void> run_with_id(sqlite::Connection& db, std::string_view sql, const std::string& id) {
  auto statement = ORVO_TRY(db.prepare(sql));
  ORVO_TRY_VOID(statement.bind_text(1, id));
  return statement.run();
}

using MessageMap = std::vector<WrittenMessage>;

// Rows the trim cannot reach: messages taken out before the new end. When
// every message kept its position there are none, and no set is built.
std::vector<Uuid> removed_before_end(const MessageMap& previous, const std::vector<Message>& messages) {
  // With previous A B C D and now A C, shared is 2 and the lists part at index 1. B is returned;
  // D, at old position 3, is left to the trim, which deletes from position 2 on.
  const std::size_t shared = std::min(previous.size(), messages.size());
  std::size_t p = 0;
  while (p < shared && previous[p].id == messages[p].id) ++p;
  std::vector<Uuid> removed;
  // The common stretch is unchanged, so leftover old rows sit at or past the new end, where the
  // trim finds them.
  if (p == shared) return removed;
  std::unordered_set<Uuid> kept;
  kept.reserve(messages.size());
  for (const auto& message : messages) kept.insert(message.id);
  for (; p < shared; ++p)
    if (!kept.contains(previous[p].id)) removed.push_back(previous[p].id);
  return removed;
}

// Steps 1-5 of a full write; returns the task's new message map.
Result<MessageMap> write_in_full(sqlite::Connection& db, const AgentSession& session, const MessageMap* previous) {
  const std::string record = ORVO_TRY(protocol::write_stored_agent_session(session));
  const std::string id = session.id.to_string();
  ORVO_TRY_VOID(upsert_session_row(db, session));
  {
    auto statement = ORVO_TRY(db.prepare(save_sql::details_upsert));
    ORVO_TRY_VOID(statement.bind_text(1, id));
    ORVO_TRY_VOID(statement.bind_text(2, record));
    ORVO_TRY_VOID(statement.run());
  }

  const std::uint64_t count = session.messages.size();
  MessageMap written;
  written.reserve(session.messages.size());
  for (std::uint64_t position = 0; position < count; ++position) {
    const Message& message = session.messages[position];
    const std::uint64_t fingerprint = message_fingerprint(message, position);
    // Recorded before the skip test, so the new map also lists messages that need no write, and
    // its index equals the message's position.
    written.push_back(WrittenMessage{message.id, fingerprint});
    // The same id at another position had another fingerprint.
    if (previous && position < previous->size() && (*previous)[position].id == message.id &&
        (*previous)[position].fingerprint == fingerprint)
      continue;
    ORVO_TRY_VOID(upsert_message(db, id, message, position));
  }

  if (previous) {
    // These rows lie below the new end and would survive the trim. The session id in the statement
    // spares a row that belongs to another task.
    for (const auto& message_id : removed_before_end(*previous, session.messages)) {
      auto statement = ORVO_TRY(db.prepare(save_sql::message_delete));
      ORVO_TRY_VOID(statement.bind_text(1, message_id.to_string()));
      ORVO_TRY_VOID(statement.bind_text(2, id));
      ORVO_TRY_VOID(statement.run());
    }
  } else {
    // Nothing is known of the rows an earlier run left: one check by id.
    json::Writer ids;
    ids.begin_array();
    for (const auto& message : session.messages) ids.string(message.id.to_string());
    ids.end_array();
    const std::string list = ORVO_TRY(std::move(ids).finish());
    auto statement = ORVO_TRY(db.prepare(save_sql::message_prune));
    ORVO_TRY_VOID(statement.bind_text(1, id));
    ORVO_TRY_VOID(statement.bind_text(2, list));
    ORVO_TRY_VOID(statement.run());
  }

  // Listed messages now have positions below count, so a row at count or above is a dropped tail:
  // going from three messages to two deletes position 2. A count of 0 clears the task.
  auto trim = ORVO_TRY(db.prepare(save_sql::message_trim));
  ORVO_TRY_VOID(trim.bind_text(1, id));
  ORVO_TRY_VOID(trim.bind_int64(2, static_cast<std::int64_t>(count)));
  ORVO_TRY_VOID(trim.run());
  return written;
}

// What a transaction changes in the cache, applied only once it commits.
struct Pending {
  // Empty when the projects were not rewritten, in which case the cached hash stays.
  std::optional<std::uint64_t> projects_hash;
  std::vector<Uuid> written;
  // Holds tasks written in full. A task saved by its session row alone appears in written but not
  // here, so its later full write may find no map and prune by id instead.
  std::vector<std::pair<Uuid, MessageMap>> messages;
  std::vector<Uuid> removed;
};

Result<Pending> write_database(SaveCache& cache, const TaskState& state) {
  sqlite::Connection& db = cache.connection;
  Pending pending;
  // A deferred transaction takes no lock until a statement needs one, so a save that finds no
  // difference in the database part writes nothing.
  auto transaction = ORVO_TRY(sqlite::Transaction::begin(db, save_sql::begin.data()));

  const std::uint64_t projects_hash = fnv1a64(ORVO_TRY(projects_to_compact_json(state.projects)));
  if (projects_hash != cache.projects_hash) {
    ORVO_TRY_VOID(write_projects(db, state.projects));
    pending.projects_hash = projects_hash;
  }

  std::unordered_set<Uuid> present;
  present.reserve(state.sessions.size());
  for (const auto& session : state.sessions) {
    // Skipping before the insert into present has a second effect: a task written earlier that has
    // since become empty is deleted by the loop over written_sessions.
    if (is_empty_hydrated(session)) continue;
    present.insert(session.id);
    const bool changed = state.changed_sessions.contains(session.id);
    // Details and messages are not in memory here, so a full write would replace the stored ones
    // with emptiness. The session row is updated and the other two tables are left alone.
    if (!session.details_loaded) {
      if (!changed) continue;
      ORVO_TRY_VOID(upsert_session_row(db, session));
      pending.written.push_back(session.id);
      continue;
    }
    // Being unmarked is not enough to skip: a loaded task that the cache doesn't list is written
    // in full once, which also gives later saves a message map to compare with.
    if (!changed && cache.written_sessions.contains(session.id)) continue;
    auto found = cache.message_fingerprints.find(session.id);
    // The pointer leads into the cache's own map. It stays valid because write_database leaves the
    // cache unchanged and save_task_state holds the lock.
    const MessageMap* previous = found == cache.message_fingerprints.end() ? nullptr : &found->second;
    pending.messages.emplace_back(session.id, ORVO_TRY(write_in_full(db, session, previous)));
    pending.written.push_back(session.id);
  }

  // The tables declare no foreign keys, so nothing cascades and a vanished task must be deleted
  // from the three tables one by one.
  for (const auto& id : cache.written_sessions) {
    if (present.contains(id)) continue;
    const std::string text = id.to_string();
    ORVO_TRY_VOID(run_with_id(db, save_sql::delete_session, text));
    ORVO_TRY_VOID(run_with_id(db, save_sql::delete_details, text));
    ORVO_TRY_VOID(run_with_id(db, save_sql::delete_messages, text));
    // Noted instead of erased: erasing would disturb the set being iterated, and a rollback would
    // leave the cache without a task whose rows still exist.
    pending.removed.push_back(id);
  }

  // An error return before this point destroys the transaction uncommitted, which rolls back the
  // projects and tasks written so far.
  ORVO_TRY_VOID(transaction.commit());
  return pending;
}

}  // namespace

SessionRow build_session_row(const AgentSession& session) {
  SessionRow row;
  row.id = session.id.to_string();
  row.project_id = session.project_id.to_string();
  row.title = session.title;
  row.auto_title = session.auto_title;
  row.provider = enum_text(session.provider);
  row.model = session.model;
  row.status = enum_text(session.status);
  row.created_at = stored_int(session.created_at);
  row.updated_at = stored_int(session.updated_at);
  // A task without a reply keeps an empty optional, stored as NULL and not as time 0.
  if (session.last_reply_at) row.last_reply_at = stored_int(*session.last_reply_at);
  return row;
}

std::string_view message_role_text(protocol::MessageRole role) {
  switch (role) {
    case protocol::MessageRole::user:
      return "user";
    case protocol::MessageRole::assistant:
      return "assistant";
    case protocol::MessageRole::system:
      return "system";
  }
  // Reached just for a value outside the enumerators, which is then stored as a user message.
  return "user";
}

// Covers the stored columns apart from session_id, so a column added to the upsert must be
// absorbed here too, or a change to it alone would be skipped. Position is included because a
// moved message needs its row rewritten even if its text is the same.
std::uint64_t message_fingerprint(const Message& message, std::uint64_t position) {
  Mixer m;
  m.absorb(position);
  m.absorb(message.created_at);
  m.absorb(message.streaming ? 1 : 0);
  m.absorb(fnv1a64(message_role_text(message.role)));
  m.absorb_uuid(message.id);
  if (message.turn_id)
    m.absorb_uuid(*message.turn_id);
  else
    m.absorb(~std::uint64_t{0});
  const std::string& content = message.content;
  // Content is absorbed in 8-byte words: 21 bytes give whole = 16, two words in the loop and a
  // tail of 5 bytes.
  const std::size_t whole = content.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, content.data() + i, 8);
    // Swapping on big-endian machines gives the words the same byte order as little_endian_word
    // gives the tail.
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    m.absorb(word);
  }
  m.absorb(little_endian_word(content.data() + whole, content.size() - whole));
  // The length tells apart contents whose tails look alike: "a" and "a" followed by a zero byte
  // both yield the word 0x61.
  m.absorb(content.size());
  m.absorb_optional_text(message.display_content);
  m.absorb(message.attachments.size());
  for (const auto& attachment : message.attachments) {
    m.absorb(fnv1a64(attachment.path.native()));
    m.absorb(fnv1a64(attachment.mention));
    m.absorb(fnv1a64(attachment.name));
    m.absorb(attachment.is_dir ? 1 : 0);
    m.absorb(attachment.is_image ? 1 : 0);
    m.absorb_optional_text(attachment.blob_reference);
  }
  return m.s;
}

Result<void> save_task_state(TaskStore& store, TaskState& state) {
  // Must come before the records are encoded, since write_in_full stores the session as it stands
  // in the state. It runs outside the store's lock.
  externalize_images(*store.paths.blob_store, state);

  std::lock_guard lock(store.mutex);
  SaveCache& cache = *ORVO_TRY(ensure_save_cache(store));

  const protocol::AppSettings settings = app_settings_from_task_state(state);
  const std::uint64_t settings_hash = fnv1a64(ORVO_TRY(app_settings_to_compact_json(settings)));
  if (settings_hash != cache.app_settings_hash) {
    ORVO_TRY_VOID(write_app_settings_file(store.paths.app_settings_path, settings));
    // Stored as soon as the file is written, because the file is not part of the database
    // transaction. If a later step fails, the next save leaves this file alone unless the settings
    // change.
    cache.app_settings_hash = settings_hash;
  }
  const protocol::AppState ui = app_state_from_task_state(state);
  const std::uint64_t state_hash = fnv1a64(ORVO_TRY(app_state_to_compact_json(ui)));
  if (state_hash != cache.app_state_hash) {
    ORVO_TRY_VOID(write_app_state_file(store.paths.state_path, ui));
    cache.app_state_hash = state_hash;
  }

  Pending pending = ORVO_TRY(write_database(cache, state));

  // The transaction is committed: only now does the cache learn of it, so a
  // failed save is repeated whole by the next one.
  if (pending.projects_hash) cache.projects_hash = *pending.projects_hash;
  for (const auto& id : pending.written) cache.written_sessions.insert(id);
  // The new map replaces the old one whole, so messages no longer in the list drop out of it.
  for (auto& [id, messages] : pending.messages) cache.message_fingerprints.insert_or_assign(id, std::move(messages));
  for (const auto& id : pending.removed) {
    cache.written_sessions.erase(id);
    cache.message_fingerprints.erase(id);
  }
  // Cleared last: the error returns above leave the marks in place, and the next save takes up the
  // same tasks.
  state.changed_sessions.clear();
  return {};
}

}  // namespace orvo::store
