#pragma once

// The blob store: content, in practice pasted images, kept as files under
// the data folder's "blobs" folder and named after the content. Stored
// records refer to a blob as "orvo-blob:" followed by its name. The store
// never deletes a file; the reference sweep does.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "protocol/version.hpp"

namespace orvo::store {

inline constexpr std::string_view kBlobReferencePrefix = "orvo-blob:";

class BlobStore {
 public:
  explicit BlobStore(std::filesystem::path root) : root_(std::move(root)) {}
  // The blobs folder; fixed for the run.
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// The blob key: FNV-1a 64 of the bytes, XORed with the byte count times
// 0x9e3779b97f4a7c15.
std::uint64_t blob_key(std::span<const std::uint8_t> bytes);

// The extension for a MIME type, compared whole and case-sensitively;
// "bin" for any type not in the table.
std::string_view blob_extension(std::string_view mime_type);

// The key as 16 lower-case hex digits, ".", and the extension.
std::string blob_name(std::string_view mime_type, std::span<const std::uint8_t> bytes);

// Writes the bytes under their name and returns their reference. A file of
// that name holding the same bytes is kept and its last-write time renewed,
// so the sweep gives it a full hour again; a file of that name and size
// holding other bytes fails with "blob name collision" and stays as it is.
// The write goes through a temporary file of a unique name, flushed and
// renamed into place, so concurrent stores of one content never interfere
// and a returned reference always names a complete file.
Result<std::string> store_blob(const BlobStore& store, std::string_view mime_type,
                               std::span<const std::uint8_t> bytes);

// The file a reference names: root / first two bytes of the name / name.
// Nothing when the reference is refused. Touches no file.
std::optional<std::filesystem::path> resolve_blob_reference(const BlobStore& store, std::string_view reference);

// The most bytes of a blob that a read sends: its Base64 text must fit in
// one message with room to spare for the rest of the answer.
inline constexpr std::uint64_t kBlobReadLimit =
    (protocol::kMessageByteLimit - protocol::kAnswerEnvelopeBytes) / 4 * 3;

// The bytes of the blob file at `path` (as resolve_blob_reference gives
// it). Only a regular file is read, never through a link, and one over
// kBlobReadLimit fails with "blob is too large to send (N bytes)".
Result<std::string> read_blob_file(const BlobStore& store, const std::filesystem::path& path);

// A Base64 data URI of 8192 decoded bytes or more, replaced by the
// reference of a blob holding those bytes. Any other text, and any failure,
// gives the text back unchanged.
std::string externalize_data_uri(const BlobStore& store, std::string_view text);

}  // namespace orvo::store
