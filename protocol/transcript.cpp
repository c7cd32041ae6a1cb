#include "protocol/transcript.hpp"

#include "json/json.hpp"

template <>
struct orvo::json::Union<orvo::protocol::StoredTranscriptBlockContent> {
  static constexpr std::string_view name = "StoredTranscriptBlockContent";
  static constexpr auto tagging = json::adjacently_tagged("kind", "data");
  static constexpr auto variants = std::tuple{
      json::newtype_variant<orvo::protocol::ReasoningBlock>("reasoning", "Reasoning"),
      json::newtype_variant<std::vector<orvo::protocol::ActivityItem>>("activities", "Activities"),
  };
};

using orvo::protocol::StoredTranscriptBlockContent;
ORVO_DEFINE_UNION_CODEC(StoredTranscriptBlockContent)

namespace orvo::protocol::detail {

std::vector<ActivityItem> into_activities(StoredTranscriptBlockContent&& content) {
  if (auto* reasoning = std::get_if<ReasoningBlock>(&content)) return {new_reasoning_activity(std::move(*reasoning))};
  return std::get<std::vector<ActivityItem>>(std::move(content));
}

// The `content` of a stored block, read as either variant and held as the
// block's activity list; always written in the `activities` form.
struct BlockContentCodec {
  using Content = json::Codec<StoredTranscriptBlockContent>;
  template <class Source>
  static json::ReadResult<std::vector<ActivityItem>> read(Source&& source) {
    auto content = Content::read(source);
    if (!content) return std::unexpected(std::move(content.error()));
    return into_activities(std::move(*content));
  }
  static void write(json::Writer& w, const std::vector<ActivityItem>& activities) {
    using Declared = json::Union<StoredTranscriptBlockContent>;
    w.begin_object();
    w.key(Declared::tagging.tag);
    w.string(std::get<1>(Declared::variants).tag);
    w.key(Declared::tagging.content);
    json::write(w, activities);
    w.end_object();
  }
};

}  // namespace orvo::protocol::detail

template <>
struct orvo::json::Record<orvo::protocol::TranscriptBlock> {
  using T = orvo::protocol::TranscriptBlock;
  static constexpr std::string_view name = "TranscriptBlockRepr";
  static inline const auto fields = std::tuple{
      json::field("after_message", &T::after_message).with<json::Usize>(),
      json::field("turn_id", &T::turn_id).defaulted(),
      json::field("content", &T::activities).with<orvo::protocol::detail::BlockContentCodec>(),
  };
};

using orvo::protocol::TranscriptBlock;
ORVO_DEFINE_RECORD_CODEC(TranscriptBlock)
