/*
 * Turns the data of an agent's tool call into a list of file changes, one per path.
 * collect_file_changes walks the JSON; objects go to read_edit_as_file_change, which picks one
 * source for the diff, and patch text goes to parse_patch_file_changes, which reads it line by
 * line. Diff text is built in DiffBuilder, which stops storing lines at the cap while the counts
 * go on. The results meet in merge_file_change, where order matters: the first status known for a
 * path stays, and later diffs are appended to earlier ones.
 */
#include "protocol/file_changes.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/unicode.hpp"
#include "protocol/agent_text.hpp"
#include "protocol/line_diff.hpp"

namespace orvo::protocol {

namespace {

// Limits collect_file_changes: the outermost value has depth 0, and values at depth 4 are the last
// ones read.
constexpr int max_collect_depth = 5;

// A diff text under construction: body lines are capped, the counts are not.
struct DiffBuilder {
  std::string text;
  // Counts what went through body(). A hunk header written with line() takes no room, while an
  // "@@" line copied from patch text through body() does.
  std::size_t written = 0;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;

  void line(std::string_view prefix, std::string_view body) {
    text.append(prefix);
    text.append(body);
    text.push_back('\n');
  }
  // A body line, written while there is room.
  void body(std::string_view prefix, std::string_view line_text) {
    if (written >= max_diff_lines) return;
    line(prefix, line_text);
    ++written;
  }
  // Kept apart from body() so that lines past the cap still count: a structured hunk of 1500 "+"
  // lines gives 1000 body lines and 1500 additions.
  void count(std::string_view line_text) {
    if (line_text.starts_with('+')) ++additions;
    else if (line_text.starts_with('-')) ++deletions;
  }
  // Moves the text out, so the builder is spent afterwards. Empty text becomes an absent diff, not
  // an empty string.
  DiffText finish() && {
    DiffText out{std::nullopt, additions, deletions};
    if (!text.empty()) out.diff = std::move(text);
    return out;
  }
};

template <std::size_t N>
const std::string* first_string_member(const json::Value& object, const std::array<std::string_view, N>& keys) {
  // The order of the keys is their priority: the first one that yields a string wins, and later
  // spellings are not looked at.
  for (auto key : keys)
    if (const auto* s = string_member(object, key)) return s;
  return nullptr;
}

constexpr std::array<std::string_view, 9> path_keys{"path",       "filePath",    "file_path",    "filename",     "fileName",
                                                    "targetFile", "target_file", "notebookPath", "notebook_path"};
constexpr std::array<std::string_view, 3> diff_keys{"diff", "unifiedDiff", "unified_diff"};
constexpr std::array<std::string_view, 6> old_keys{"oldString", "old_string", "oldStr", "old_str", "oldText", "old_text"};
constexpr std::array<std::string_view, 6> new_keys{"newString", "new_string", "newStr", "new_str", "newText", "new_text"};
constexpr std::array<std::string_view, 4> old_source_keys{"oldContent", "old_content", "oldSource", "old_source"};
constexpr std::array<std::string_view, 4> new_source_keys{"newContent", "new_content", "newSource", "new_source"};

// The source keys, such as oldContent, are a fallback for a single edit object; entries of an
// "edits" list are read without them.
const std::string* old_text_of(const json::Value& edit, bool with_sources) {
  if (const auto* s = first_string_member(edit, old_keys)) return s;
  return with_sources ? first_string_member(edit, old_source_keys) : nullptr;
}
const std::string* new_text_of(const json::Value& edit, bool with_sources) {
  if (const auto* s = first_string_member(edit, new_keys)) return s;
  return with_sources ? first_string_member(edit, new_source_keys) : nullptr;
}

std::optional<FileChangeStatus> status_from_word(std::string_view word) {
  // Words match exactly and by case. An unknown word gives no status, which leaves
  // merge_file_change free to take one from a later change for the same path.
  for (auto w : {"add", "added", "create", "write"})
    if (word == w) return FileChangeStatus::added;
  for (auto w : {"edit", "update", "modify", "modified"})
    if (word == w) return FileChangeStatus::modified;
  for (auto w : {"delete", "deleted", "remove"})
    if (word == w) return FileChangeStatus::deleted;
  return std::nullopt;
}

std::optional<FileChangeStatus> edit_status(const json::Value& edit) {
  // A string "kind" decides alone, even when its word is unknown. An object "kind" is asked for
  // its own "type", and only if that is missing does the edit's "type" count.
  const auto* kind = edit.find_last("kind");
  if (kind && kind->is_string()) return status_from_word(kind->as_string());
  if (kind && kind->is_object()) {
    if (const auto* type = string_member(*kind, "type")) return status_from_word(*type);
  }
  if (const auto* type = string_member(edit, "type")) return status_from_word(*type);
  return std::nullopt;
}

std::optional<std::uint64_t> hunk_number(const json::Value& hunk, std::string_view camel, std::string_view snake) {
  // The snake_case key is tried only when the camelCase one is missing; a camelCase value that is
  // not an unsigned integer gives no number.
  const auto* v = hunk.find_last(camel);
  if (!v) v = hunk.find_last(snake);
  return v && v->is_u64() ? std::optional(v->as_u64()) : std::nullopt;
}

DiffText structured_hunks_diff(const json::Array& hunks) {
  DiffBuilder out;
  for (const auto& hunk : hunks) {
    if (!hunk.is_object()) continue;
    const auto* lines = hunk.find_last("lines");
    if (!lines || !lines->is_array()) continue;
    const auto count = static_cast<std::uint64_t>(lines->as_array().size());
    // Once the cap is reached the header is skipped too, since no lines could follow it; the loop
    // below still runs for the counts. Missing starts become 1 and missing lengths the size of the
    // "lines" array.
    if (out.written < max_diff_lines) {
      auto old_start = hunk_number(hunk, "oldStart", "old_start").value_or(1);
      auto old_lines = hunk_number(hunk, "oldLines", "old_lines").value_or(count);
      auto new_start = hunk_number(hunk, "newStart", "new_start").value_or(1);
      auto new_lines = hunk_number(hunk, "newLines", "new_lines").value_or(count);
      out.line("", "@@ -" + std::to_string(old_start) + "," + std::to_string(old_lines) + " +" +
                       std::to_string(new_start) + "," + std::to_string(new_lines) + " @@");
    }
    for (const auto& line : lines->as_array()) {
      if (!line.is_string()) continue;
      out.count(line.as_string());
      out.body("", line.as_string());
    }
  }
  return std::move(out).finish();
}

// A unified diff reduced to its hunks: file headers before the first "@@"
// go; a diff without any "@@" line is kept whole under one.
DiffText unified_diff_hunks(std::string_view diff) {
  auto lines = split_text_lines(diff);
  std::size_t first = 0;
  while (first < lines.size() && !lines[first].starts_with("@@")) ++first;
  DiffBuilder out;
  if (first == lines.size()) {
    first = 0;
    if (!lines.empty()) out.line("", "@@");
  }
  for (auto i = first; i < lines.size(); ++i) {
    out.count(lines[i]);
    out.body("", lines[i]);
  }
  return std::move(out).finish();
}

// One section of patch text being read.
struct PatchSection {
  std::string path;
  std::optional<FileChangeStatus> status;
  // True once lines are to be read as diff content. Until then they are searched for git headers
  // such as "new file mode ".
  bool in_hunk = false;
  DiffBuilder diff;
};

std::string_view rest_after(std::string_view line, std::string_view prefix) { return line.substr(prefix.size()); }

std::string last_word(std::string_view text) {
  // The last run of non-White_Space characters.
  auto trimmed = trim_white_space(text);
  std::size_t start = 0, pos = 0;
  while (pos < trimmed.size()) {
    auto at = pos;
    auto c = decode_utf8(trimmed, pos);
    // decode_utf8 failed here, so one byte is stepped over and kept as part of the word; this also
    // guarantees that the loop ends.
    if (!c) {
      pos = at + 1;
      continue;
    }
    // The word starts after the latest white space, so "a/x.c b/x.c" gives "b/x.c", the new name
    // on a "diff --git" line.
    if (is_unicode_white_space(*c)) start = pos;
  }
  return std::string(trimmed.substr(start));
}

void collect_array(const json::Array& items, std::vector<ActivityFileChange>& changes, int depth) {
  for (const auto& item : items) {
    // An item with a path of its own is taken as one edit and not searched further. Anything else,
    // such as a nested list or a patch string, is walked one level deeper.
    if (auto change = read_edit_as_file_change(item, std::nullopt))
      merge_file_change(changes, std::move(*change));
    else
      collect_file_changes(item, changes, depth + 1);
  }
}

}  // namespace

std::string strip_git_path_prefix(std::string_view path) {
  // Quotes go before the prefix because they enclose it: "b/src/x.c" in quotes becomes src/x.c.
  // Only one prefix is removed, so b/a/x.c gives a/x.c.
  auto p = trim_white_space(path);
  while (p.starts_with('"')) p.remove_prefix(1);
  while (p.ends_with('"')) p.remove_suffix(1);
  if (p.starts_with("a/") || p.starts_with("b/")) p.remove_prefix(2);
  return std::string(p);
}

void merge_file_change(std::vector<ActivityFileChange>& changes, ActivityFileChange change) {
  for (auto& stored : changes) {
    if (stored.path != change.path) continue;
    // An absent count means unknown, not zero, so the sum is stored only if the new change brings
    // a count: absent plus 3 gives 3, and 2 plus absent stays 2.
    if (change.additions) stored.additions = stored.additions.value_or(0) + *change.additions;
    if (change.deletions) stored.deletions = stored.deletions.value_or(0) + *change.deletions;
    if (!stored.status) stored.status = change.status;
    if (change.diff) {
      // Diffs built in this code end with a line feed, so a plain append starts the next hunk on
      // its own line.
      if (stored.diff)
        stored.diff->append(*change.diff);
      else
        stored.diff = std::move(change.diff);
    }
    return;
  }
  changes.push_back(std::move(change));
}

void merge_file_changes(std::vector<ActivityFileChange>& changes, std::vector<ActivityFileChange> more) {
  for (auto& change : more) merge_file_change(changes, std::move(change));
}

DiffText whole_content_diff(std::string_view content, bool added) {
  auto lines = split_text_lines(content);
  // Empty content has no lines to show and gives no diff with zero counts.
  if (lines.empty()) return {};
  const auto n = std::to_string(lines.size());
  DiffBuilder out;
  // The header carries the full line count even when the body is capped. Added content "x\ny\n"
  // gives "@@ -0,0 +1,2 @@", "+x", "+y" and 2 additions.
  out.line("", added ? "@@ -0,0 +1," + n + " @@" : "@@ -1," + n + " +0,0 @@");
  for (auto line : lines) out.body(added ? "+" : "-", line);
  (added ? out.additions : out.deletions) = lines.size();
  return std::move(out).finish();
}

DiffText line_diff_text(std::string_view old_text, std::string_view new_text) {
  auto a = split_text_lines(old_text);
  auto b = split_text_lines(new_text);
  DiffBuilder out;
  // Hunks keep three lines of context and a bare "@@" without positions. Old "a\nb\n" against new
  // "a\nc\n" gives "@@", " a", "-b", "+c", one deletion and one addition. Equal texts give no hunk
  // and so no diff.
  for (const auto& hunk : group_diff_ops(diff_lines(a, b), 3)) {
    if (out.written < max_diff_lines) out.line("", "@@");
    for (const auto& op : hunk) {
      if (op.tag == DiffTag::equal) {
        for (std::size_t i = 0; i < op.old_len; ++i) out.body(" ", a[op.old_index + i]);
        continue;
      }
      for (std::size_t i = 0; i < op.old_len; ++i) out.body("-", a[op.old_index + i]);
      for (std::size_t i = 0; i < op.new_len; ++i) out.body("+", b[op.new_index + i]);
      // Taken from the op lengths, not from the lines written, so the cap does not lower them.
      out.deletions += op.old_len;
      out.additions += op.new_len;
    }
  }
  return std::move(out).finish();
}

DiffText edit_list_diff(const json::Array& edits) {
  DiffText total;
  std::string combined;
  std::size_t collected = 0;
  for (const auto& edit : edits) {
    if (!edit.is_object()) continue;
    const auto* old_text = old_text_of(edit, false);
    const auto* new_text = new_text_of(edit, false);
    // Both sides are needed for a comparison; an edit with just one adds neither text nor counts.
    if (!old_text || !new_text) continue;
    auto one = line_diff_text(*old_text, *new_text);
    total.additions += one.additions;
    total.deletions += one.deletions;
    // Each edit is diffed by itself and its text appended whole. When the collected lines, "@@"
    // included, have reached the cap, later edits add only to the counts.
    if (one.diff && collected < max_diff_lines) {
      combined.append(*one.diff);
      collected += static_cast<std::size_t>(std::count(one.diff->begin(), one.diff->end(), '\n'));
    }
  }
  if (!combined.empty()) total.diff = std::move(combined);
  return total;
}

std::optional<ActivityFileChange> read_edit_as_file_change(const json::Value& edit,
                                                           std::optional<std::string_view> fallback_path) {
  if (!edit.is_object()) return std::nullopt;
  std::string_view raw_path;
  if (const auto* p = first_string_member(edit, path_keys))
    raw_path = *p;
  else if (fallback_path)
    raw_path = *fallback_path;
  else
    return std::nullopt;
  auto path = non_blank_string(raw_path);
  // Without a usable path there is no change to list. The edit's own path keys come before the
  // fallback path.
  if (!path) return std::nullopt;

  ActivityFileChange change;
  change.path = std::move(*path);
  change.status = edit_status(edit);
  const bool whole_file = change.status == FileChangeStatus::added || change.status == FileChangeStatus::deleted;
  const auto* diff_text = first_string_member(edit, diff_keys);
  const auto* old_text = old_text_of(edit, true);
  const auto* new_text = new_text_of(edit, true);
  const auto* content = string_member(edit, "content");
  // For an added or deleted file the "diff" member is taken as the file's plain content when
  // "content" is missing. Status "add" with diff "x\ny\n" therefore gives two "+" lines.
  const auto* whole_text = whole_file ? (content ? content : diff_text) : nullptr;

  std::optional<DiffText> diff;
  const auto* structured = edit.find_last("structuredPatch");
  if (!structured) structured = edit.find_last("structured_patch");
  // The first source that applies is the only one used, so one edit given in several forms is not
  // counted twice. A non-empty structured patch comes first; "content" without a whole-file status
  // comes last and is shown as added lines.
  if (structured && structured->is_array() && !structured->as_array().empty())
    diff = structured_hunks_diff(structured->as_array());
  else if (whole_text)
    diff = whole_content_diff(*whole_text, change.status == FileChangeStatus::added);
  else if (diff_text)
    diff = unified_diff_hunks(*diff_text);
  else if (old_text && new_text)
    diff = line_diff_text(*old_text, *new_text);
  else if (const auto* edits = edit.find_last("edits"); edits && edits->is_array())
    diff = edit_list_diff(edits->as_array());
  else if (content)
    diff = whole_content_diff(*content, true);

  // Without diff text the counts stay absent too, for instance for an added file with empty
  // content. The change is still returned with its path and status.
  if (diff && diff->diff) {
    change.diff = std::move(diff->diff);
    change.additions = diff->additions;
    change.deletions = diff->deletions;
  }
  return change;
}

std::vector<ActivityFileChange> parse_patch_file_changes(std::string_view patch) {
  std::vector<ActivityFileChange> changes;
  std::optional<PatchSection> section;
  // Ends the open section and merges its change; with none open it does nothing. Here the counts
  // are set even when they are zero.
  auto close = [&] {
    if (!section) return;
    auto s = std::move(*section);
    section.reset();
    // Without a real path there is nothing to list the change under, so the section is dropped
    // with its lines.
    if (s.path.empty() || s.path == "/dev/null") return;
    ActivityFileChange change;
    change.path = std::move(s.path);
    change.status = s.status;
    auto diff = std::move(s.diff).finish();
    change.diff = std::move(diff.diff);
    change.additions = diff.additions;
    change.deletions = diff.deletions;
    merge_file_change(changes, std::move(change));
  };
  // Closing first keeps the changes in patch order and saves the previous section before it is
  // replaced.
  auto open = [&](std::string path, std::optional<FileChangeStatus> status, bool in_hunk) {
    close();
    section.emplace();
    section->path = std::move(path);
    section->status = status;
    section->in_hunk = in_hunk;
  };

  static constexpr std::array<std::pair<std::string_view, FileChangeStatus>, 3> envelope_headers{{
      {"*** Update File: ", FileChangeStatus::modified},
      {"*** Add File: ", FileChangeStatus::added},
      {"*** Delete File: ", FileChangeStatus::deleted},
  }};
  for (auto line : split_text_lines(patch)) {
    bool handled = false;
    for (const auto& [prefix, status] : envelope_headers) {
      if (line.starts_with(prefix)) {
        // Envelope sections start inside a hunk, because the lines of an added file may follow the
        // header with no "@@" line between them.
        open(std::string(trim_white_space(rest_after(line, prefix))), status, true);
        handled = true;
        break;
      }
    }
    if (handled) continue;
    if (line.starts_with("*** Move to: ")) {
      // The change is listed under the new name and keeps the status its header gave.
      if (section) section->path = std::string(trim_white_space(rest_after(line, "*** Move to: ")));
      continue;
    }
    if (line.starts_with("diff --git ")) {
      // The path is provisional: a later "+++ " line ahead of the hunks replaces it.
      open(strip_git_path_prefix(last_word(rest_after(line, "diff --git "))), std::nullopt, false);
      continue;
    }
    if (line.starts_with("@@")) {
      if (section) {
        section->in_hunk = true;
        section->diff.body("", line);
      }
      continue;
    }
    // Must come before the "+++ " test below: inside a hunk, "+++ x" is an added line whose text
    // is "++ x". Lines with any other first character, such as "*** End Patch", are skipped.
    if (section && section->in_hunk) {
      if (line.empty() || line.front() == ' ' || line.front() == '\\') {
        section->diff.body("", line);
      } else if (line.front() == '+' || line.front() == '-') {
        section->diff.count(line);
        section->diff.body("", line);
      }
      continue;
    }
    if (section) {
      if (line.starts_with("new file mode "))
        section->status = FileChangeStatus::added;
      else if (line.starts_with("deleted file mode "))
        section->status = FileChangeStatus::deleted;
    }
    if (line.starts_with("+++ ")) {
      auto path = strip_git_path_prefix(rest_after(line, "+++ "));
      // A deleted file has /dev/null as its new side, so the section keeps the path from its "diff
      // --git" line.
      if (path == "/dev/null") continue;
      if (section)
        section->path = std::move(path);
      else
        open(std::move(path), std::nullopt, false);
    }
  }
  // The last section has no following header to close it.
  close();
  return changes;
}

void collect_file_changes(const json::Value& value, std::vector<ActivityFileChange>& changes, int depth) {
  if (depth >= max_collect_depth) return;
  if (value.is_string()) {
    // Text that parses as JSON is walked as data; all other text is read as a patch. Parsing costs
    // a level too, so JSON nested in strings stops at the depth limit.
    if (auto parsed = parse_json_text(value.as_string()))
      collect_file_changes(*parsed, changes, depth + 1);
    else
      merge_file_changes(changes, parse_patch_file_changes(value.as_string()));
    return;
  }
  if (value.is_array()) {
    collect_array(value.as_array(), changes, depth);
    return;
  }
  if (!value.is_object()) return;

  // The steps from here on add up and do not exclude each other: one object may give changes from
  // its lists, its patch text, its own edit members and its argument containers.
  for (auto key : {"changes", "fileChanges", "file_changes"}) {
    const auto* listed = value.find_last(key);
    if (!listed) continue;
    if (listed->is_array()) {
      collect_array(listed->as_array(), changes, depth);
    } else if (listed->is_object()) {
      // A map from path to edit. A repeated path is one map entry, read
      // with its last value, at its first place.
      const auto& members = listed->as_object();
      for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& key_i = members[i].key;
        bool seen_before = false;
        for (std::size_t j = 0; j < i && !seen_before; ++j) seen_before = members[j].key == key_i;
        if (seen_before) continue;
        // The map key serves as the path only when the edit names none itself.
        if (auto change = read_edit_as_file_change(*listed->find_last(key_i), key_i))
          merge_file_change(changes, std::move(*change));
      }
    }
  }
  for (auto key : {"patch", "patchText", "patch_text"})
    if (const auto* text = string_member(value, key)) merge_file_changes(changes, parse_patch_file_changes(*text));
  if (auto change = read_edit_as_file_change(value, std::nullopt)) {
    merge_file_change(changes, std::move(*change));
  } else {
    // With no path on the object, the diff text has to name its files, so it is read as a patch.
    for (auto key : diff_keys)
      if (const auto* text = string_member(value, key)) merge_file_changes(changes, parse_patch_file_changes(*text));
  }
  for (auto key : {"arguments", "args", "input", "rawInput", "raw_input", "toolInput", "tool_input"})
    if (const auto* inner = value.find_last(key)) collect_file_changes(*inner, changes, depth + 1);
}

}  // namespace orvo::protocol
