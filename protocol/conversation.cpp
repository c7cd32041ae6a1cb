#include "protocol/conversation.hpp"

#include "json/json.hpp"

// One table for both attachment types; `blob_reference` alone may be left
// off the array, and is left out of the written object when absent.
template <class Of>
struct orvo::json::Record<orvo::protocol::Attachment<Of>> {
  using T = orvo::protocol::Attachment<Of>;
  static constexpr std::string_view name = Of::name;
  static inline const auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("mention", &T::mention),
      json::field("name", &T::name),
      json::field("is_dir", &T::is_dir),
      json::field("is_image", &T::is_image),
      json::field("blob_reference", &T::blob_reference).defaulted().omit_empty(),
  };
};

// `turn_id` is always written, null when absent; the other optional keys
// are left out when empty.
template <>
struct orvo::json::Record<orvo::protocol::Message> {
  using T = orvo::protocol::Message;
  static constexpr std::string_view name = "Message";
  static inline const auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("turn_id", &T::turn_id).defaulted(),
      json::field("role", &T::role),
      json::field("content", &T::content),
      json::field("display_content", &T::display_content).defaulted().omit_empty(),
      json::field("attachments", &T::attachments).defaulted().omit_empty(),
      json::field("created_at", &T::created_at),
      json::field("streaming", &T::streaming),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::QueuedMessage> {
  using T = orvo::protocol::QueuedMessage;
  static constexpr std::string_view name = "QueuedMessage";
  static inline const auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("content", &T::content),
      json::field("display_content", &T::display_content).defaulted().omit_empty(),
      json::field("attachments", &T::attachments).defaulted().omit_empty(),
      json::field("created_at", &T::created_at),
  };
};

using orvo::protocol::ComposerDraftAttachment;
using orvo::protocol::Message;
using orvo::protocol::MessageAttachment;
using orvo::protocol::QueuedMessage;
ORVO_DEFINE_RECORD_CODEC(MessageAttachment)
ORVO_DEFINE_RECORD_CODEC(ComposerDraftAttachment)
ORVO_DEFINE_RECORD_CODEC(Message)
ORVO_DEFINE_RECORD_CODEC(QueuedMessage)
