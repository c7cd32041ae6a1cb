/*
 * Ties the activity enums and structs to their JSON names and builds the item that carries a
 * reasoning block. Each table function lists the names for one type and is followed by its define
 * line. The tables nest: an activity item holds a kind, a list of file changes and perhaps a
 * reasoning block, so a change to one of those tables also changes the form of every item that
 * contains it.
 */
#include "protocol/activity.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

constexpr auto json_enum(json::Of<ActivityKind>) {
  using E = ActivityKind;
  // The values are camelCase although the object keys in this file are snake_case. They are part
  // of the stored form, so renaming one would leave items already stored with a word that no
  // longer matches.
  return json::enumeration("ActivityKind", json::enum_value(E::reasoning, "reasoning"),
                           json::enum_value(E::command, "command"), json::enum_value(E::file_change, "fileChange"),
                           json::enum_value(E::file_read, "fileRead"), json::enum_value(E::file_search, "fileSearch"),
                           json::enum_value(E::file_list, "fileList"), json::enum_value(E::search, "search"),
                           json::enum_value(E::plan, "plan"), json::enum_value(E::tool, "tool"));
}
ORVO_JSON_DEFINE(ActivityKind);

// A one-entry object whose value is not null is refused as no unit variant.
constexpr auto json_enum(json::Of<FileChangeStatus>) {
  using E = FileChangeStatus;
  return json::enumeration("FileChangeStatus", json::enum_value(E::added, "added"),
                           json::enum_value(E::modified, "modified"), json::enum_value(E::deleted, "deleted"))
      .unit_expecting("unit variant");
}
ORVO_JSON_DEFINE(FileChangeStatus);

constexpr auto json_enum(json::Of<BackgroundWorkKind>) {
  using E = BackgroundWorkKind;
  return json::enumeration("BackgroundWorkKind", json::enum_value(E::process, "process"),
                           json::enum_value(E::monitor, "monitor"), json::enum_value(E::subagent, "subagent"));
}
ORVO_JSON_DEFINE(BackgroundWorkKind);

// Counts and texts after the path may be left off the array; nothing here is
// ever written as null.
constexpr auto json_record(json::Of<ActivityFileChange>) {
  using T = ActivityFileChange;
  // Only the path has no default, so a change that names nothing but its file is complete.
  return json::record("ActivityFileChange",
                      json::field("path", &T::path),
                      json::field("additions", &T::additions).defaulted().omit_empty(),
                      json::field("deletions", &T::deletions).defaulted().omit_empty(),
                      json::field("status", &T::status).defaulted().omit_empty(),
                      json::field("diff", &T::diff).defaulted().omit_empty());
}
ORVO_JSON_DEFINE(ActivityFileChange);

constexpr auto json_record(json::Of<ReasoningBlock>) {
  using T = ReasoningBlock;
  // None of the three fields is defaulted, unlike the later fields of the other records here: a
  // block without its times is refused, not read with zeros.
  return json::record("ReasoningBlock",
                      json::field("content", &T::content),
                      json::field("started_at_ms", &T::started_at_ms),
                      json::field("finished_at_ms", &T::finished_at_ms));
}
ORVO_JSON_DEFINE(ReasoningBlock);

// `source_id` and `detail` are always written, null when absent. In the array
// form `detail` must be given (null will do); everything after `complete` may
// be left off.
constexpr auto json_record(json::Of<ActivityItem>) {
  using T = ActivityItem;
  // The order of the fields is also their position in the array form, so a field put in the middle
  // would shift those after it. `failed` may be missing on reading but, having no omit_empty, is
  // written even when false.
  return json::record("ActivityItem",
                      json::field("id", &T::id),
                      json::field("source_id", &T::source_id).defaulted(),
                      json::field("kind", &T::kind),
                      json::field("title", &T::title),
                      json::field("detail", &T::detail),
                      json::field("arguments", &T::arguments).defaulted().omit_empty(),
                      json::field("output", &T::output).defaulted().omit_empty(),
                      json::field("image_urls", &T::image_urls).defaulted().omit_empty(),
                      json::field("failed", &T::failed).defaulted(),
                      json::field("complete", &T::complete),
                      json::field("file_changes", &T::file_changes).defaulted().omit_empty(),
                      json::field("display_target", &T::display_target).defaulted().omit_empty(),
                      json::field("display_description", &T::display_description).defaulted().omit_empty(),
                      json::field("reasoning", &T::reasoning).defaulted().omit_empty());
}
ORVO_JSON_DEFINE(ActivityItem);

// `source_id` and `detail` stay unset, since no tool call lies behind the item, and so are written
// as null. The text lives only in `reasoning`; the title is a fixed word and does not go through
// the message catalog.
ActivityItem new_reasoning_activity(ReasoningBlock reasoning, bool complete) {
  ActivityItem item;
  item.id = Uuid::new_v4();
  item.kind = ActivityKind::reasoning;
  item.title = "Reasoning";
  item.complete = complete;
  item.reasoning = std::move(reasoning);
  return item;
}

}  // namespace orvo::protocol

