/*
 * Pins down the JSON form of messages, queued messages and the attachments that messages and
 * composer drafts share. Builder functions give the expected values, and tables check them against
 * object and array spellings, wrong types, missing keys and duplicates. Separate write tables fix
 * the key order and which empty fields are dropped. Error texts are compared in full, so a change
 * in wording, field order or the reported column breaks a row.
 */
#include "protocol/conversation.hpp"

#include <gtest/gtest.h>

#include "tests/support/read_table.hpp"

namespace orvo::protocol {
namespace {

using namespace test_table;

// Macros rather than constants, because adjacent string literals are joined at compile time and
// the ids have to sit in the middle of raw strings.
#define ID "0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11"
#define TURN "a1b2c3d4-0000-4000-8000-00000000000f"

// Parsed during static initialisation and dereferenced unchecked, so both macros must hold valid
// UUIDs.
const Uuid conversation_id = *Uuid::parse(ID);
const Uuid conversation_turn = *Uuid::parse(TURN);

// One template serves both attachment types because they take the same six values in the same
// order. With no argument the reference is absent, which is also what a missing or null
// blob_reference reads as.
template <class A>
A conversation_attachment(std::optional<std::string> blob = {}) {
  return A{"/w/a.png", "@a.png", "a.png", false, true, std::move(blob)};
}

// Sets just the four fields given here. The turn, display text and attachments stay empty and
// streaming stays false, so this equals a message read from JSON without those optional keys.
Message message(MessageRole role = MessageRole::user) {
  return Message{.id = conversation_id, .role = role, .content = "hi", .created_at = 1};
}

// Gives all eight fields a value that differs from the one in message(), so a field lost in
// reading or writing shows up. The time is larger than 32 bits can hold. Designated initialisers
// must follow declaration order, which is also the order of the array form.
Message full_message() {
  return Message{.id = conversation_id,
                 .turn_id = conversation_turn,
                 .role = MessageRole::assistant,
                 .content = "done",
                 .display_content = "Done.",
                 .attachments = {conversation_attachment<MessageAttachment>("orvo-blob:b1")},
                 .created_at = 1765700000123,
                 .streaming = true};
}

// The attachment table is shared: the same rows hold for both types, only
// the type name in the errors differs.
template <class A>
void check_attachment_reads(const std::string& type) {
  // The five required keys without the outer braces, so that rows can append further keys before
  // closing the object.
  const std::string five = R"("path":"/w/a.png","mention":"@a.png","name":"a.png","is_dir":false,"is_image":true)";
  // With several keys missing, the first in field order is named: the row lacking path and name
  // reports path. A duplicate is reported before missing keys are looked for, as the row with two
  // paths shows. Four array values give "invalid length 4 ... with 6 elements" although five would
  // do, since the sixth is optional.
  check_reads<A>({
      {"{" + five + "}", all, conversation_attachment<A>()},
      {"{" + five + R"(,"blob_reference":null})", all, conversation_attachment<A>()},
      // Any text is kept as the reference, checked by nothing here.
      {"{" + five + R"(,"blob_reference":"elsewhere:x","extra":{"a":[1]}})", all, conversation_attachment<A>("elsewhere:x")},
      {R"({"blob_reference":"orvo-attachment:1","is_image":true,"is_dir":false,"name":"a.png","mention":"@a.png",)"
       R"("path":"/w/a.png"})",
       all, conversation_attachment<A>("orvo-attachment:1")},
      {R"({"path":"/w/a.png","mention":"@a.png","name":"a.png","is_dir":null,"is_image":true})", in_memory,
       Fails{"invalid type: null, expected a boolean"}},
      {R"({"path":"/w/a.png","mention":"@a.png","name":"a.png","is_dir":"false","is_image":true})", in_memory,
       Fails{"invalid type: string \"false\", expected a boolean"}},
      {R"({"path":"/w/a.png","mention":"@a.png","name":"a.png","is_dir":false})", in_memory,
       Fails{"missing field `is_image`"}},
      {R"({"path":null,"mention":"@a.png","name":"a.png","is_dir":false,"is_image":true})", in_memory,
       Fails{"invalid type: null, expected path string"}},
      {R"({"mention":"@a.png","is_dir":false,"is_image":true})", in_memory, Fails{"missing field `path`"}},
      {R"({"path":"a","path":"b"})", in_memory, Fails{"duplicate field `path`"}},
      {"5", in_memory, Fails{"invalid type: integer `5`, expected struct " + type}},
      {"5", text, Fails{"invalid type: integer `5`, expected struct " + type + " at line 1 column 1"}},
      // Array form: five or six values, the sixth null or a reference.
      {R"(["/w/a.png","@a.png","a.png",false,true])", all, conversation_attachment<A>()},
      {R"(["/w/a.png","@a.png","a.png",false,true,null])", all, conversation_attachment<A>()},
      {R"(["/w/a.png","@a.png","a.png",false])", in_memory,
       Fails{"invalid length 4, expected struct " + type + " with 6 elements"}},
      {R"(["/w/a.png","@a.png","a.png",false,true,null,1])", buffered,
       Fails{"invalid length 7, expected 6 elements in sequence"}},
  });
  // A null list is an error, not an empty list. A bad element is reported under the element's type
  // name, not the list's.
  check_reads<std::vector<A>>({
      {"[]", all, std::vector<A>{}},
      {"{}", in_memory, Fails{"invalid type: map, expected a sequence"}},
      {"null", in_memory, Fails{"invalid type: null, expected a sequence"}},
      {"[5]", in_memory, Fails{"invalid type: integer `5`, expected struct " + type}},
  });
}

// The string has to match the type's name in the error messages, since the helper cannot derive it
// from the template argument.
TEST(Attachments, ReadTheSameJsonUnderEitherName) {
  check_attachment_reads<MessageAttachment>("MessageAttachment");
  check_attachment_reads<ComposerDraftAttachment>("ComposerDraftAttachment");
}

TEST(Attachments, WriteTheReferenceOnlyWhenPresent) {
  // The second row is a directory with a reference, so the two flags are swapped against the first
  // row and a mix-up between them would show.
  check_writes<MessageAttachment>({
      {conversation_attachment<MessageAttachment>(),
       R"({"path":"/w/a.png","mention":"@a.png","name":"a.png","is_dir":false,"is_image":true})"},
      {MessageAttachment{"/w/src", "@src", "src", true, false, "orvo-blob:0a1b"},
       R"({"path":"/w/src","mention":"@src","name":"src","is_dir":true,"is_image":false,"blob_reference":"orvo-blob:0a1b"})"},
  });
  check_writes<ComposerDraftAttachment>({
      {conversation_attachment<ComposerDraftAttachment>(),
       R"({"path":"/w/a.png","mention":"@a.png","name":"a.png","is_dir":false,"is_image":true})"},
  });
}

TEST(Message, Reads) {
  // The opening brace, key, 36-character id, closing quote and comma fill columns 1 to 45, and
  // "role": fills 46 to 52, so the role's value starts at column 53. Errors for null and 1 point
  // there, while "User" is read through its closing quote and is reported at column 58.
  const std::string head = R"({"id":")" ID R"(",)";
  // Length errors count the optional places that were passed over. The array of id, null, "user"
  // and "hi" has 4 values, but display_content and attachments are taken as empty, so reading
  // stops at created_at with length 6. With the id alone, turn_id is passed over and role fails at
  // length 2. In the text row, column 57 is the closing bracket.
  check_reads<Message>({
      {head + R"("role":"user","content":"hi","created_at":1,"streaming":false})", all, message()},
      {R"({"streaming":true,"created_at":1765700000123,"attachments":[["/w/a.png","@a.png","a.png",false,true,)"
       R"("orvo-blob:b1"]],"display_content":"Done.","content":"done","role":"assistant","turn_id":")" TURN
       R"(","note":{"a":[1]},"id":")" ID R"("})",
       all, full_message()},
      {head + R"("turn_id":null,"role":"system","content":"hi","display_content":null,"attachments":[],)"
              R"("created_at":1,"streaming":false})",
       all, message(MessageRole::system)},
      // The role: exact names, or the one-entry object.
      {head + R"("role":{"assistant":null},"content":"hi","created_at":1,"streaming":false})", all,
       message(MessageRole::assistant)},
      {head + R"("role":"User","content":"hi","created_at":1,"streaming":false})", in_memory,
       Fails{"unknown variant `User`, expected one of `user`, `assistant`, `system`"}},
      {head + R"("role":"User","content":"hi","created_at":1,"streaming":false})", text,
       Fails{"unknown variant `User`, expected one of `user`, `assistant`, `system` at line 1 column 58"}},
      {head + R"("role":"tool","content":"hi","created_at":1,"streaming":false})", in_memory,
       Fails{"unknown variant `tool`, expected one of `user`, `assistant`, `system`"}},
      {head + R"("role":null,"content":"hi","created_at":1,"streaming":false})", text,
       Fails{"expected value at line 1 column 53"}},
      {head + R"("role":null,"content":"hi","created_at":1,"streaming":false})", in_memory,
       Fails{"invalid type: null, expected string or map"}},
      {head + R"("role":1,"content":"hi","created_at":1,"streaming":false})", text,
       Fails{"expected value at line 1 column 53"}},
      {head + R"("role":1,"content":"hi","created_at":1,"streaming":false})", in_memory,
       Fails{"invalid type: integer `1`, expected string or map"}},
      {head + R"("role":"user","role":"user","content":"hi","created_at":1,"streaming":false})", in_memory,
       Fails{"duplicate field `role`"}},
      // Missing keys: the first of id, role, content, created_at, streaming.
      {head + R"("role":"user","content":"hi","created_at":1})", in_memory, Fails{"missing field `streaming`"}},
      {"{}", in_memory, Fails{"missing field `id`"}},
      {head + R"("content":"hi"})", in_memory, Fails{"missing field `role`"}},
      {R"({"ID":")" ID R"(","role":"user","content":"hi","created_at":1,"streaming":false})", in_memory,
       Fails{"missing field `id`"}},
      // Values of the wrong kind; only turn_id and display_content take null.
      {head + R"("role":"user","content":"hi","created_at":1,"streaming":null})", in_memory,
       Fails{"invalid type: null, expected a boolean"}},
      {head + R"("role":"user","content":"hi","attachments":null,"created_at":1,"streaming":false})", in_memory,
       Fails{"invalid type: null, expected a sequence"}},
      {head + R"("role":"user","content":"hi","attachments":[5],"created_at":1,"streaming":false})", in_memory,
       Fails{"invalid type: integer `5`, expected struct MessageAttachment"}},
      {head + R"("role":"user","content":"hi","created_at":-1,"streaming":false})", in_memory,
       Fails{"invalid value: integer `-1`, expected u64"}},
      {head + R"("role":"user","content":"hi","created_at":1.5,"streaming":false})", in_memory,
       Fails{"invalid type: floating point `1.5`, expected u64"}},
      {R"({"id":"0f6b6ad6","role":"user","content":"hi","created_at":1,"streaming":false})", in_memory,
       Fails{"UUID parsing failed: invalid length: expected length 32 for simple format, found 8"}},
      // Array form: turn_id, display_content and attachments may be left off
      // only where a required value follows, so all eight are needed.
      {R"([")" ID R"(",null,"user","hi",null,[],1,false])", all, message()},
      {R"([")" ID R"(",null,"user","hi"])", in_memory,
       Fails{"invalid length 6, expected struct Message with 8 elements"}},
      {R"([")" ID R"(",null,"user","hi"])", text,
       Fails{"invalid length 6, expected struct Message with 8 elements at line 1 column 57"}},
      {R"([")" ID R"("])", in_memory, Fails{"invalid length 2, expected struct Message with 8 elements"}},
  });
  // As with attachments, null is not an empty list, and a wrong element is named by its struct.
  check_reads<std::vector<Message>>({
      {"[]", all, std::vector<Message>{}},
      {"null", in_memory, Fails{"invalid type: null, expected a sequence"}},
      {"[1]", in_memory, Fails{"invalid type: integer `1`, expected struct Message"}},
  });
}

TEST(Message, WritesTurnAlwaysAndEmptyOptionalsNever) {
  // Writing is stricter than reading: a missing turn_id is accepted on input, yet an absent turn
  // is written as null. An absent display_content or an empty attachments list leaves its key out
  // altogether.
  check_writes<Message>({
      {message(), R"({"id":")" ID R"(","turn_id":null,"role":"user","content":"hi","created_at":1,"streaming":false})"},
      {full_message(),
       R"({"id":")" ID R"(","turn_id":")" TURN R"(","role":"assistant","content":"done","display_content":"Done.",)"
       R"("attachments":[{"path":"/w/a.png","mention":"@a.png","name":"a.png","is_dir":false,"is_image":true,)"
       R"("blob_reference":"orvo-blob:b1"}],"created_at":1765700000123,"streaming":true})"},
  });
  // A role is written as a plain string, even though the one-entry object is also accepted when
  // reading.
  check_writes<MessageRole>({
      {MessageRole::user, R"("user")"},
      {MessageRole::assistant, R"("assistant")"},
      {MessageRole::system, R"("system")"},
  });
}

// Has no display text, and no attachments unless some are passed, so the default value is written
// with three keys.
QueuedMessage queued(std::vector<MessageAttachment> attachments = {}) {
  return QueuedMessage{.id = conversation_id, .content = "next", .attachments = std::move(attachments), .created_at = 5};
}

TEST(QueuedMessage, Reads) {
  const std::string head = R"({"id":")" ID R"(",)";
  // The turn_id of 7 would be the wrong type in a message, but here the key is unknown and its
  // value is skipped unchecked. The length errors count as for messages: id and "next" are 2
  // values, display_content and attachments are passed over, and created_at fails at length 4.
  check_reads<QueuedMessage>({
      {head + R"("content":"next","created_at":5})", all, queued()},
      // Role, turn and streaming are not keys of a queued message.
      {head + R"("role":"user","streaming":true,"turn_id":7,"content":"next","display_content":null,"created_at":5})",
       all, queued()},
      {head + R"("content":"next","attachments":[["/w/a.png","@a.png","a.png",false,true]],"created_at":5})", all,
       queued({conversation_attachment<MessageAttachment>()})},
      {head + R"("content":"next"})", in_memory, Fails{"missing field `created_at`"}},
      {"{}", in_memory, Fails{"missing field `id`"}},
      {R"({"id":")" ID R"("})", in_memory, Fails{"missing field `content`"}},
      {head + R"("content":"next","attachments":null,"created_at":5})", in_memory,
       Fails{"invalid type: null, expected a sequence"}},
      {head + R"("content":null,"created_at":5})", in_memory, Fails{"invalid type: null, expected a string"}},
      {head + R"("content":"next","created_at":-5})", in_memory, Fails{"invalid value: integer `-5`, expected u64"}},
      {head + R"("content":"next","created_at":5,"content":"x"})", in_memory, Fails{"duplicate field `content`"}},
      {R"([")" ID R"(","next",null,[],5])", all, queued()},
      {R"([")" ID R"(","next"])", in_memory,
       Fails{"invalid length 4, expected struct QueuedMessage with 5 elements"}},
  });
  // The same list rules hold for the queue: empty is fine, null is not, and the element type is
  // named.
  check_reads<std::vector<QueuedMessage>>({
      {"[]", all, std::vector<QueuedMessage>{}},
      {"null", in_memory, Fails{"invalid type: null, expected a sequence"}},
      {"[true]", in_memory, Fails{"invalid type: boolean `true`, expected struct QueuedMessage"}},
  });
}

TEST(QueuedMessage, WritesInTableOrderLeavingOutEmptyOptionals) {
  // The builder takes no display text, so it is set on a copy. Between them the two rows show
  // either optional key being written while the other is left out.
  auto with_display = queued();
  with_display.display_content = "Next";
  check_writes<QueuedMessage>({
      {queued({conversation_attachment<MessageAttachment>()}),
       R"({"id":")" ID R"(","content":"next","attachments":[{"path":"/w/a.png","mention":"@a.png","name":"a.png",)"
       R"("is_dir":false,"is_image":true}],"created_at":5})"},
      {with_display, R"({"id":")" ID R"(","content":"next","display_content":"Next","created_at":5})"},
  });
}

}  // namespace
}  // namespace orvo::protocol

// A unity build compiles the next file in this unit: its macros end here.
#undef ID
#undef TURN
