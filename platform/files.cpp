#include "platform/files.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "platform/unique_fd.hpp"

namespace orvo::platform {

namespace fs = std::filesystem;

namespace {

// Files the kernel writes as they are read (procfs, sysfs and the like):
// fstat calls them regular and sizes them 0, yet some never end, and
// /proc/self/pagemap gives 16 MiB of page table before a cap stops it.
// None of them is a file someone stored.
bool made_by_the_kernel(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case EFIVARFS_MAGIC:
    case BPF_FS_MAGIC:
      return true;
    default:
      return false;
  }
}

// What both openers accept: a regular file that someone stored.
Result<void> check_stored_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno();
  if (S_ISDIR(st.st_mode)) return fail(Error::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode) || made_by_the_kernel(fd)) return fail("not a regular file");
  return {};
}

// Closes now, so that a failed close (which can report a lost write) is seen.
Result<void> close_checked(UniqueFd& fd) {
  if (::close(fd.release()) != 0 && errno != EINTR) return fail_errno();
  return {};
}

// The plain names of `relative`; ".." fails, since it would leave the folder.
Result<std::vector<std::string>> plain_parts(const fs::path& relative) {
  std::vector<std::string> parts;
  for (const auto& part : relative.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(Error::from_errno(EINVAL));
    parts.push_back(part.string());
  }
  return parts;
}

Result<UniqueFd> open_root_folder(const fs::path& root) {
  UniqueFd fd(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_errno();
  return fd;
}

// Opens the folder `name` in `parent`, never through a link; with `make`, a
// missing one is made first.
Result<UniqueFd> open_folder_at(int parent, const std::string& name, bool make) {
  if (make && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno();
  UniqueFd next(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!next) return fail_errno();
  return next;
}

// A new file `temporary` in `dir` holding `bytes` on disk; removed again
// when that fails after it was made.
Result<void> write_durably_at(int dir, const std::string& temporary, std::string_view bytes) {
  UniqueFd fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail_errno();
  auto written = write_all(fd.get(), bytes);
  if (written) written = sync_file(fd.get());
  if (written) written = close_checked(fd);
  if (!written) ::unlinkat(dir, temporary.c_str(), 0);
  return written;
}

}  // namespace

Result<void> sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno();
  ORVO_TRY_VOID(sync_file(fd.get()));
  return close_checked(fd);
}

Result<void> sync_file(int fd) {
  if (::fsync(fd) != 0) return fail_errno();
  return {};
}

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::uint64_t> copy_capped(int in, int out, std::uint64_t cap) {
  std::uint64_t copied = 0;
  // The kernel copies between regular files without a buffer of ours; pipes
  // and devices fall back to reading and writing.
  while (copied < cap) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(cap - copied, 1 << 30));
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (copied == 0 && (errno == EINVAL || errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP)) break;
      return fail_errno();
    }
    if (n == 0) return copied;
    copied += static_cast<std::uint64_t>(n);
  }
  if (copied >= cap) return copied;
  std::vector<char> buffer(64 * 1024);
  while (copied < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), cap - copied));
    ssize_t n = ::read(in, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    ORVO_TRY_VOID(write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    copied += static_cast<std::uint64_t>(n);
  }
  return copied;
}

Result<void> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::from_errno(EEXIST));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) ORVO_TRY_VOID(create_private_dirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno();
  return {};
}

fs::path with_last_extension(const fs::path& target, std::string_view extension) {
  std::string name = target.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    name += '.';
  } else {
    name.resize(dot + 1);
  }
  name += extension;
  return target.parent_path() / name;
}

fs::path temporary_sibling(const fs::path& target) { return with_last_extension(target, "json.tmp"); }

Result<void> replace_json_file(const fs::path& target, std::string_view text) {
  ORVO_TRY_VOID(create_private_dirs(target.parent_path()));
  return replace_file_durably(target, temporary_sibling(target), text);
}

Result<void> replace_file_durably(const fs::path& target, const fs::path& temporary, std::string_view text) {
  {
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail_errno();
    ORVO_TRY_VOID(write_all(fd.get(), text));
    // Flush before the rename: after a crash the target must never name a
    // file whose data never reached the disk.
    ORVO_TRY_VOID(sync_file(fd.get()));
    ORVO_TRY_VOID(close_checked(fd));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail_errno();
  return sync_dir(target.parent_path());
}

Result<UniqueFd> open_regular_file(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, and a read
  // of one for its data. It changes nothing for a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail_errno();
  ORVO_TRY_VOID(check_stored_file(fd.get()));
  return fd;
}

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t cap) {
  auto fd = ORVO_TRY(open_regular_file(path));
  return read_capped(fd.get(), cap, [cap](std::uint64_t size) {
    return Error("file is too large (" + std::to_string(size) + " bytes, at most " + std::to_string(cap) + ")");
  });
}

Result<std::string> read_file(const fs::path& path, std::uint64_t cap) { return read_regular_file(path, cap); }

Result<std::string> read_capped(int fd, std::uint64_t cap, const TooLarge& too_large) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno();
  std::string out;
  if (S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > cap) return fail(too_large(size));
    out.reserve(static_cast<std::size_t>(size));
  }
  // One byte past the cap tells a file that grew, or a device without an
  // end, from one that fits.
  const std::uint64_t limit = cap + 1;
  char buffer[65536];
  while (out.size() < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - out.size()));
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return fail(too_large(out.size()));
}

Result<UniqueFd> open_below_without_links(const fs::path& root, const fs::path& relative) {
  UniqueFd current = ORVO_TRY(open_root_folder(root));
  const auto parts = ORVO_TRY(plain_parts(relative));
  if (parts.empty()) return current;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) current = ORVO_TRY(open_folder_at(current.get(), parts[i], false));
  UniqueFd last(::openat(current.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!last) return fail_errno();
  return last;
}

Result<std::string> read_regular_file_below(const fs::path& root, const fs::path& relative, std::uint64_t cap) {
  auto fd = ORVO_TRY(open_below_without_links(root, relative));
  ORVO_TRY_VOID(check_stored_file(fd.get()));
  return read_capped(fd.get(), cap, [cap](std::uint64_t size) {
    return Error("file is too large (" + std::to_string(size) + " bytes, at most " + std::to_string(cap) + ")");
  });
}

Result<void> replace_file_below(const fs::path& root, const fs::path& relative, std::string_view bytes) {
  UniqueFd folder = ORVO_TRY(open_root_folder(root));
  const auto parts = ORVO_TRY(plain_parts(relative));
  if (parts.empty()) return fail(Error::from_errno(EISDIR));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) folder = ORVO_TRY(open_folder_at(folder.get(), parts[i], true));
  const std::string& name = parts.back();
  const std::string temporary = name + "." + Uuid::new_v4().to_string() + ".tmp";
  ORVO_TRY_VOID(write_durably_at(folder.get(), temporary, bytes));
  // rename(2) replaces a link in the target's place; it never follows it.
  if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
    auto failed = fail_errno();
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return failed;
  }
  return sync_file(folder.get());
}

}  // namespace orvo::platform
