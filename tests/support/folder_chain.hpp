#pragma once

// A chain of nested folders far deeper than a path can name, as a hostile
// tree would hold one: made and removed one level at a time through
// descriptors, never through a path of the whole chain.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace orvo::test_support {

// Makes `depth` folders named "d" below `top` (made too); false on a failure.
inline bool make_folder_chain(const std::filesystem::path& top, int depth) {
  std::filesystem::create_directories(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    const int next = ::mkdirat(fd, "d", 0700) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Removes the chain below `top`, from its deepest folder up: down a
// thousand levels at a time while a path can say so, then up through "..".
inline void remove_folder_chain(const std::filesystem::path& top) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::string thousand = "d";
  for (int i = 1; i < 1000; ++i) thousand += "/d";
  long depth = 0;
  for (const auto* step : {thousand.c_str(), "d"}) {
    const long levels = step == thousand.c_str() ? 1000 : 1;
    while (true) {
      const int next = ::openat(fd, step, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) break;
      ::close(fd);
      fd = next;
      depth += levels;
    }
  }
  for (; depth > 0 && fd >= 0; --depth) {
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = parent;
    if (fd >= 0) ::unlinkat(fd, "d", AT_REMOVEDIR);
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace orvo::test_support
