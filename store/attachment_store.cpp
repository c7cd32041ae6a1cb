#include "store/attachment_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/base64.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "platform/dir_walk.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
#include "store/stored_file.hpp"

namespace orvo::store {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

constexpr const char* kTooLarge = "attachment is larger than 32 MB";
constexpr const char* kTooManyFiles = "attachment directory contains too many files";
constexpr const char* kFolderTooLarge = "attachment directory is too large";
constexpr const char* kEscapes = "attachment entry escapes its root";
constexpr const char* kInvalidName = "invalid attachment name";

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool starts_with_drive_prefix(std::string_view text) {
  return text.size() >= 2 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) &&
         text[1] == ':';
}

// The non-empty pieces between separators, "/" and "\" alike.
std::vector<std::string_view> split_components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Rooted, drive-prefixed or NUL-holding text names no plain relative item.
bool has_root_or_prefix(std::string_view text) {
  return text.empty() || is_separator(text[0]) || starts_with_drive_prefix(text) ||
         text.find('\0') != std::string_view::npos;
}

// The components that count: a "." after the first is ignored.
std::vector<std::string_view> plain_components(std::string_view text) {
  auto parts = split_components(text);
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && parts[i] == ".") continue;
    kept.push_back(parts[i]);
  }
  return kept;
}

struct Staging {
  std::string name;  // only set once the import succeeds
  std::string reference;
  fs::path folder;   // attachments / id
  fs::path staging;  // attachments / ".id.tmp"
};

Staging draw_identifier(const fs::path& attachments_dir) {
  const std::string id = Uuid::new_v4().to_string();
  Staging s;
  s.reference = std::string(kAttachmentReferencePrefix) + id;
  s.folder = attachments_dir / id;
  s.staging = attachments_dir / ("." + id + ".tmp");
  return s;
}

// Flushes `folder` and every folder below it to disk, the deepest first.
Result<void> sync_folders(const fs::path& folder) {
  std::vector<std::string> children;
  {
    auto walk = ORVO_TRY(platform::DirWalk::open(folder));
    while (auto entry = ORVO_TRY(walk.next())) {
      if (entry->kind == platform::EntryKind::directory) children.push_back(entry->name);
    }
  }
  for (const auto& child : children) ORVO_TRY_VOID(sync_folders(folder / child));
  return platform::sync_dir(folder);
}

// Runs `build` on the staging folder, then renames it into place. Any
// failure removes the staging folder, so no half-built attachment stays.
template <class Build>
Result<StoredAttachment> build_attachment(const fs::path& attachments_dir, const std::string& name, bool is_dir,
                                          Build&& build) {
  Staging s = draw_identifier(attachments_dir);
  ORVO_TRY_VOID(platform::create_private_dirs(s.staging));
  auto fail_cleanly = [&](Error error) -> Result<StoredAttachment> {
    (void)platform::remove_tree(s.staging);
    return std::unexpected(std::move(error));
  };
  if (auto built = build(s.staging / name); !built) return fail_cleanly(std::move(built.error()));
  // The files were flushed as they were written; their folders go now, so
  // that a power cut after the rename cannot leave the attachment with
  // empty or missing files.
  if (auto synced = sync_folders(s.staging); !synced) return fail_cleanly(std::move(synced.error()));
  if (auto made = platform::create_private_dirs(attachments_dir); !made) return fail_cleanly(std::move(made.error()));
  if (::rename(s.staging.c_str(), s.folder.c_str()) != 0) return fail_cleanly(Error::from_errno(errno));
  // The rename itself.
  if (auto synced = platform::sync_dir(attachments_dir); !synced) return std::unexpected(std::move(synced.error()));
  return StoredAttachment{s.reference, s.folder / name, name, is_dir};
}

Result<UniqueFd> create_file(const fs::path& path, int extra_flags) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extra_flags, 0600));
  if (!fd) return fail_errno();
  return fd;
}

Result<void> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes, int extra_flags) {
  auto fd = ORVO_TRY(create_file(path, extra_flags));
  ORVO_TRY_VOID(
      platform::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  return platform::sync_file(fd.get());
}

// Copies at most `cap` bytes of the open source into a new file.
Result<std::uint64_t> copy_into(int source, const fs::path& target, std::uint64_t cap) {
  auto out = ORVO_TRY(create_file(target, O_EXCL));
  const std::uint64_t copied = ORVO_TRY(platform::copy_capped(source, out.get(), cap));
  ORVO_TRY_VOID(platform::sync_file(out.get()));
  return copied;
}

// Opens a folder below `root_fd` one component at a time, so that no link
// on the way is followed.
Result<platform::DirWalk> open_below(int root_fd, const fs::path& relative) {
  UniqueFd current(::dup(root_fd));
  if (!current) return fail_errno();
  for (const auto& part : relative) {
    UniqueFd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail_errno();
    current = std::move(next);
  }
  // fdopendir reads from the descriptor's offset: rewind the duplicate.
  if (relative.empty()) ::lseek(current.get(), 0, SEEK_SET);
  return platform::DirWalk::adopt(std::move(current));
}

// Copies the tree of the open folder `root_fd` into `destination`, depth
// first. Links, FIFOs, sockets and devices are left out and not counted.
Result<void> copy_tree(int root_fd, const fs::path& destination) {
  ORVO_TRY_VOID(platform::create_private_dirs(destination));
  std::vector<fs::path> stack{fs::path()};
  std::uint64_t files = 0;
  std::uint64_t total = 0;
  while (!stack.empty()) {
    const fs::path relative = std::move(stack.back());
    stack.pop_back();
    auto walk = ORVO_TRY(open_below(root_fd, relative));
    const fs::path target_folder = relative.empty() ? destination : destination / relative;
    while (auto entry = ORVO_TRY(walk.next())) {
      const fs::path target = target_folder / entry->name;
      if (entry->kind == platform::EntryKind::directory) {
        ORVO_TRY_VOID(platform::create_private_dirs(target));
        stack.push_back(relative / entry->name);
        continue;
      }
      if (entry->kind != platform::EntryKind::file) continue;
      UniqueFd source(::openat(walk.fd(), entry->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!source) {
        if (errno == ELOOP) continue;  // became a link since the listing
        return fail_errno();
      }
      struct stat st {};
      if (::fstat(source.get(), &st) != 0) return fail_errno();
      if (!S_ISREG(st.st_mode)) continue;
      if (++files > kAttachmentFileLimit) return fail(kTooManyFiles);
      const std::uint64_t before = total;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size > kAttachmentByteLimit - before) return fail(kFolderTooLarge);
      total = before + size;
      const std::uint64_t room = kAttachmentByteLimit - before;
      const std::uint64_t copied = ORVO_TRY(copy_into(source.get(), target, room + 1));
      if (copied > room) return fail(kFolderTooLarge);
      if (copied > size) total = before + copied;
    }
  }
  return {};
}

Result<std::vector<std::uint8_t>> decode_upload(std::string_view text) { return base64_decode(text); }

}  // namespace

Result<std::string> check_attachment_name(std::string_view name) {
  if (!is_valid_utf8(name) || has_root_or_prefix(name)) return fail(kInvalidName);
  auto parts = plain_components(name);
  if (parts.size() != 1 || parts[0] == "." || parts[0] == "..") return fail(kInvalidName);
  return std::string(parts[0]);
}

Result<fs::path> check_attachment_entry_path(std::string_view relative_path) {
  if (has_root_or_prefix(relative_path)) return fail(kEscapes);
  auto parts = plain_components(relative_path);
  fs::path out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == ".." || (i == 0 && parts[i] == ".")) return fail(kEscapes);
    out /= std::string(parts[i]);
  }
  if (out.empty()) return fail(kEscapes);
  return out;
}

Result<StoredAttachment> import_path_attachment(const fs::path& attachments_dir, std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) {
    return fail("daemon attachment path must be absolute");
  }
  char resolved[PATH_MAX];
  if (::realpath(std::string(path).c_str(), resolved) == nullptr) return fail_errno();
  const fs::path canonical(resolved);
  const std::string last = canonical.filename().string();
  if (last.empty()) return fail(kInvalidName);
  const std::string name = ORVO_TRY(check_attachment_name(last));

  // Only the item's own kind decides, never a link's target: the canonical
  // path has no link left unless one was planted since.
  UniqueFd source(::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  int open_error = source ? 0 : errno;
  struct stat st {};
  if (source && ::fstat(source.get(), &st) != 0) open_error = errno;
  const bool is_dir = source && open_error == 0 && S_ISDIR(st.st_mode);

  return build_attachment(attachments_dir, name, is_dir, [&](const fs::path& destination) -> Result<void> {
    if (open_error == ELOOP) return fail("symbolic-link attachments are not supported");
    if (open_error != 0) return fail(Error::from_errno(open_error));
    if (S_ISDIR(st.st_mode)) return copy_tree(source.get(), destination);
    // A FIFO would block the request and a device never ends: refuse both.
    if (!S_ISREG(st.st_mode)) return fail("attachment is not a regular file or folder");
    if (static_cast<std::uint64_t>(st.st_size) > kAttachmentByteLimit) return fail(kTooLarge);
    const std::uint64_t copied = ORVO_TRY(copy_into(source.get(), destination, kAttachmentByteLimit + 1));
    if (copied > kAttachmentByteLimit) return fail(kTooLarge);
    return {};
  });
}

Result<StoredAttachment> import_uploaded_attachment(const fs::path& attachments_dir, std::string_view name,
                                                    const protocol::AttachmentUpload& upload) {
  const std::string checked = ORVO_TRY(check_attachment_name(name));
  if (const auto* file = std::get_if<protocol::attachment_upload::File>(&upload)) {
    return build_attachment(attachments_dir, checked, false, [&](const fs::path& destination) -> Result<void> {
      auto bytes = ORVO_TRY(decode_upload(file->data_base64));
      if (bytes.size() > kAttachmentByteLimit) return fail(kTooLarge);
      return write_new_file(destination, bytes, O_EXCL);
    });
  }
  const auto& folder = std::get<protocol::attachment_upload::Directory>(upload);
  return build_attachment(attachments_dir, checked, true, [&](const fs::path& destination) -> Result<void> {
    if (folder.entries.size() > kAttachmentFileLimit) return fail(kTooManyFiles);
    ORVO_TRY_VOID(platform::create_private_dirs(destination));
    std::uint64_t total = 0;
    for (const auto& entry : folder.entries) {
      const fs::path relative = ORVO_TRY(check_attachment_entry_path(entry.relative_path.native()));
      auto bytes = ORVO_TRY(decode_upload(entry.data_base64));
      total += bytes.size();
      if (total > kAttachmentByteLimit) return fail(kTooLarge);
      const fs::path target = destination / relative;
      ORVO_TRY_VOID(platform::create_private_dirs(target.parent_path()));
      // A later entry of the same path replaces the earlier one's content.
      ORVO_TRY_VOID(write_new_file(target, bytes, O_TRUNC));
    }
    return {};
  });
}

std::optional<fs::path> resolve_attachment_folder(const fs::path& attachments_dir, std::string_view reference) {
  if (!reference.starts_with(kAttachmentReferencePrefix)) return std::nullopt;
  auto id = Uuid::parse(reference.substr(kAttachmentReferencePrefix.size()));
  if (!id) return std::nullopt;
  return attachments_dir / id->to_string();
}

Result<std::string> resolve_attachment_reference(const fs::path& attachments_dir, std::string_view reference,
                                                 std::string_view path) {
  auto folder = resolve_attachment_folder(attachments_dir, reference);
  if (!folder) return fail("invalid attachment reference");
  const fs::path requested{std::string(path)};
  auto it = requested.begin();
  for (const auto& part : *folder) {
    if (it == requested.end() || *it != part) return fail("attachment path does not belong to its reference");
    ++it;
  }
  std::string rest;
  for (; it != requested.end(); ++it) {
    if (!rest.empty()) rest += '/';
    rest += it->native();
  }
  const fs::path relative = ORVO_TRY(check_attachment_entry_path(rest));
  // Only what an import could have written is read: no link on the way, no
  // FIFO or device, nothing over an import's limit.
  return read_stored_file(attachments_dir, folder->filename() / relative, kAttachmentByteLimit,
                          [](std::uint64_t) { return Error(kTooLarge); });
}

}  // namespace orvo::store
