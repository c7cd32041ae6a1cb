#include "protocol/activity.hpp"

#include "json/json.hpp"

namespace orvo::protocol {

ActivityItem new_reasoning_activity(ReasoningBlock reasoning) {
  ActivityItem item;
  item.id = Uuid::new_v4();
  item.kind = ActivityKind::reasoning;
  item.title = "Reasoning";
  item.complete = true;
  item.reasoning = std::move(reasoning);
  return item;
}

}  // namespace orvo::protocol

// Counts and texts after the path may be left off the array; nothing here is
// ever written as null.
template <>
struct orvo::json::Record<orvo::protocol::ActivityFileChange> {
  using T = orvo::protocol::ActivityFileChange;
  static constexpr std::string_view name = "ActivityFileChange";
  static inline const auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("additions", &T::additions).defaulted().omit_empty(),
      json::field("deletions", &T::deletions).defaulted().omit_empty(),
      json::field("status", &T::status).defaulted().omit_empty(),
      json::field("diff", &T::diff).defaulted().omit_empty(),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::ReasoningBlock> {
  using T = orvo::protocol::ReasoningBlock;
  static constexpr std::string_view name = "ReasoningBlock";
  static inline const auto fields = std::tuple{
      json::field("content", &T::content),
      json::field("started_at_ms", &T::started_at_ms),
      json::field("finished_at_ms", &T::finished_at_ms),
  };
};

// `source_id` and `detail` are always written, null when absent. In the array
// form `detail` must be given (null will do); everything after `complete` may
// be left off.
template <>
struct orvo::json::Record<orvo::protocol::ActivityItem> {
  using T = orvo::protocol::ActivityItem;
  static constexpr std::string_view name = "ActivityItem";
  static inline const auto fields = std::tuple{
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
      json::field("reasoning", &T::reasoning).defaulted().omit_empty(),
  };
};

using orvo::protocol::ActivityFileChange;
using orvo::protocol::ActivityItem;
using orvo::protocol::ReasoningBlock;
ORVO_DEFINE_RECORD_CODEC(ActivityFileChange)
ORVO_DEFINE_RECORD_CODEC(ReasoningBlock)
ORVO_DEFINE_RECORD_CODEC(ActivityItem)
