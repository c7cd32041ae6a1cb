/*
 * Checks how transcript blocks are read from and written to JSON. A block's stored content is a
 * tagged pair, `kind` and `data`, holding either a list of activities or one reasoning record;
 * reading a block turns the reasoning form into a single activity, and writing produces the
 * activities form. Tables cover accepted shapes and exact error texts, and separate tests cover
 * error positions, the conversion and the content type on its own. The JSON fragments are macros
 * shared by the tables, and their C++ counterparts come from small helper functions.
 */
#include "protocol/transcript.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tests/support/read_table.hpp"

namespace orvo::protocol {
namespace {

using namespace test_table;

// Macros rather than constants, so that the fragments join neighbouring literals, raw ones
// included, at compile time.
#define ID "0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11"
#define TURN "a1b2c3d4-0000-4000-8000-00000000000f"
// Leaves out `source_id`, `detail` and `failed`, which the written form shows as null, null and
// false. transcript_item() is the value it must read as, so the two change together.
#define ITEM R"({"id":")" ID R"(","kind":"command","title":"Run","complete":true})"
#define REASONING R"({"kind":"reasoning","data":{"content":"x","started_at_ms":10,"finished_at_ms":20}})"

ActivityItem transcript_item() {
  return ActivityItem{.id = *Uuid::parse(ID), .kind = ActivityKind::command, .title = "Run", .complete = true};
}

// The turn is the last parameter but the second value of the block, so the arguments do not follow
// the order of the JSON keys.
TranscriptBlock block(std::uint64_t after, std::vector<ActivityItem> activities = {},
                      std::optional<Uuid> turn = std::nullopt) {
  return TranscriptBlock{after, turn, std::move(activities)};
}

TEST(TranscriptBlock, Reads) {
  const auto turn = *Uuid::parse(TURN);
  const std::string no_data = "missing field `data`";
  // `turn_id` may be absent, `after_message` and `content` may not. In text, column 50 is the
  // content's closing brace, where the lack of `data` becomes certain, and column 38 is the number
  // standing where the tag should be. In an array the absent turn is passed over and the count
  // goes on, so [4] reports length 2 just as [4,null] does. Duplicates are refused whichever key
  // comes first, which covers both `data` read after its tag and `data` that has to wait for it.
  check_reads<TranscriptBlock>({
      {R"({"after_message":3,"turn_id":null,"content":{"kind":"activities","data":[]}})", all, block(3)},
      {R"({"content":{"data":[)" ITEM R"(],"kind":"activities"},"after_message":0,"turn_id":")" TURN R"("})", all,
       block(0, {transcript_item()}, turn)},
      {R"({"turn_id":null})", in_memory, Fails{"missing field `after_message`"}},
      {R"({"after_message":1})", in_memory, Fails{"missing field `content`"}},
      {R"({"after_message":-1,"content":{"kind":"activities","data":[]}})", in_memory,
       Fails{"invalid value: integer `-1`, expected usize"}},
      {R"({"after_message":1,"content":null})", in_memory,
       Fails{"invalid type: null, expected adjacently tagged enum StoredTranscriptBlockContent"}},
      {R"({"after_message":1,"content":null})", text,
       Fails{"invalid type: null, expected adjacently tagged enum StoredTranscriptBlockContent at line 1 column 33"}},
      // The content's two keys, in either order, among others.
      {R"({"after_message":1,"content":{"note":1,"kind":"activities","extra":[true],"data":[],"z":{}}})", all, block(1)},
      {R"({"after_message":1,"content":{"kind":"activities"}})", in_memory, Fails{no_data}},
      {R"({"after_message":1,"content":{"kind":"activities"}})", text, Fails{no_data + " at line 1 column 50"}},
      {R"({"after_message":1,"content":{"data":[]}})", in_memory, Fails{"missing field `kind`"}},
      {R"({"after_message":1,"content":{}})", in_memory, Fails{"missing field `kind`"}},
      {R"({"after_message":1,"content":{"kind":"Reasoning","data":{}}})", in_memory,
       Fails{"unknown variant `Reasoning`, expected `reasoning` or `activities`"}},
      {R"({"after_message":1,"content":{"kind":"activities","kind":"activities","data":[]}})", in_memory,
       Fails{"duplicate field `kind`"}},
      {R"({"after_message":1,"content":{"kind":"activities","data":[],"data":[]}})", in_memory,
       Fails{"duplicate field `data`"}},
      {R"({"after_message":1,"content":{"data":[],"data":[],"kind":"activities"}})", in_memory,
       Fails{"duplicate field `data`"}},
      {R"({"after_message":1,"content":{"data":[],"kind":"activities","kind":"activities"}})", in_memory,
       Fails{"duplicate field `kind`"}},
      {R"({"after_message":1,"content":{"kind":"reasoning","data":null}})", in_memory,
       Fails{"invalid type: null, expected struct ReasoningBlock"}},
      {R"({"after_message":1,"content":{"kind":"reasoning","data":{"content":"x","started_at_ms":1}}})", in_memory,
       Fails{"missing field `finished_at_ms`"}},
      {R"({"after_message":1,"content":{"kind":"activities","data":{}}})", in_memory,
       Fails{"invalid type: map, expected a sequence"}},
      {R"({"after_message":1,"content":{"kind":"activities","data":[5]}})", in_memory,
       Fails{"invalid type: integer `5`, expected struct ActivityItem"}},
      // The tag is an enumeration value: a string or a one-entry object.
      {R"({"after_message":1,"content":{"kind":2,"data":[]}})", text, Fails{"expected value at line 1 column 38"}},
      {R"({"after_message":1,"content":{"kind":2,"data":[]}})", in_memory,
       Fails{"invalid type: integer `2`, expected string or map"}},
      {R"({"after_message":1,"content":{"data":[],"kind":2}})", text, Fails{"expected value at line 1 column 48"}},
      {R"({"after_message":1,"content":{"kind":{"activities":null},"data":[]}})", all, block(1)},
      {R"({"after_message":1,"content":{"kind":{"activities":{}},"data":[]}})", buffered, block(1)},
      {R"({"after_message":1,"content":{"kind":{"activities":1},"data":[]}})", in_memory,
       Fails{"invalid type: integer `1`, expected unit"}},
      // Array forms: a block of three values, a content of two; only a
      // buffered array may name the variant by its position.
      {R"([4,null,["activities",[]]])", all, block(4)},
      {R"([4,null,[1,[]]])", buffered, block(4)},
      {R"([4,null,[1,[]]])", parsed, Fails{"invalid type: integer `1`, expected string or map"}},
      {R"([4,null,[1,[]]])", text, Fails{"expected value at line 1 column 10"}},
      {R"([4,null,[2,[]]])", buffered, Fails{"invalid value: integer `2`, expected variant index 0 <= i < 2"}},
      {R"([4,null,["activities"]])", in_memory,
       Fails{"invalid length 1, expected adjacently tagged enum StoredTranscriptBlockContent"}},
      {R"([4,null,[]])", in_memory,
       Fails{"invalid length 0, expected adjacently tagged enum StoredTranscriptBlockContent"}},
      {R"([])", in_memory, Fails{"invalid length 0, expected struct TranscriptBlockRepr with 3 elements"}},
      {R"([4])", in_memory, Fails{"invalid length 2, expected struct TranscriptBlockRepr with 3 elements"}},
      {R"([4,null])", in_memory, Fails{"invalid length 2, expected struct TranscriptBlockRepr with 3 elements"}},
  });
  // An empty list is a value, but null is not taken for one. Errors name TranscriptBlockRepr, as
  // in the table above.
  check_reads<std::vector<TranscriptBlock>>({
      {"[]", all, std::vector<TranscriptBlock>{}},
      {"null", in_memory, Fails{"invalid type: null, expected a sequence"}},
      {"[5]", in_memory, Fails{"invalid type: integer `5`, expected struct TranscriptBlockRepr"}},
  });
}

// With `kind` first, `data` is read straight from the text, so an error in
// it stands where it was found rather than at the end of the content.
TEST(TranscriptBlock, DataErrorsArePositionedInTheData) {
  // The `z` after `data` separates the two places: the reasoning record closes at column 89, the
  // content only at 96. In the second row column 67 is the end of the bad id's string.
  check_reads<TranscriptBlock>({
      {R"({"after_message":1,"content":{"kind":"reasoning","data":{"content":"x","started_at_ms":1},"z":0}})", text,
       Fails{"missing field `finished_at_ms` at line 1 column 89"}},
      {R"({"after_message":1,"content":{"kind":"activities","data":[{"id":"x"}],"z":0}})", text,
       Fails{"UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
             "[0-9a-fA-F-], found `x` at 1 at line 1 column 67"}},
  });
}

TEST(TranscriptBlock, ReasoningBecomesOneFreshItemWrittenAsActivities) {
  const std::string stored = R"({"after_message":2,"turn_id":")" TURN R"(","content":)" REASONING "}";
  for (unsigned source : {text, buffered, parsed}) {
    SCOPED_TRACE(source_name(source));
    auto first = read_from<TranscriptBlock>(source, stored);
    // The same text is read a second time to show that the id is made anew on each read, not
    // derived from the stored block.
    auto second = read_from<TranscriptBlock>(source, stored);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second) << second.error().message();
    // The sizes are asserted before either element is indexed.
    ASSERT_EQ(first->activities.size(), 1u);
    ASSERT_EQ(second->activities.size(), 1u);
    const auto& a = first->activities[0];
    EXPECT_NE(a.id, second->activities[0].id);
    // The expected item is given the id that was read, since that one is made on reading; the
    // comparison then covers the other fields.
    auto want = new_reasoning_activity(ReasoningBlock{"x", 10, 20});
    want.id = a.id;
    EXPECT_EQ(a, want);
    EXPECT_EQ(first->after_message, 2u);
    EXPECT_EQ(first->turn_id, Uuid::parse(TURN).value());
    // Writing does not restore the stored reasoning form: the block comes out as an activities
    // list of one, with the record inside the item's `reasoning` key. The id is known only at run
    // time, so it is spliced in with +.
    EXPECT_EQ(show<TranscriptBlock>(*first),
              R"({"after_message":2,"turn_id":")" TURN R"(","content":{"kind":"activities","data":[{"id":")" +
                  a.id.to_string() +
                  R"(","source_id":null,"kind":"reasoning","title":"Reasoning","detail":null,"failed":false,)"
                  R"("complete":true,"reasoning":{"content":"x","started_at_ms":10,"finished_at_ms":20}}]}})");
  }
}

TEST(TranscriptBlock, WritesTheActivitiesForm) {
  // Absent optional values differ: `turn_id`, `source_id` and `detail` are written as null, while
  // an item without a reasoning record has no such key.
  check_writes<TranscriptBlock>({
      {block(3), R"({"after_message":3,"turn_id":null,"content":{"kind":"activities","data":[]}})"},
      {block(0, {transcript_item()}, *Uuid::parse(TURN)),
       R"({"after_message":0,"turn_id":")" TURN R"(","content":{"kind":"activities","data":[{"id":")" ID
       R"(","source_id":null,"kind":"command","title":"Run","detail":null,"failed":false,"complete":true}]}})"},
  });
}

TEST(StoredTranscriptBlockContent, ReadsAndWritesBothVariants) {
  // Read on its own, the content keeps its variant: reasoning stays a ReasoningBlock and is not
  // made into an activity. In the last row `data` precedes a tag that does not fit it, so the
  // mismatch shows once the tag settles that a sequence was needed.
  check_reads<StoredTranscriptBlockContent>({
      {REASONING, all, StoredTranscriptBlockContent(ReasoningBlock{"x", 10, 20})},
      {R"({"data":[)" ITEM R"(],"kind":"activities"})", all, StoredTranscriptBlockContent(std::vector{transcript_item()})},
      {R"(["reasoning",["x",10,20]])", all, StoredTranscriptBlockContent(ReasoningBlock{"x", 10, 20})},
      {R"({"data":{"content":"x","started_at_ms":10,"finished_at_ms":20},"kind":"activities"})", in_memory,
       Fails{"invalid type: map, expected a sequence"}},
  });
}

}  // namespace
}  // namespace orvo::protocol

// A unity build compiles the next file in this unit: its macros end here.
#undef ID
#undef TURN
#undef ITEM
#undef REASONING
