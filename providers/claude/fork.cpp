/*
 * Copies a Claude Code transcript up to a chosen message into a new session file, and turns a
 * task's early turns into text for a Cursor session. For Claude, fork_claude_session settles the
 * cut point, fork_claude_transcript finds and reads the source, build_claude_fork_lines rewrites
 * the entries in memory, and write_copy puts them on disk. The file is created only after every
 * line has been built, so a failure before that leaves nothing behind. The two branches share no
 * state, and the Cursor one works from the task's own messages without reading a transcript.
 */
#include "providers/claude/fork.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "base/clock.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "providers/claude/session_files.hpp"
#include "json/writer.hpp"
#include "platform/unique_fd.hpp"

namespace orvo::providers::claude {

namespace fs = std::filesystem;

namespace {

bool has_type(const json::Value& value, std::string_view type) {
  const auto* found = transcript_string(value, "type");
  return found && *found == type;
}

// A present key keeps its place; a new one goes at the end.
void set_key(json::Object& object, std::string_view key, json::Value value) {
  // Stops at the first match, so a repeated key further on would keep its old value.
  for (auto& member : object) {
    if (member.key == key) {
      member.value = std::move(value);
      return;
    }
  }
  object.push_back({std::string(key), std::move(value)});
}

// Swap-remove, as Claude Code's own map does: the last key takes the
// removed key's place.
void remove_key(json::Object& object, std::string_view key) {
  // Taking b out of {a, b, c, d} leaves {a, d, c}. The size check skips the move when the key is
  // already last, which would move a value onto itself.
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (object[i].key != key) continue;
    if (i + 1 != object.size()) object[i] = std::move(object.back());
    object.pop_back();
    return;
  }
}

std::string new_id() { return Uuid::new_v4().to_string(); }

// write may accept fewer bytes than it was given, so the view shrinks by what was taken until
// nothing is left. Empty input succeeds without a call.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    // An interrupted call wrote nothing, so the same bytes are tried again.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return fail(Error::from_errno(errno));
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

// fsync on a file does not promise that its directory entry survives a crash; the folder needs an
// fsync of its own.
Result<void> sync_folder(const fs::path& folder) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno));
  if (::fsync(fd.get()) != 0) return fail(Error::from_errno(errno));
  return {};
}

// The whole copy, or no file at all: nothing names it yet, and a partial
// copy would still show in Claude Code's resume list.
Result<void> write_copy(const fs::path& path, const std::vector<json::Value>& lines) {
  // O_EXCL makes an existing file an error. The unlink calls below can therefore only remove a
  // file that this call created.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::from_errno(errno, "could not create Claude session fork " + path.string()));
  // Written in slices: a transcript can run to many megabytes.
  constexpr std::size_t kSlice = 256 * 1024;
  std::string bytes;
  // The buffer is flushed once it reaches one slice, so before each append it holds less than
  // that. With two slices reserved, a line of up to about 256 KiB fits without growing it.
  bytes.reserve(kSlice * 2);
  Result<void> written;
  for (const auto& line : lines) {
    json::Writer writer;
    writer.value(line);
    bytes += writer.text();
    bytes += '\n';
    // Slices break only between lines: a line longer than a slice is appended whole and then
    // written at once.
    if (bytes.size() < kSlice) continue;
    written = write_all(fd.get(), bytes);
    if (!written) break;
    bytes.clear();
  }
  // Writes the remainder that never filled a slice. After a failed slice this is skipped, so the
  // first error is the one returned.
  if (written) written = write_all(fd.get(), bytes);
  if (written && ::fsync(fd.get()) != 0) written = fail(Error::from_errno(errno));
  if (!written) {
    fd.reset();
    ::unlink(path.c_str());
    return written;
  }
  fd.reset();
  // The contents are synced before the folder, so the name is made durable only for a complete
  // file. A failure here removes the copy too, since the caller will never learn its session id.
  auto synced = sync_folder(path.parent_path());
  if (!synced) ::unlink(path.c_str());
  return synced;
}

}  // namespace

std::string format_fork_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounds down to the whole millisecond: 1.9996 s after the epoch counts as 1999 ms.
  return utc_timestamp_millis(floor<milliseconds>(when).time_since_epoch().count());
}

Result<ClaudeForkLines> build_claude_fork_lines(std::vector<json::Value> source, std::string_view source_session_id,
                                                std::string_view resume_at, std::string_view title,
                                                std::chrono::system_clock::time_point now) {
  json::Array replacements;
  // Replacements are gathered from the whole source, including records after the cut, and merged
  // in file order into one list. Records that carry another session's id, or whose list is not an
  // array, are passed over.
  for (const auto& value : source) {
    if (!has_type(value, "content-replacement")) continue;
    const auto* session = transcript_string(value, "sessionId");
    const auto* list = value.find("replacements");
    if (!session || *session != source_session_id || !list || !list->is_array()) continue;
    for (const auto& element : list->as_array()) replacements.push_back(element);
  }

  // These are pointers into source, so source must not be resized or reordered while entries, cut
  // or copied are in use.
  const auto entries = claude_conversation_entries(source);
  std::size_t end = 0;
  while (end < entries.size() && *transcript_string(*entries[end], "uuid") != resume_at) ++end;
  if (end == entries.size())
    return fail("Claude message checkpoint " + std::string(resume_at) + " is missing from the session");
  // The checkpoint itself belongs to the cut: when it is found at index 2, the cut holds three
  // entries.
  const std::vector<const json::Value*> cut(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(end) + 1);

  ClaudeForkLines out;
  auto& ids = out.fork.message_ids;
  // Owned keys: the copied entries are taken apart below.
  std::unordered_map<std::string, std::size_t> position;
  // Progress entries get an id and a position as well, because the parent walk below must be able
  // to step through them. If a uuid occurs twice, the later entry's id and position stand.
  for (std::size_t i = 0; i < cut.size(); ++i) {
    const auto& uuid = *transcript_string(*cut[i], "uuid");
    ids[uuid] = new_id();
    position[uuid] = i;
  }

  std::vector<const json::Value*> copied;
  for (const auto* entry : cut)
    if (!has_type(*entry, "progress")) copied.push_back(entry);
  // Reached when the cut holds nothing but progress entries.
  if (copied.empty()) return fail("Claude session " + std::string(source_session_id) + " has no messages to rewind");

  out.fork.session_id = new_id();
  const std::string stamp = format_fork_timestamp(now);
  const std::string& new_session = out.fork.session_id;

  // Every link is resolved before any entry is taken apart: a later entry
  // may name an earlier one as its parent.
  std::vector<json::Value> parents, logicals;
  for (const auto* entry : copied) {
    // Skip the progress entries that are not copied; null once the link
    // leaves the cut. A loop among progress parents ends after as many
    // steps as the cut has entries.
    json::Value parent = nullptr;
    // Suppose B's parent is progress entry P, whose parent is message A. The first step finds P
    // and moves on to its parent, the second finds A, and B's copy is linked to A's new id.
    const std::string* candidate = transcript_string(*entry, "parentUuid");
    for (std::size_t steps = 0; candidate && steps <= cut.size(); ++steps) {
      const auto found = position.find(*candidate);
      if (found == position.end()) break;
      const json::Value& target = *cut[found->second];
      if (!has_type(target, "progress")) {
        parent = ids.at(*candidate);
        break;
      }
      candidate = transcript_string(target, "parentUuid");
    }
    parents.push_back(std::move(parent));
    json::Value logical = nullptr;
    // Unlike parentUuid, this link is translated by one direct lookup with no walk. It becomes
    // null when it is absent or names something outside the cut.
    if (const auto* source_logical = transcript_string(*entry, "logicalParentUuid")) {
      if (const auto found = ids.find(*source_logical); found != ids.end()) logical = found->second;
    }
    logicals.push_back(std::move(logical));
  }

  for (std::size_t n = 0; n < copied.size(); ++n) {
    // The source values are ours: take each copied entry's members over.
    auto& entry = const_cast<json::Value&>(*copied[n]);
    // A copy, not a reference: the next lines move the members away and overwrite the uuid, while
    // the old value is still needed for the id lookup and for forkedFrom.
    const std::string uuid = *transcript_string(entry, "uuid");
    const bool stamped = entry.find("timestamp") != nullptr;
    json::Object object = std::move(entry.as_object());
    object.reserve(object.size() + 5);  // room for the keys a copy may gain

    set_key(object, "uuid", ids.at(uuid));
    set_key(object, "parentUuid", std::move(parents[n]));
    set_key(object, "logicalParentUuid", std::move(logicals[n]));
    set_key(object, "sessionId", new_session);
    // The last entry takes the time of the fork; earlier ones keep their own time and get the
    // fork's only if they had none. Of three stamped entries, only the third changes.
    if (n + 1 == copied.size() || !stamped) set_key(object, "timestamp", stamp);
    set_key(object, "isSidechain", false);
    // Keeps the way back to the source: the old session id and the entry's old uuid.
    json::Object forked_from;
    forked_from.push_back({"sessionId", std::string(source_session_id)});
    forked_from.push_back({"messageUuid", uuid});
    set_key(object, "forkedFrom", std::move(forked_from));
    // Removal comes after the keys are set, and each hit moves the then last key into the gap.
    // Changing the order of these steps or of this list can change the key order of the written
    // line.
    for (const char* key : {"teamName", "agentName", "slug", "sourceToolAssistantUUID"}) remove_key(object, key);
    out.lines.emplace_back(std::move(object));
  }

  if (!replacements.empty()) {
    json::Object record;
    record.push_back({"type", "content-replacement"});
    record.push_back({"sessionId", new_session});
    record.push_back({"replacements", std::move(replacements)});
    record.push_back({"uuid", new_id()});
    record.push_back({"timestamp", stamp});
    out.lines.emplace_back(std::move(record));
  }

  // A title that is empty or only white space falls back to a fixed one, so the copy never carries
  // a blank title.
  const auto trimmed = trim_white_space(title);
  json::Object title_entry;
  title_entry.push_back({"type", "custom-title"});
  title_entry.push_back({"sessionId", new_session});
  title_entry.push_back({"customTitle", trimmed.empty() ? std::string("Orvo rewind") : std::string(trimmed)});
  title_entry.push_back({"uuid", new_id()});
  title_entry.push_back({"timestamp", stamp});
  out.lines.emplace_back(std::move(title_entry));
  return out;
}

Result<ClaudeTranscriptFork> fork_claude_transcript(const fs::path& projects_dir, std::string_view source_session_id,
                                                    std::string_view resume_at, std::string_view title,
                                                    const ForkClock& clock) {
  // Both ids must parse as UUIDs before any lookup, so arbitrary text never takes part in the
  // search for a session file.
  if (!Uuid::parse(source_session_id)) return fail("Claude returned an invalid session ID");
  if (!Uuid::parse(resume_at)) return fail("Claude returned an invalid message checkpoint");
  const auto source_file = ORVO_TRY(find_claude_session_file(projects_dir, source_session_id));
  auto values = ORVO_TRY(read_claude_transcript(source_file));
  auto built = ORVO_TRY(build_claude_fork_lines(std::move(values), source_session_id, resume_at, title, clock()));
  const auto path = source_file.parent_path() / (built.fork.session_id + ".jsonl");
  ORVO_TRY_VOID(write_copy(path, built.lines));
  return std::move(built.fork);
}

namespace {

// Claude Code also records tool results as user entries, so the type alone does not mark a prompt.
// String content counts even when empty; an array must have at least one block and no tool_result
// among them.
bool is_user_prompt(const json::Value& entry) {
  if (!has_type(entry, "user")) return false;
  if (const auto* meta = entry.find("isMeta"); meta && meta->is_bool() && meta->as_bool()) return false;
  const auto* message = entry.find("message");
  if (!message || !message->is_object()) return false;
  const auto* content = message->find("content");
  if (!content) return false;
  if (content->is_string()) return true;
  if (!content->is_array() || content->as_array().empty()) return false;
  for (const auto& block : content->as_array())
    if (has_type(block, "tool_result")) return false;
  return true;
}

}  // namespace

// Holds one uuid per prompt and moves it forward with each later user or assistant entry. For the
// chain prompt u1, reply a1, tool result t1, reply a2, prompt u2, reply a3, closing ends as {a2,
// a3}, so turn 1 gives a2. Entries before the first prompt are ignored.
std::optional<std::string> claude_turn_message(const std::vector<json::Value>& values, std::uint64_t turn_count) {
  std::vector<std::string_view> closing;
  for (const auto* entry : claude_active_chain(values)) {
    const auto& uuid = *transcript_string(*entry, "uuid");
    if (is_user_prompt(*entry)) {
      closing.push_back(uuid);
    } else if ((has_type(*entry, "user") || has_type(*entry, "assistant")) && !closing.empty()) {
      closing.back() = uuid;
    }
  }
  // Turns count from 1, so 0 must be refused before the subtraction below, which would wrap
  // around.
  if (turn_count == 0 || turn_count > closing.size()) return std::nullopt;
  return std::string(closing[turn_count - 1]);
}

Result<std::string> find_claude_turn_message(std::string_view session_id, std::uint64_t turn_count,
                                             const platform::EnvLookup& env) {
  const auto projects = ORVO_TRY(claude_projects_dir(env));
  if (turn_count == 0) return fail("Claude has no native turn at that checkpoint");
  const auto file = ORVO_TRY(find_claude_session_file(projects, session_id));
  const auto values = ORVO_TRY(read_claude_transcript(file));
  auto found = claude_turn_message(values, turn_count);
  if (!found) return fail("Claude's message checkpoint for that turn was not found");
  return std::move(*found);
}

Result<protocol::ProviderResumeCursor> build_cursor_branch_context(const protocol::AgentSession& task,
                                                                   std::uint64_t turn_count) {
  // Also guards the indexing of task.turns below.
  if (task.turns.size() < turn_count) {
    return fail("Cursor branch requested " + std::to_string(turn_count) + " turns from a " +
                std::to_string(task.turns.size()) + "-turn task");
  }
  std::unordered_set<Uuid> kept;
  for (std::uint64_t i = 0; i < turn_count; ++i) kept.insert(task.turns[i].id);
  json::Array history;
  for (const auto& message : task.messages) {
    // Messages tied to no turn are left out, since nothing shows which side of the cut they belong
    // to.
    if (!message.turn_id || !kept.contains(*message.turn_id)) continue;
    if (message.role == protocol::MessageRole::system) continue;
    if (trim_white_space(message.content).empty()) continue;
    json::Object item;
    item.push_back({"role", message.role == protocol::MessageRole::user ? "user" : "assistant"});
    item.push_back({"content", message.content});
    history.emplace_back(std::move(item));
  }
  protocol::CursorResumeCursor cursor;
  // With no turns requested, or none with usable text, fork_context stays unset instead of holding
  // an empty array.
  if (!history.empty()) cursor.fork_context = json::to_string(json::Value(std::move(history)));
  return protocol::ProviderResumeCursor(std::move(cursor));
}

Result<ClaudeNativeFork> fork_claude_session(std::string_view source_session_id, std::string_view title,
                                             const std::optional<std::string>& checkpoint, std::uint64_t turn_count,
                                             const platform::EnvLookup& env, const ForkClock& clock) {
  std::string resume_at;
  // A given checkpoint wins, and turn_count is then not consulted.
  if (checkpoint) resume_at = *checkpoint;
  else resume_at = ORVO_TRY(find_claude_turn_message(source_session_id, turn_count, env));
  const auto projects = ORVO_TRY(claude_projects_dir(env));
  auto fork = ORVO_TRY(fork_claude_transcript(projects, source_session_id, resume_at, title, clock));
  // A copy that lost its cut point would resume nowhere in particular.
  auto cut = fork.message_ids.find(resume_at);
  if (cut == fork.message_ids.end()) return fail("Claude fork did not include its target message");
  // resume_at names a message of the source; the new session knows that message only by its copy's
  // id, so the cursor takes the mapped value.
  protocol::ClaudeResumeCursor cursor{.session_id = fork.session_id, .resume_at = cut->second};
  return ClaudeNativeFork{.cursor = std::move(cursor),
                          .message_ids = {fork.message_ids.begin(), fork.message_ids.end()},
                          .source_resume_at = std::move(resume_at)};
}

}  // namespace orvo::providers::claude
