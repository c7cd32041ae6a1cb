#include "providers/claude/session_files.hpp"

#include <sys/stat.h>

#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "json/text_reader.hpp"
#include "platform/file_lines.hpp"

namespace orvo::providers::claude {

namespace fs = std::filesystem;

const std::string* transcript_string(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto* found = value.find(key);
  return found && found->is_string() ? &found->as_string() : nullptr;
}

namespace {

bool is_conversation_entry(const json::Value& value) {
  const auto* type = transcript_string(value, "type");
  if (!type) return false;
  if (*type != "user" && *type != "system" && *type != "progress" && *type != "assistant" && *type != "attachment")
    return false;
  if (!transcript_string(value, "uuid")) return false;
  const auto* sidechain = value.find("isSidechain");
  return !(sidechain && sidechain->is_bool() && sidechain->as_bool());
}

// Adds the complete lines of `bytes` to `values`; false once a line is not
// UTF-8, which ends the transcript there.
bool take_lines(std::string_view bytes, std::vector<json::Value>& values) {
  while (!bytes.empty()) {
    const auto feed = bytes.find('\n');
    auto line = bytes.substr(0, feed);
    bytes.remove_prefix(feed == std::string_view::npos ? bytes.size() : feed + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return false;
    if (auto value = json::parse(line)) values.push_back(std::move(*value));
  }
  return true;
}

// Hands each line of the transcript that parses as one JSON value to
// `take`, in file order, one line in memory at a time. A failed read or a
// line that is not UTF-8 ends it quietly; what came before stands.
template <class Take>
Result<void> for_each_transcript_value(const fs::path& file, Take&& take) {
  auto lines = platform::FileLines::open(file);
  if (!lines) return fail(std::move(lines.error()).context("could not open Claude session " + file.string()));
  while (true) {
    auto line = lines->next();
    if (!line || !*line) return {};
    auto text = **line;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!is_valid_utf8(text)) return {};
    if (auto value = json::parse(text)) take(std::move(*value));
  }
}

// The conversation entries the title lookup keeps from a transcript read
// line by line: the latest ones, enough for the walk from the last entry to
// the newest message in any real transcript.
constexpr std::size_t kKeptEntries = 16384;
// A walk that leaves them reads the transcript again once for each step
// back, this many times at most.
constexpr int kEarlierPasses = 4;

}  // namespace

Result<fs::path> claude_projects_dir(const platform::EnvLookup& env) {
  if (auto configured = env("CLAUDE_CONFIG_DIR"); configured && !configured->empty())
    return fs::path(*configured) / "projects";
  auto profile = platform::profile_dir(env);
  if (!profile) return fail("Claude's configuration directory could not be located");
  return *profile / ".claude" / "projects";
}

Result<fs::path> find_claude_session_file(const fs::path& projects_dir, std::string_view session_id) {
  if (!Uuid::parse(session_id)) return fail("Claude returned an invalid session ID");
  const std::string file_name = std::string(session_id) + ".jsonl";
  std::error_code ec;
  fs::directory_iterator listing(projects_dir, ec);
  if (ec) {
    return fail(Error::from_errno(ec.value(), "could not read Claude's session directory at " + projects_dir.string()));
  }
  for (auto it = listing; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path candidate = it->path() / file_name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) return candidate;
  }
  return fail("Claude session " + std::string(session_id) + " was not found on disk");
}

std::vector<json::Value> parse_claude_transcript(std::string_view bytes) {
  std::vector<json::Value> values;
  take_lines(bytes, values);
  return values;
}

Result<std::vector<json::Value>> read_claude_transcript(const fs::path& file) {
  std::vector<json::Value> values;
  ORVO_TRY_VOID(for_each_transcript_value(file, [&](json::Value value) { values.push_back(std::move(value)); }));
  return values;
}

std::vector<const json::Value*> claude_conversation_entries(const std::vector<json::Value>& values) {
  std::vector<const json::Value*> entries;
  for (const auto& value : values)
    if (is_conversation_entry(value)) entries.push_back(&value);
  return entries;
}

std::vector<const json::Value*> claude_active_chain(const std::vector<json::Value>& values) {
  const auto entries = claude_conversation_entries(values);
  std::vector<const json::Value*> chain;
  if (entries.empty()) return chain;
  std::unordered_map<std::string_view, const json::Value*> by_uuid;
  for (const auto* entry : entries) by_uuid[*transcript_string(*entry, "uuid")] = entry;
  std::unordered_set<const json::Value*> visited;
  const json::Value* current = entries.back();
  // A parent link that loops back ends the walk at the first repeat.
  while (current && visited.insert(current).second) {
    chain.push_back(current);
    const auto* parent = transcript_string(*current, "parentUuid");
    if (!parent) break;
    const auto found = by_uuid.find(*parent);
    current = found == by_uuid.end() ? nullptr : found->second;
  }
  return {chain.rbegin(), chain.rend()};
}

ClaudeSessionInfo claude_session_info(const std::vector<json::Value>& values) {
  ClaudeSessionInfoReader reader;
  for (const auto& value : values) reader.add(value);
  return reader.info();
}

ClaudeSessionInfoReader::ClaudeSessionInfoReader(std::size_t kept) : kept_(kept) {}

void ClaudeSessionInfoReader::add(const json::Value& value) {
  const auto* type = transcript_string(value, "type");
  if (!type) return;
  if (is_conversation_entry(value)) {
    const auto& uuid = *transcript_string(value, "uuid");
    // A later entry with the same uuid takes its place, as a parent names it.
    auto& entry = entries_[uuid];
    const auto* parent = transcript_string(value, "parentUuid");
    entry.parent = parent ? std::optional<std::string>(*parent) : std::nullopt;
    entry.message = *type == "user" || *type == "assistant";
    entry.order = added_++;
    last_ = uuid;
    if (kept_ != std::numeric_limits<std::size_t>::max()) {
      order_.emplace_back(uuid, entry.order);
      // The oldest record goes; its entry with it, unless a later one of the
      // same uuid replaced it.
      while (order_.size() > kept_) {
        const auto found = entries_.find(order_.front().first);
        if (found != entries_.end() && found->second.order == order_.front().second) {
          entries_.erase(found);
          dropped_ = true;
        }
        order_.pop_front();
      }
    }
    return;
  }
  const std::string* title = nullptr;
  if (*type == "custom-title") title = transcript_string(value, "customTitle");
  else if (*type == "ai-title") title = transcript_string(value, "aiTitle");
  if (!title) return;
  const auto trimmed = trim_white_space(*title);
  if (!trimmed.empty()) title_ = std::string(trimmed);
}

ClaudeSessionInfoReader::Walk ClaudeSessionInfoReader::walk_back(std::string current,
                                                                 std::unordered_set<std::string>& visited) const {
  // Along the parents; a loop ends at the first repeat.
  while (visited.insert(current).second) {
    const auto found = entries_.find(current);
    if (found == entries_.end()) return Walk{.latest = std::nullopt, .dropped = dropped_ ? std::optional(current) : std::nullopt};
    if (found->second.message) return Walk{.latest = std::move(current), .dropped = std::nullopt};
    if (!found->second.parent) return {};
    current = *found->second.parent;
  }
  return {};
}

ClaudeSessionInfo ClaudeSessionInfoReader::info() const {
  ClaudeSessionInfo info{.latest_message_uuid = std::nullopt, .title = title_};
  std::unordered_set<std::string> visited;
  if (last_) info.latest_message_uuid = walk_back(*last_, visited).latest;
  return info;
}

Result<ClaudeSessionInfo> read_claude_session_info(const fs::path& file) {
  // One line at a time, keeping the latest entries only: never the
  // transcript.
  ClaudeSessionInfoReader reader(kKeptEntries);
  ORVO_TRY_VOID(for_each_transcript_value(file, [&](const json::Value& value) { reader.add(value); }));
  ClaudeSessionInfo info = reader.info();
  if (info.latest_message_uuid || !reader.last_) return info;
  std::unordered_set<std::string> visited;
  auto walk = reader.walk_back(*reader.last_, visited);
  // The walk left the kept entries: each step back through the earlier ones
  // is a pass that finds the latest entry of that uuid.
  for (int pass = 0; walk.dropped && pass < kEarlierPasses; ++pass) {
    ClaudeSessionInfoReader earlier;
    const std::string wanted = std::move(*walk.dropped);
    ORVO_TRY_VOID(for_each_transcript_value(file, [&](const json::Value& value) {
      if (const auto* uuid = transcript_string(value, "uuid"); uuid && *uuid == wanted) earlier.add(value);
    }));
    const auto found = earlier.entries_.find(wanted);
    if (found == earlier.entries_.end()) break;
    if (found->second.message) {
      info.latest_message_uuid = wanted;
      break;
    }
    if (!found->second.parent) break;
    walk = reader.walk_back(*found->second.parent, visited);
    if (walk.latest) info.latest_message_uuid = std::move(walk.latest);
  }
  return info;
}

Result<ClaudeSessionInfo> read_claude_session_title(std::string_view session_id, const platform::EnvLookup& env) {
  const auto projects = ORVO_TRY(claude_projects_dir(env));
  const auto file = ORVO_TRY(find_claude_session_file(projects, session_id));
  return read_claude_session_info(file);
}

}  // namespace orvo::providers::claude
