#pragma once

// Listing one folder, entry by entry, with each entry's own metadata read
// without following a link. The walks built on it (the reference sweep, the
// attachment copy, tree removal) work relative to the folder's descriptor,
// so a folder swapped for a link mid-walk is never followed.

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/unique_fd.hpp"

namespace orvo::platform {

enum class EntryKind { file, directory, symlink, other };

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
  // The last-write time, as the entry's own metadata reports it; for a
  // folder, the last change to its list of entries.
  std::chrono::system_clock::time_point modified;
};

class DirWalk {
 public:
  // Lists `dir`, following a link that names it.
  static Result<DirWalk> open(const std::filesystem::path& dir);
  // Lists the folder `name` inside the folder `parent_fd`; a link there is
  // refused (ELOOP or ENOTDIR), never followed.
  static Result<DirWalk> open_at(int parent_fd, const std::string& name);
  // Lists the folder open on `fd`, taking it over.
  static Result<DirWalk> adopt(UniqueFd fd);

  // The folder's descriptor, for *at() calls on its entries; -1 once the
  // walk has ended.
  int fd() const { return dir_ ? ::dirfd(dir_.get()) : -1; }

  // The next entry ("." and ".." left out), nothing at the end, or the
  // failure to read the listing or an entry's metadata. The walk stays
  // usable after a failed entry.
  Result<std::optional<DirEntry>> next();

 private:
  friend std::optional<DirEntry> read_next_dir_entry(DirWalk& walk);
  struct Close {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  explicit DirWalk(DIR* dir) : dir_(dir) {}
  void finish() { dir_.reset(); }
  std::unique_ptr<DIR, Close> dir_;
};

// The next entry of `walk`, or nothing at the end. An entry that cannot be
// read is passed over; a failure of the listing itself ends the walk, since
// the kernel cannot resume it. Once the end is reached the folder is closed
// and every further call yields nothing.
std::optional<DirEntry> read_next_dir_entry(DirWalk& walk);

// The bounds of a walk through a tree that someone else may have made: a
// loop of bind mounts, a chain of 40,000 folders or a million entries costs
// no more than these.
struct TreeWalkBounds {
  // Folders are entered down to this depth; the root's own entries are at
  // depth 1.
  std::size_t max_depth = 16;
  // Entries listed in all, whatever their kind: the walk ends after this
  // many.
  std::uint64_t max_entries = 100'000;
};

struct TreeWalkResult {
  std::uint64_t listed = 0;     // entries listed
  bool stopped = false;         // ended at max_entries, with entries left unlisted
  bool too_deep = false;        // a folder below max_depth was not entered
};

// Called for each entry with the path of the folder that lists it and the
// entry's depth. For a folder (never a link to one), true enters it there
// and then, before the rest of this folder's entries, as a recursive walk
// would.
using TreeVisitor = std::function<bool(const std::filesystem::path& folder, const DirEntry& entry, std::size_t depth)>;

// Walks the tree below `root` (reached through links, if it is one) depth
// first in listing order, without recursion: at most max_depth folders are
// open at once. Each folder is entered relative to its parent, never through
// a link, and at most once (by device and inode). A folder that cannot be
// listed, and an entry that cannot be read, are passed over. Fails only when
// the root cannot be listed.
Result<TreeWalkResult> walk_tree(const std::filesystem::path& root, const TreeWalkBounds& bounds,
                                 const TreeVisitor& visit);

// Reads `name` inside `dir_fd` without following a link.
Result<DirEntry> stat_entry_at(int dir_fd, const std::string& name);

// Removes the folder `name` inside `dir_fd` with everything in it. Links
// inside are removed, never followed. Anything but a folder fails (ENOTDIR).
Result<void> remove_tree_at(int dir_fd, const std::string& name);

// Removes `path` with everything in it, as remove_tree_at does; a missing
// path is no error.
Result<void> remove_tree(const std::filesystem::path& path);

}  // namespace orvo::platform
