/*
 * Turns what a provider reports about a tool call into an activity item: the tool name picks a
 * kind, and the kind decides which argument keys supply the display texts or file changes.
 * Arguments may come as text or as a JSON value; text that parses as JSON takes the same path as a
 * value. A command whose text carries a patch becomes a file change on the way, so steps that
 * depend on the kind must run after the argument text has been applied. The shared helpers search
 * nested arguments for a string and squeeze it into one short line.
 */
#include "protocol/activity_builder.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/unicode.hpp"
#include "messages/protocol_catalog.hpp"
#include "protocol/agent_text.hpp"
#include "protocol/file_changes.hpp"
#include "protocol/tool_output.hpp"

namespace orvo::protocol {

namespace {

constexpr int max_search_depth = 5;

struct KindNames {
  ActivityKind kind;
  std::vector<std::string_view> names;
};

// Names must be listed as classify_tool_name leaves them, in lower case and without separators, or
// they can never match. Tool and reasoning have no row: the first is the fallback and the second
// is never derived from a name.
const std::vector<KindNames>& tool_name_table() {
  static const std::vector<KindNames> table{
      {ActivityKind::command,
       {"bash", "shell", "command", "execute", "terminal", "runcommand", "shellcommand", "executecommand",
        "commandexecution", "runterminalcommand"}},
      {ActivityKind::file_change,
       {"edit", "move", "patch", "write", "create", "delete", "rename", "replace", "fileedit", "editfile", "movefile",
        "savefile", "multiedit", "writefile", "applypatch", "createfile", "deletefile", "filechange", "renamefile",
        "strreplace", "notebookedit"}},
      {ActivityKind::file_read, {"read", "fileread", "readfile", "viewfile", "readtextfile"}},
      {ActivityKind::file_search,
       {"find", "glob", "grep", "ripgrep", "findfiles", "filesearch", "searchfiles", "searchinfiles"}},
      {ActivityKind::file_list, {"ls", "list", "readdir", "filelist", "listfiles", "directorylist", "listdirectory"}},
      {ActivityKind::search, {"search", "webfetch", "websearch", "searchtool"}},
      {ActivityKind::plan, {"todo", "plan", "todowrite", "updateplan"}},
  };
  return table;
}

// Message keys whose texts are a kind's generic titles.
std::vector<std::string_view> default_title_keys(ActivityKind kind) {
  switch (kind) {
    case ActivityKind::command: return {"activity.run_command"};
    case ActivityKind::file_change: return {"activity.edit_file", "activity.write_file"};
    case ActivityKind::file_read: return {"activity.read_file"};
    case ActivityKind::file_search: return {"activity.search_files", "activity.find_files"};
    case ActivityKind::file_list: return {"activity.list_files"};
    case ActivityKind::plan: return {"activity.plan_updated"};
    case ActivityKind::tool: return {"activity.tool"};
    case ActivityKind::reasoning:
    case ActivityKind::search: return {};
  }
  return {};
}

// Joins without quoting, so ["git", "status"] gives "git status", and an argument that holds
// blanks can no longer be told from two.
std::string join_blank(const json::Array& strings) {
  std::string out;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(strings[i].as_string());
  }
  return out;
}

// The command line out of a command item's arguments text.
std::optional<std::string> command_line(std::string_view arguments) {
  auto trimmed = non_blank_string(arguments);
  if (!trimmed) return std::nullopt;
  auto parsed = parse_json_text(*trimmed);
  // Text that is not JSON is taken to be the command line itself.
  if (!parsed) return trimmed;
  if (parsed->is_string()) return non_blank_string(parsed->as_string());
  if (parsed->is_array()) {
    const auto& items = parsed->as_array();
    if (std::all_of(items.begin(), items.end(), [](const json::Value& v) { return v.is_string(); }))
      return non_blank_string(join_blank(items));
    return trimmed;
  }
  if (parsed->is_object()) {
    // An object without any of these keys gives no command line, so the caller drops the arguments
    // instead of showing raw JSON.
    auto found = find_string_in_arguments(*parsed, {"command", "cmd", "script"});
    return found ? non_blank_string(*found) : std::nullopt;
  }
  // Reached by JSON numbers, booleans and null. The source text is kept, since a word such as true
  // is also a command.
  return trimmed;
}

// The apply_patch envelope inside a command line, markers included; an
// envelope without its end runs to the end of the line.
std::optional<std::string_view> embedded_patch(std::string_view command) {
  auto begin = command.find("*** Begin Patch");
  if (begin == std::string_view::npos) return std::nullopt;
  static constexpr std::string_view end_marker = "*** End Patch";
  auto end = command.find(end_marker, begin);
  return end == std::string_view::npos ? command.substr(begin) : command.substr(begin, end + end_marker.size() - begin);
}

bool has_file_extension(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The search starts at the second character, so ".bashrc" has no extension while "main.cpp" and
  // ".env.local" do.
  return name.find('.', 1) != std::string_view::npos;
}

void set_compacted(std::optional<std::string>& field, const json::Value& value, const std::vector<std::string_view>& keys) {
  // When nothing is found the field keeps its value, so a later, poorer set of arguments does not
  // wipe out an earlier display text.
  if (auto found = find_string_in_arguments(value, keys)) field = compact_activity_text(*found);
}

}  // namespace

// Reduces the name to its bare last part before the lookup: "mcp__files__Read-File" becomes
// "mcp__files__read_file", then "read_file", then "readfile", which is a file read. The double
// underscore must be used as a divider before the underscores are removed, and blanks and hyphens
// must become underscores first so that they vanish with them.
ActivityKind classify_tool_name(std::string_view name) {
  auto normalized = to_ascii_lower(trim_white_space(name));
  for (auto& c : normalized)
    if (c == ' ' || c == '-') c = '_';
  if (auto at = normalized.rfind("__"); at != std::string::npos) normalized.erase(0, at + 2);
  if (auto at = normalized.find_last_of(":./"); at != std::string::npos) normalized.erase(0, at + 1);
  std::erase(normalized, '_');
  for (const auto& [kind, names] : tool_name_table())
    for (auto n : names)
      if (normalized == n) return kind;
  return ActivityKind::tool;
}

ActivityItem new_activity_item(std::optional<std::string> source_id, ActivityKind kind, std::string title,
                               std::optional<std::string> detail, bool complete) {
  ActivityItem item;
  item.id = Uuid::new_v4();
  item.source_id = std::move(source_id);
  item.kind = kind;
  // Must come before the title is moved into the item, as it still reads it.
  item.display_target = display_target_from_title(kind, title);
  item.title = std::move(title);
  item.detail = std::move(detail);
  item.complete = complete;
  return item;
}

ActivityItem with_activity_arguments_text(ActivityItem item, std::optional<std::string> arguments) {
  item.arguments = std::move(arguments);
  // Runs even without arguments, because it also clears stale file changes, fills in the target
  // from the title and normalizes the output.
  apply_activity_arguments_text(item);
  return item;
}

ActivityItem with_activity_arguments(ActivityItem item, const json::Value* arguments) {
  // A null pointer means no arguments and leaves the item as it is.
  if (arguments) apply_activity_arguments(item, *arguments);
  return item;
}

ActivityItem with_activity_output(ActivityItem item, std::optional<std::string> output) {
  item.output = std::move(output);
  normalize_activity_output(item);
  return item;
}

ActivityItem with_activity_image_urls(ActivityItem item, std::vector<std::string> image_urls) {
  item.image_urls = std::move(image_urls);
  return item;
}

void apply_activity_arguments_text(ActivityItem& item) {
  // Changes left from an earlier pass do not belong to another kind. A file change keeps its list
  // until a non-empty one replaces it.
  if (item.kind != ActivityKind::file_change) item.file_changes.clear();
  if (item.arguments) {
    if (auto trimmed = non_blank_string(*item.arguments)) {
      // Must see the original text: for a command, the step below replaces the JSON with the bare
      // command line, and the description in it would be lost.
      if (auto parsed = parse_json_text(*trimmed)) {
        apply_activity_arguments(item, *parsed);
      } else if (item.kind == ActivityKind::file_change) {
        if (auto changes = parse_patch_file_changes(*trimmed); !changes.empty()) item.file_changes = std::move(changes);
      }
    }
  }
  // Replaces the arguments with the command line they hold: {"cmd":"ls -l"} is stored as "ls -l",
  // which then also becomes the display target.
  if (item.kind == ActivityKind::command) {
    auto arguments = std::move(item.arguments);
    item.arguments.reset();
    if (arguments) item.arguments = command_line(*arguments);
    if (item.arguments) {
      item.display_target = compact_activity_text(*item.arguments);
      if (item.arguments->find("apply_patch") != std::string::npos) {
        if (auto patch = embedded_patch(*item.arguments)) {
          if (auto changes = parse_patch_file_changes(*patch); !changes.empty()) {
            // From here on the item is handled as a file change: later arguments are searched for
            // changes, not for a command. If the patch yields no changes, the item stays a
            // command.
            item.kind = ActivityKind::file_change;
            item.file_changes = std::move(changes);
            // The command's display texts do not describe the edited files. The title fallback
            // below gives no target for this kind, so it stays unset.
            item.display_target.reset();
            item.display_description.reset();
          }
        }
      }
    }
  }
  if (!item.display_target) item.display_target = display_target_from_title(item.kind, item.title);
  // Comes last because the kind may have changed above.
  normalize_activity_output(item);
}

void apply_activity_arguments(ActivityItem& item, const json::Value& arguments) {
  switch (item.kind) {
    case ActivityKind::command:
      set_compacted(item.display_target, arguments, {"command", "cmd"});
      set_compacted(item.display_description, arguments, {"description"});
      break;
    case ActivityKind::file_change: {
      std::vector<ActivityFileChange> changes;
      // Collected into a local list so that arguments without changes leave the item's present
      // list alone.
      collect_file_changes(arguments, changes);
      if (!changes.empty()) item.file_changes = std::move(changes);
      break;
    }
    case ActivityKind::file_read:
      set_compacted(item.display_target, arguments,
                    {"filePath", "file_path", "path", "targetFile", "target_file", "notebookPath", "notebook_path"});
      break;
    case ActivityKind::file_search:
      set_compacted(item.display_target, arguments, {"pattern", "query", "regex", "glob"});
      break;
    case ActivityKind::file_list:
      set_compacted(item.display_target, arguments, {"path", "directory", "dir", "root"});
      break;
    case ActivityKind::search:
      // "queries" may hold a list; its first non-blank string is shown.
      set_compacted(item.display_target, arguments, {"query", "queries"});
      break;
    case ActivityKind::tool:
      set_compacted(item.display_target, arguments, {"title"});
      break;
    case ActivityKind::reasoning:
    case ActivityKind::plan:
      break;
  }
}

std::optional<std::string> find_string_in_arguments(const json::Value& value, const std::vector<std::string_view>& keys,
                                                    int depth) {
  // Each parsed string, array element and container costs one level. In
  // {"input":"{\"cmd\":\"ls\"}"} the object is level 0, the string 1 and the parsed object 2,
  // where "ls" is found.
  if (depth >= max_search_depth) return std::nullopt;
  if (value.is_string()) {
    if (auto parsed = parse_json_text(value.as_string()))
      if (auto found = find_string_in_arguments(*parsed, keys, depth + 1)) return found;
    // A string in which no key was found is itself the answer, even when it holds JSON. So
    // {"input":"abc"} gives "abc" for any keys, because the string is reached through a container.
    return non_blank_string(value.as_string());
  }
  if (value.is_array()) {
    for (const auto& item : value.as_array())
      if (auto found = find_string_in_arguments(item, keys, depth + 1)) return found;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  // Keys are tried in the caller's order, so earlier ones win. A blank string or a number does not
  // end the search, and the text found is returned untrimmed.
  for (auto key : keys) {
    const auto* v = value.find_last(key);
    if (!v) continue;
    if (v->is_string() && !is_blank(v->as_string())) return v->as_string();
    if (v->is_array()) {
      for (const auto& item : v->as_array())
        if (item.is_string() && !is_blank(item.as_string())) return item.as_string();
    }
  }
  // Containers are opened only after every key has failed at this level, so the outermost match
  // wins. Objects under other names are not entered.
  for (auto key : {"action", "arguments", "args", "input", "params", "rawInput", "raw_input", "toolInput", "tool_input"}) {
    if (const auto* inner = value.find_last(key))
      if (auto found = find_string_in_arguments(*inner, keys, depth + 1)) return found;
  }
  return std::nullopt;
}

std::string compact_activity_text(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool pending_blank = false;
  std::size_t pos = 0;
  // Byte offset where the 239th scalar value ends, for the cut.
  std::size_t cut_at = std::string::npos;
  while (pos < text.size()) {
    auto start = pos;
    auto c = decode_utf8(text, pos);
    if (!c) {
      // Not UTF-8: keep the byte, so nothing the agent sent is lost.
      pos = start + 1;
    } else if (is_unicode_white_space(*c)) {
      // A blank is only remembered here and written before the next visible character, which drops
      // leading and trailing ones: "  a \n b " becomes "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) {
      out.push_back(' ');
      if (++chars == max_display_chars - 1) cut_at = out.size();
      pending_blank = false;
    }
    out.append(text.substr(start, pos - start));
    if (++chars == max_display_chars - 1) cut_at = out.size();
  }
  // Exactly 240 characters stay whole; 241 are cut to 239 plus the ellipsis, again 240. The count
  // passes 239 on its way here, so the cut offset is set and never splits a character.
  if (chars > max_display_chars) {
    out.resize(cut_at);
    out.append("…");
  }
  return out;
}

std::optional<std::string> display_target_from_title(ActivityKind kind, std::string_view title) {
  auto trimmed = trim_white_space(title);
  if (trimmed.empty() || is_default_activity_title(kind, trimmed)) return std::nullopt;
  // Only for these two kinds is a title taken as a path: "src/app" and "notes.txt" qualify,
  // "Makefile" does not.
  if (kind != ActivityKind::file_read && kind != ActivityKind::file_list) return std::nullopt;
  if (trimmed.find_first_of("/\\") != std::string_view::npos || has_file_extension(trimmed))
    return compact_activity_text(trimmed);
  return std::nullopt;
}

bool is_default_activity_title(ActivityKind kind, std::string_view trimmed_title) {
  if (kind == ActivityKind::tool) {
    // Tool needs its own test: classify_tool_name answers tool for any unknown name, so the
    // general test below would call every custom title generic.
    return equals_ignore_ascii_case(trimmed_title, "tool") || trimmed_title == messages::translate_text("activity.tool");
  }
  // Catches titles that merely repeat the tool's name, such as "Read File" for a file read.
  if (classify_tool_name(trimmed_title) == kind) return true;
  for (auto key : default_title_keys(kind))
    if (trimmed_title == messages::translate_text(key)) return true;
  return false;
}

}  // namespace orvo::protocol
