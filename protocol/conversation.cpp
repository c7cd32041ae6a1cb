/*
 * Describes how conversation messages, queued messages, their attachments and the message role are
 * read and written as JSON. Each shape has one constexpr table, and the ORVO_JSON_DEFINE lines
 * after it name the types it serves. Message and QueuedMessage hold lists of attachments, so their
 * JSON also depends on the attachment table.
 */
#include "protocol/conversation.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

constexpr auto json_enum(json::Of<MessageRole>) {
  using E = MessageRole;
  // These strings are the JSON form and stand apart from the enumerator names; a new role needs an
  // entry here as well as in the enum.
  return json::enumeration("MessageRole", json::enum_value(E::user, "user"),
                           json::enum_value(E::assistant, "assistant"), json::enum_value(E::system, "system"));
}
ORVO_JSON_DEFINE(MessageRole);

// One table for both attachment types; `blob_reference` alone may be left
// off the array, and is left out of the written object when absent.
template <class Holder>
constexpr auto json_record(json::Of<Attachment<Holder>>) {
  using T = Attachment<Holder>;
  return json::record(Holder::name,
                      json::field("path", &T::path),
                      json::field("mention", &T::mention),
                      json::field("name", &T::name),
                      json::field("is_dir", &T::is_dir),
                      json::field("is_image", &T::is_image),
                      json::field("blob_reference", &T::blob_reference).defaulted().omit_empty());
}
ORVO_JSON_DEFINE(MessageAttachment);
ORVO_JSON_DEFINE(ComposerDraftAttachment);

// `turn_id` is always written, null when absent; the other optional keys
// are left out when empty.
constexpr auto json_record(json::Of<Message>) {
  using T = Message;
  // Where defaulted and omit_empty stand together, a key left out on writing may also be missing
  // on reading, so the written object reads back.
  return json::record("Message",
                      json::field("id", &T::id),
                      json::field("turn_id", &T::turn_id).defaulted(),
                      json::field("role", &T::role),
                      json::field("content", &T::content),
                      json::field("display_content", &T::display_content).defaulted().omit_empty(),
                      json::field("attachments", &T::attachments).defaulted().omit_empty(),
                      json::field("created_at", &T::created_at),
                      json::field("streaming", &T::streaming));
}
ORVO_JSON_DEFINE(Message);

constexpr auto json_record(json::Of<QueuedMessage>) {
  using T = QueuedMessage;
  // The optional keys carry the same marks as in Message, so a change meant for both types has to
  // be made in both tables.
  return json::record("QueuedMessage",
                      json::field("id", &T::id),
                      json::field("content", &T::content),
                      json::field("display_content", &T::display_content).defaulted().omit_empty(),
                      json::field("attachments", &T::attachments).defaulted().omit_empty(),
                      json::field("created_at", &T::created_at));
}
ORVO_JSON_DEFINE(QueuedMessage);

}  // namespace orvo::protocol
