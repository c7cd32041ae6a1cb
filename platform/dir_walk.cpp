/*
 * Lists folders through descriptors, and builds a bounded tree walk and a recursive removal on
 * top. An open DIR marks a live walk: it is closed at the end or when the listing fails, but stays
 * open when a single entry fails, and callers rely on this to carry on. The tree walk passes over
 * what it cannot read, while removal inspects the error and tolerates an entry that has vanished.
 */
#include "platform/dir_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

namespace orvo::platform {

namespace fs = std::filesystem;

namespace {

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISLNK(mode)) return EntryKind::symlink;
  return EntryKind::other;
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

Result<DirWalk> DirWalk::open(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_errno();
  return adopt(std::move(fd));
}

Result<DirWalk> DirWalk::open_at(int parent_fd, const std::string& name) {
  UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail_errno();
  return adopt(std::move(fd));
}

Result<DirWalk> DirWalk::adopt(UniqueFd fd) {
  DIR* dir = ::fdopendir(fd.get());
  // On failure fd still owns the descriptor and closes it.
  if (dir == nullptr) return fail_errno();
  fd.release();  // the DIR owns it now
  return DirWalk(dir);
}

Result<DirEntry> stat_entry_at(int dir_fd, const std::string& name) {
  struct stat st {};
  // The flag makes a link report its own kind and size rather than its target's.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  DirEntry entry;
  entry.name = name;
  entry.kind = kind_of(st.st_mode);
  entry.size = static_cast<std::uint64_t>(st.st_size);
  entry.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return entry;
}

Result<std::optional<DirEntry>> DirWalk::next() {
  while (dir_) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart. It is saved before finish, whose closedir may overwrite it.
    errno = 0;
    const dirent* raw = ::readdir(dir_.get());
    if (raw == nullptr) {
      int error = errno;
      finish();
      if (error != 0) return fail(Error::from_errno(error));
      return std::nullopt;
    }
    if (is_dot_or_dot_dot(raw->d_name)) continue;
    return stat_entry_at(::dirfd(dir_.get()), raw->d_name);
  }
  return std::nullopt;
}

std::optional<DirEntry> read_next_dir_entry(DirWalk& walk) {
  // After a failed entry dir_ is still set and the loop tries the next one; a failed listing has
  // reset it, which ends the loop.
  while (walk.dir_) {
    auto entry = walk.next();
    if (entry) return std::move(*entry);
  }
  return std::nullopt;
}

Result<TreeWalkResult> walk_tree(const fs::path& root, const TreeWalkBounds& bounds, const TreeVisitor& visit) {
  struct Frame {
    DirWalk walk;
    fs::path path;
  };
  std::set<std::pair<dev_t, ino_t>> entered;
  // A folder not seen before, by what its descriptor is.
  auto first_visit = [&entered](int fd) {
    struct stat st {};
    // The identity is read from the descriptor already open, so it is that of the very folder
    // about to be listed.
    return ::fstat(fd, &st) == 0 && entered.emplace(st.st_dev, st.st_ino).second;
  };
  TreeWalkResult result;
  std::vector<Frame> stack;
  stack.reserve(bounds.max_depth + 1);
  {
    auto top = ORVO_TRY(DirWalk::open(root));
    // The result is not needed; recording the root keeps a bind mount that leads back to it from
    // being listed again.
    first_visit(top.fd());
    stack.push_back(Frame{std::move(top), root});
  }
  while (!stack.empty()) {
    auto entry = read_next_dir_entry(stack.back().walk);
    if (!entry) {
      stack.pop_back();
      continue;
    }
    // Tested with one more entry already in hand, so a tree of exactly max_entries entries ends
    // with stopped false.
    if (result.listed == bounds.max_entries) {
      result.stopped = true;
      break;
    }
    ++result.listed;
    const std::size_t depth = stack.size();
    const fs::path& folder = stack.back().path;
    // The visitor runs for each counted entry, whatever its kind; its answer matters only for
    // folders.
    if (!visit(folder, *entry, depth) || entry->kind != EntryKind::directory) continue;
    // The stack size is the depth: with max_depth 16, a folder found at depth 16 is shown to the
    // visitor but not opened, so the stack holds at most 16 frames.
    if (depth >= bounds.max_depth) {
      result.too_deep = true;
      continue;
    }
    auto sub = DirWalk::open_at(stack.back().walk.fd(), entry->name);
    if (!sub || !first_visit(sub->fd())) continue;
    stack.push_back(Frame{std::move(*sub), folder / entry->name});
  }
  return result;
}

Result<void> remove_tree_at(int dir_fd, const std::string& name) {
  auto walk = ORVO_TRY(DirWalk::open_at(dir_fd, name));
  while (true) {
    auto next = walk.next();
    if (!next) {
      if (next.error().os_code() == ENOENT) continue;  // gone since the listing
      return std::unexpected(std::move(next.error()));
    }
    auto& entry = *next;
    if (!entry) break;
    if (entry->kind == EntryKind::directory) {
      ORVO_TRY_VOID(remove_tree_at(walk.fd(), entry->name));
    } else if (::unlinkat(walk.fd(), entry->name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail_errno();
    }
  }
  // Comes last because AT_REMOVEDIR works only on an empty folder.
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return fail_errno();
  return {};
}

Result<void> remove_tree(const fs::path& path) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A missing parent means the path is missing too, which counts as removed.
  if (!parent_fd) return errno == ENOENT ? Result<void>{} : fail_errno();
  auto removed = remove_tree_at(parent_fd.get(), path.filename().string());
  if (!removed && removed.error().os_code() == ENOENT) return {};
  return removed;
}

}  // namespace orvo::platform
