/*
 * Gives TranscriptBlock its stored JSON form and reads it back. The content field goes through
 * BlockContentCodec, which reads the two-variant union and passes it to into_activities, so both
 * stored kinds end up as one activity list. Writing builds no union value; it takes the key names
 * and the tag from the same declaration, which keeps the two directions in step.
 */
#include "protocol/transcript.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

constexpr auto json_union(json::Of<StoredTranscriptBlockContent>) {
  return json::union_of("StoredTranscriptBlockContent", json::adjacently_tagged("kind", "data"),
                        json::newtype_variant<ReasoningBlock>("reasoning"),
                        json::newtype_variant<std::vector<ActivityItem>>("activities"));
}
ORVO_JSON_DEFINE(StoredTranscriptBlockContent);

namespace {

std::vector<ActivityItem> into_activities(StoredTranscriptBlockContent&& content) {
  // A reasoning block becomes a list of one item; a stored list, even an empty one, passes through
  // as it is.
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
    constexpr auto declared = json_union(json::Of<StoredTranscriptBlockContent>{});
    w.begin_object();
    w.key(declared.tagging.tag);
    // Index 1 is the activities variant because json_union lists it second; swapping the two there
    // would write the activity list under the reasoning tag.
    w.string(std::get<1>(declared.variants).tag);
    w.key(declared.tagging.content);
    json::write(w, activities);
    w.end_object();
  }
};

}  // namespace

constexpr auto json_record(json::Of<TranscriptBlock>) {
  using T = TranscriptBlock;
  return json::record("TranscriptBlockRepr",
                      json::field("after_message", &T::after_message).with<json::Usize>(),
                      json::field("turn_id", &T::turn_id).defaulted(),
                      json::field("content", &T::activities).with<BlockContentCodec>());
}
ORVO_JSON_DEFINE(TranscriptBlock);

}  // namespace orvo::protocol
