/*
 * Applies batches of draft changes to two maps, one keyed by project for sessions not yet started
 * and one by session, and reports whether anything changed. That report rests on the draft
 * equality defined here, which compares attachment paths by component, so a new spelling of the
 * same path does not count as a change. The rest gives the drafts, their targets and the changes
 * their JSON form.
 */
#include "protocol/composer_draft.hpp"

#include <algorithm>
#include <string_view>

#include "json/define.hpp"

namespace orvo::protocol {

namespace {

// The path's components, either slash separating; empty and "." components
// dropped, a leading separator kept as a root of its own.
std::vector<std::string_view> path_components(std::string_view path) {
  // The parts are views into the caller's string, which must outlive them. "/a//b/./c/" gives "/",
  // "a", "b", "c"; ".." is kept as an ordinary part.
  std::vector<std::string_view> parts;
  auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  if (!path.empty() && is_separator(path.front())) parts.emplace_back("/");
  std::size_t start = 0;
  // The bound includes size() so that a trailing separator or an empty path gets one last pass,
  // whose empty part is dropped. After the final component start is size() + 1, which ends the
  // loop before substr could throw.
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Purely textual: case counts, links are not followed, and "a/../b" differs from "b".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a.native()) == path_components(b.native());
}

bool same_attachment(const ComposerDraftAttachment& a, const ComposerDraftAttachment& b) {
  return a.is_dir == b.is_dir && a.is_image == b.is_image && a.mention == b.mention && a.name == b.name &&
         a.blob_reference == b.blob_reference && same_path(a.path, b.path);
}

// Sets or removes one entry; true when the map changed.
bool apply_one(ComposerDraftMap& map, const Uuid& id, const std::optional<ComposerDraft>& draft) {
  // Removing an id that has no entry erases nothing and so reports no change.
  if (!draft || draft->empty()) return map.erase(id) > 0;
  auto [at, added] = map.try_emplace(id, *draft);
  if (added) return true;
  // When only the spelling of a path differs, the stored draft keeps its old spelling.
  if (at->second == *draft) return false;
  at->second = *draft;
  return true;
}

}  // namespace

// Attachments are compared pairwise, so the same ones in another order make a different draft.
bool operator==(const ComposerDraft& a, const ComposerDraft& b) {
  return a.text == b.text && std::ranges::equal(a.attachments, b.attachments, same_attachment);
}

// Changes apply in order, so the last one for a target wins. The result tells whether any step
// altered a map, not whether the end state differs: adding a draft and then removing it in one
// batch returns true. An empty batch returns false.
bool apply_draft_changes(ComposerDrafts& drafts, const std::vector<ComposerDraftChange>& changes) {
  bool changed = false;
  for (const auto& change : changes) {
    if (const auto* target = std::get_if<NewSessionDraftTarget>(&change.target))
      changed |= apply_one(drafts.new_sessions, target->project_id, change.draft);
    else
      changed |= apply_one(drafts.sessions, std::get<SessionDraftTarget>(change.target).session_id, change.draft);
  }
  return changed;
}

// Empty texts and lists are left out, so a draft with neither is {}.
constexpr auto json_record(json::Of<ComposerDraft>) {
  return json::record("ComposerDraft",
                      json::field("text", &ComposerDraft::text).defaulted().omit_empty(),
                      json::field("attachments", &ComposerDraft::attachments).defaulted().omit_empty());
}
ORVO_JSON_DEFINE(ComposerDraft);

// Keys here are snake_case, unlike the camelCase ids of the change targets below.
constexpr auto json_record(json::Of<ComposerDrafts>) {
  return json::record("ComposerDrafts",
                      json::field("new_sessions", &ComposerDrafts::new_sessions).defaulted().omit_empty(),
                      json::field("sessions", &ComposerDrafts::sessions).defaulted().omit_empty());
}
ORVO_JSON_DEFINE(ComposerDrafts);

constexpr auto json_record(json::Of<NewSessionDraftTarget>) {
  return json::record("NewSessionDraftTarget", json::field("projectId", &NewSessionDraftTarget::project_id));
}

constexpr auto json_record(json::Of<SessionDraftTarget>) {
  return json::record("SessionDraftTarget", json::field("sessionId", &SessionDraftTarget::session_id));
}

// A session target reads as {"type":"session","sessionId":"..."}; the tag picks the map that
// apply_draft_changes edits.
constexpr auto json_union(json::Of<ComposerDraftTarget>) {
  return json::union_of("ComposerDraftTarget", json::internally_tagged("type"),
                        json::struct_variant<NewSessionDraftTarget>("newSession"),
                        json::struct_variant<SessionDraftTarget>("session"));
}
ORVO_JSON_DEFINE(ComposerDraftTarget);

constexpr auto json_record(json::Of<ComposerDraftChange>) {
  return json::record("ComposerDraftChange",
                      json::field("target", &ComposerDraftChange::target),
                      json::field("draft", &ComposerDraftChange::draft));
}
ORVO_JSON_DEFINE(ComposerDraftChange);

}  // namespace orvo::protocol
