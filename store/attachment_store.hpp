#pragma once

// The attachment store: private copies of the files and folders attached to
// a message, so that agents can read them after the user's own copies
// change. Each import gets a fresh UUID and its own folder under the data
// folder's "attachments" folder, built in a staging folder and renamed into
// place only when complete. Stored records name an import as
// "orvo-attachment:" followed by the UUID. The store never deletes a
// finished attachment; the reference sweep does.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/command_records.hpp"

namespace orvo::store {

inline constexpr std::string_view kAttachmentReferencePrefix = "orvo-attachment:";

// The most bytes of one imported file, and of a whole imported folder.
inline constexpr std::uint64_t kAttachmentByteLimit = 33'554'432;
// The most files of an imported folder (folders and skipped entries aside).
inline constexpr std::uint64_t kAttachmentFileLimit = 4096;

struct StoredAttachment {
  std::string reference;
  std::filesystem::path path;  // attachment folder / name
  std::string name;
  bool is_dir = false;
  friend bool operator==(const StoredAttachment&, const StoredAttachment&) = default;
};

// A name as one plain path component ("/" and "\" both separate; a trailing
// separator is dropped), or "invalid attachment name".
Result<std::string> check_attachment_name(std::string_view name);

// The relative path of an uploaded folder's entry as plain components, or
// "attachment entry escapes its root".
Result<std::filesystem::path> check_attachment_entry_path(std::string_view relative_path);

// Copies the regular file or folder at the absolute path `path` (links on
// the way resolved) into a new attachment. Inside a folder, links, FIFOs,
// sockets and devices are left out.
Result<StoredAttachment> import_path_attachment(const std::filesystem::path& attachments_dir, std::string_view path);

// Writes an uploaded file or folder into a new attachment.
Result<StoredAttachment> import_uploaded_attachment(const std::filesystem::path& attachments_dir,
                                                    std::string_view name,
                                                    const protocol::AttachmentUpload& upload);

// The folder a reference names (the UUID in any standard text form), or
// nothing.
std::optional<std::filesystem::path> resolve_attachment_folder(const std::filesystem::path& attachments_dir,
                                                               std::string_view reference);

// The bytes of the file `path` inside the attachment `reference`.
Result<std::string> resolve_attachment_reference(const std::filesystem::path& attachments_dir,
                                                 std::string_view reference, std::string_view path);

}  // namespace orvo::store
