/*
 * Reads OpenCode's permission requests and questions from JSON into prompts and decides whether a
 * permission is shown or answered at once. That decision and its record are made under the state's
 * mutex, while the answer or prompt is sent after the lock is released. Stored rules take part
 * through a wildcard matcher that compares whole characters, not bytes. Questions are read one per
 * call, with the caller keeping the position between calls.
 */
#include "providers/opencode/permissions.hpp"

#include "base/unicode.hpp"
#include "messages/lookup.hpp"
#include "messages/protocol_catalog.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/tool_results.hpp"

namespace orvo::providers::opencode {

namespace {

std::u32string scalars_with_slashes(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound, as each scalar takes at least one byte.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto scalar = decode_utf8(text, pos);
    if (!scalar) {
      // Not reachable for JSON strings; a stray byte stands for itself.
      scalar = static_cast<unsigned char>(text[pos++]);
    }
    out.push_back(*scalar == U'\\' ? U'/' : *scalar);
  }
  return out;
}

// The slug of a question header: ASCII lowered, anything but letters,
// digits and "_" as "-", no "-" at either end.
std::string header_slug(std::string_view header) {
  // " Next Step? " is trimmed, becomes "next-step-" and ends as "next-step". Runs inside are kept:
  // "a  b" gives "a--b".
  std::string slug;
  const auto trimmed = trim_white_space(header);
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    auto scalar = decode_utf8(trimmed, pos);
    if (!scalar) {
      ++pos;
      slug.push_back('-');
      continue;
    }
    const char32_t c = *scalar;
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_') slug.push_back(static_cast<char>(c));
    else if (c >= U'A' && c <= U'Z') slug.push_back(static_cast<char>(c - U'A' + U'a'));
    else slug.push_back('-');
  }
  const auto first = slug.find_first_not_of('-');
  // Without a usable character there is no start for substr, which would throw on npos. The empty
  // slug makes the question ID drop its suffix.
  if (first == std::string::npos) return {};
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

// Patterns {"a", "b"} give the title "a, b" and move the permission's name to the detail. With no
// patterns, or a single empty one, the title names the permission instead.
protocol::PermissionPrompt build_prompt(const std::string& id, const PendingOpenCodePermission& request) {
  const std::string name =
      request.permission.empty() ? messages::translate_text("permission.run_a_tool_lower") : request.permission;
  std::string joined;
  for (std::size_t i = 0; i < request.patterns.size(); ++i) joined += (i == 0 ? "" : ", ") + request.patterns[i];
  protocol::PermissionPrompt prompt;
  prompt.request_id = id;
  if (!joined.empty()) {
    prompt.title = std::move(joined);
    prompt.detail = messages::message_text("permission.agent_asks_for_named_permission", {{"permission", name}});
  } else {
    prompt.title = allow_named_permission_title(name);
    prompt.detail = messages::translate_text("permission.agent_asks_for_permission");
  }
  // The first strings are fixed IDs, independent of the translated labels beside them.
  prompt.options = {{"once", messages::translate_text("permission.allow_once"), true},
                    {"always", messages::translate_text("permission.always_allow"), true},
                    {"reject", messages::translate_text("common.deny"), false}};
  return prompt;
}

}  // namespace

void AnsweredPermissionIds::insert(const std::string& id) {
  // The set and the deque must hold the same IDs, once each. A repeated ID in the deque would let
  // its older entry evict it from the set while the newer one remained.
  if (!ids_.insert(id).second) return;
  oldest_first_.push_back(id);
  // The 4097th distinct ID pushes out the first.
  if (oldest_first_.size() <= kKeptAnsweredRequests) return;
  ids_.erase(oldest_first_.front());
  oldest_first_.pop_front();
}

json::Value build_opencode_permission_rule(std::string_view permission, std::string_view action) {
  json::Value rule{json::Object{}};
  rule.insert("permission", permission);
  rule.insert("pattern", "*");
  rule.insert("action", action);
  return rule;
}

bool match_permission_pattern(std::string_view text_in, std::string_view pattern_in) {
  const auto text = scalars_with_slashes(text_in);
  const auto pattern = scalars_with_slashes(pattern_in);
  // Lets "git *" match plain "git"; the table below would insist on the space.
  if (pattern == text + U" *") return true;
  // One row per pattern character over the text positions 0..n.
  const std::size_t n = text.size();
  // row[i] says whether the pattern read so far matches the first i characters. For text "ab" and
  // pattern "a*" the rows go 100, 010, 011, and the last cell gives the match. The work is bounded
  // by text length times pattern length, however many "*" there are.
  std::vector<char> row(n + 1, 0), next(n + 1, 0);
  row[0] = 1;
  for (char32_t p : pattern) {
    // After a swap, next still holds an older row, and the branch for other characters only writes
    // ones, so stale matches would survive without this.
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t i = 0; i <= n; ++i) {
      // Either "*" takes nothing (row[i]) or it takes one more character (next[i - 1]). The second
      // case needs i to run upwards.
      if (p == U'*') next[i] = row[i] || (i > 0 && next[i - 1]);
      else if (i > 0 && row[i - 1] && (p == U'?' || text[i - 1] == p)) next[i] = 1;
    }
    row.swap(next);
  }
  return row[n] != 0;
}

bool covered_by_rules(const PendingOpenCodePermission& request,
                      const std::set<std::pair<std::string, std::string>>& rules) {
  // A request without patterns would otherwise pass the loop unchecked and count as covered.
  if (request.patterns.empty() || rules.empty()) return false;
  for (const auto& pattern : request.patterns) {
    bool covered = false;
    for (const auto& [permission_rule, pattern_rule] : rules) {
      if (match_permission_pattern(request.permission, permission_rule) &&
          match_permission_pattern(pattern, pattern_rule)) {
        covered = true;
        break;
      }
    }
    if (!covered) return false;
  }
  return true;
}

std::vector<std::string> collect_string_array(const json::Value* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& element : value->as_array())
    if (element.is_string()) out.push_back(element.as_string());
  return out;
}

std::string allow_named_permission_title(std::string_view name) {
  return messages::message_text("permission.allow_named_permission", {{"permission", name}});
}

void read_opencode_permission_request(const json::Value& value, const protocol::RuntimeEventSender& events,
                                      const OpenCodeCommandSender& commands, bool auto_approve,
                                      OpenCodePermissionState& state) {
  // A bare request has a string under "permission", which fails the object test, so the value
  // itself is read. Only an object with its own "id" counts as a wrapper.
  const json::Value* request = &value;
  if (const auto* wrapped = first_present(&value, {"permission", "request", "info"});
      wrapped && wrapped->is_object() && wrapped->find("id"))
    request = wrapped;
  const auto* id = string_at(request, "id");
  if (!id) return;
  PendingOpenCodePermission entry;
  if (const auto* permission = string_at(request, "permission")) entry.permission = *permission;
  entry.patterns = collect_string_array(member(request, "patterns"));
  entry.always = collect_string_array(member(request, "always"));

  bool answer_now;
  {
    // Lookup and record share one lock, so the same request arriving twice at once is handled only
    // by the first.
    std::lock_guard lock(state.mutex);
    if (state.pending.contains(*id) || state.answered.contains(*id)) return;
    answer_now = auto_approve || covered_by_rules(entry, state.always_rules);
    if (answer_now) state.answered.insert(*id);
    else state.pending.insert_or_assign(*id, entry);
  }
  // Sending happens outside the lock. The pending map received a copy, so entry is still intact
  // for the prompt.
  if (answer_now) {
    (void)commands.send(opencode_command::Respond{*id, "once"});
    return;
  }
  (void)events.send(protocol::runtime_event::Permission{build_prompt(*id, entry)});
}

std::optional<protocol::UserInputQuestion> read_opencode_question(const json::Array& questions,
                                                                  std::size_t& position) {
  while (position < questions.size()) {
    // Advancing before the checks means skipped elements are passed for good and the loop ends.
    const std::size_t index = position++;
    const auto& element = questions[index];
    const auto* text = string_at(&element, "question");
    if (!element.is_object() || !text || is_blank(*text)) continue;
    protocol::UserInputQuestion question;
    question.question = std::string(trim_white_space(*text));
    const auto* header = string_at(&element, "header");
    question.header = header && !is_blank(*header) ? *header : "Question";
    const auto slug = header_slug(question.header);
    // The array index keeps IDs distinct under equal headers and counts skipped elements: after a
    // blank first question, header "Next Step" gives "question-1-next-step".
    question.id = "question-" + std::to_string(index) + (slug.empty() ? "" : "-" + slug);
    if (const auto* options = member(&element, "options"); options && options->is_array())
      question.options = read_question_options(options->as_array());
    if (const auto* multiple = member(&element, "multiple"); multiple && multiple->is_bool())
      question.multi_select = multiple->as_bool();
    return question;
  }
  return std::nullopt;
}

}  // namespace orvo::providers::opencode
