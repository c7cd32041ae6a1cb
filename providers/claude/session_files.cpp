#include "providers/claude/session_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "json/text_reader.hpp"
#include "platform/unique_fd.hpp"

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
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno, "could not open Claude session " + file.string()));
  std::vector<json::Value> values;
  std::string pending;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return values;  // what was read before the failure stands
    if (got == 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    const auto last_feed = pending.rfind('\n');
    if (last_feed == std::string::npos) continue;
    if (!take_lines(std::string_view(pending).substr(0, last_feed + 1), values)) return values;
    pending.erase(0, last_feed + 1);
  }
  take_lines(pending, values);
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
  ClaudeSessionInfo info;
  const auto chain = claude_active_chain(values);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const auto& type = *transcript_string(**it, "type");
    if (type == "user" || type == "assistant") {
      info.latest_message_uuid = *transcript_string(**it, "uuid");
      break;
    }
  }
  for (const auto& value : values) {
    const auto* type = transcript_string(value, "type");
    if (!type) continue;
    const std::string* title = nullptr;
    if (*type == "custom-title") title = transcript_string(value, "customTitle");
    else if (*type == "ai-title") title = transcript_string(value, "aiTitle");
    if (!title) continue;
    const auto trimmed = trim_white_space(*title);
    if (!trimmed.empty()) info.title = std::string(trimmed);
  }
  return info;
}

Result<ClaudeSessionInfo> read_claude_session_title(std::string_view session_id, const platform::EnvLookup& env) {
  const auto projects = ORVO_TRY(claude_projects_dir(env));
  const auto file = ORVO_TRY(find_claude_session_file(projects, session_id));
  const auto values = ORVO_TRY(read_claude_transcript(file));
  return claude_session_info(values);
}

}  // namespace orvo::providers::claude
