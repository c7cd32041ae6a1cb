/*
 * Merges the Computer Use server and skill file into the user's OpenCode configuration and returns
 * it as JSON text. Repeated keys are collapsed first, then the server entry is set under mcp and
 * the skill path is added to instructions. Other settings are carried over, and a member of the
 * wrong type is an error, not something to overwrite.
 */
#include "computer_use/opencode_config.hpp"

#include <unordered_map>

#include "base/unicode.hpp"
#include "json/json.hpp"

namespace orvo::computer_use {

namespace {

// JSON text has to be UTF-8, so bytes of a path that are not get replaced.
std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// The member `key` of `object`, appended with `empty` when absent.
json::Value& member_or_insert(json::Value& object, std::string_view key, json::Value empty) {
  // An existing member is returned whatever its type, null included, so callers check the type
  // before using it.
  if (auto* found = object.find(key)) return *found;
  return object.insert(std::string(key), std::move(empty));
}

// Reads the configuration as a map, as OpenCode does: a repeated key keeps
// its first place and its last value, and is written once.
void collapse_repeated_keys(json::Value& value) {
  if (value.is_array()) {
    for (auto& item : value.as_array()) collapse_repeated_keys(item);
    return;
  }
  if (!value.is_object()) return;
  json::Object merged;
  // Maps each key to its index in merged.
  std::unordered_map<std::string, std::size_t> places;
  for (auto& member : value.as_object()) {
    // The nested value is collapsed before it is moved, so repeats at any depth are handled.
    collapse_repeated_keys(member.value);
    // The current size of merged is the index a new key is about to get. For {"a":1,"b":2,"a":3}
    // the second a finds index 0 and replaces the value there, giving {"a":3,"b":2}.
    auto [at, fresh] = places.try_emplace(member.key, merged.size());
    if (fresh) merged.push_back(std::move(member));
    else merged[at->second].value = std::move(member.value);
  }
  value.as_object() = std::move(merged);
}

// The REPL is the whole command, with no arguments; it learns of the helper and the process folder
// through its environment.
json::Value repl_server(const ComputerUsePaths& paths) {
  json::Object environment;
  environment.push_back({"ORVO_COMPUTER_USE_SERVER", path_text(paths.helper_executable)});
  environment.push_back({"ORVO_COMPUTER_USE_PROCESS_DIRECTORY", path_text(paths.process_directory)});
  json::Object server;
  server.push_back({"type", "local"});
  server.push_back({"command", json::Array{json::Value(path_text(paths.js_repl))}});
  server.push_back({"enabled", true});
  server.push_back({"environment", std::move(environment)});
  return json::Value(std::move(server));
}

}  // namespace

// Without a user configuration the merge starts from an empty object, so the result holds just the
// two additions.
Result<std::string> merge_opencode_computer_use_config(const std::optional<std::string>& user_config,
                                                       const ComputerUsePaths& paths) {
  json::Value config = json::Object{};
  if (user_config) {
    if (!is_valid_utf8(*user_config)) return fail("OPENCODE_CONFIG_CONTENT is not valid UTF-8");
    auto parsed = json::parse(*user_config);
    if (!parsed) return fail(std::move(parsed.error()).context("OPENCODE_CONFIG_CONTENT is invalid JSON"));
    config = std::move(*parsed);
    // Has to run before the lookups below, so that they meet a single member per key, holding its
    // last value.
    collapse_repeated_keys(config);
    if (!config.is_object()) return fail("OPENCODE_CONFIG_CONTENT must contain a JSON object");
  }
  json::Value& mcp = member_or_insert(config, "mcp", json::Object{});
  if (!mcp.is_object()) return fail("OPENCODE_CONFIG_CONTENT.mcp must be a JSON object");
  // An entry the user has under this name is replaced whole, in its place; other servers stay as
  // they are.
  if (auto* existing = mcp.find("orvo_js_repl")) {
    *existing = repl_server(paths);
  } else {
    mcp.insert("orvo_js_repl", repl_server(paths));
  }
  json::Value& instructions = member_or_insert(config, "instructions", json::Array{});
  if (!instructions.is_array()) return fail("OPENCODE_CONFIG_CONTENT.instructions must be a JSON array");
  const std::string skill = path_text(paths.skill_file);
  // The path is appended only if no string in the list equals it, so merging an already merged
  // configuration does not list it twice. Items that are not strings are passed over and kept.
  bool listed = false;
  for (const auto& item : instructions.as_array()) listed = listed || (item.is_string() && item.as_string() == skill);
  if (!listed) instructions.push_back(skill);
  return json::to_string(config);
}

}  // namespace orvo::computer_use
