#pragma once

// The messages of a task's conversation, the messages waiting in its queue,
// and the attachments both carry (as do composer drafts).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "json/declare.hpp"

namespace orvo::protocol {

enum class MessageRole : std::uint8_t { user, assistant, system };

// A file, folder or stored content attached to a message or a draft. Message
// and draft attachments read the same JSON; only the type name in their
// errors differs, so `Holder` names the type.
template <class Holder>
struct Attachment {
  std::filesystem::path path;  // taken unchanged
  std::string mention;
  std::string name;
  bool is_dir = false;
  bool is_image = false;
  // "orvo-blob:NAME" or "orvo-attachment:UUID" for content the daemon keeps;
  // any text is accepted, and the blob sweep counts either prefix as in use.
  std::optional<std::string> blob_reference;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct OfMessage {
  static constexpr std::string_view name = "MessageAttachment";
};
struct OfComposerDraft {
  static constexpr std::string_view name = "ComposerDraftAttachment";
};
using MessageAttachment = Attachment<OfMessage>;
using ComposerDraftAttachment = Attachment<OfComposerDraft>;

struct Message {
  Uuid id;
  std::optional<Uuid> turn_id;  // absent outside every turn
  MessageRole role = MessageRole::user;
  std::string content;  // what message search looks in
  std::optional<std::string> display_content;
  std::vector<MessageAttachment> attachments;
  std::uint64_t created_at = 0;  // in the front end's unit; only compared
  bool streaming = false;
  friend bool operator==(const Message&, const Message&) = default;
};

// A message held in the task's queue: no role, turn or streaming state.
struct QueuedMessage {
  Uuid id;
  std::string content;
  std::optional<std::string> display_content;
  std::vector<MessageAttachment> attachments;
  std::uint64_t created_at = 0;
  friend bool operator==(const QueuedMessage&, const QueuedMessage&) = default;
};

ORVO_JSON_DECLARE(MessageRole);
ORVO_JSON_DECLARE(MessageAttachment);
ORVO_JSON_DECLARE(ComposerDraftAttachment);
ORVO_JSON_DECLARE(Message);
ORVO_JSON_DECLARE(QueuedMessage);

}  // namespace orvo::protocol
