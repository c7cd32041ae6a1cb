#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>

namespace orvo::test_support {

// Sets the last-write time of `path` (a link itself, not its target) to
// `age` before now. True on success.
inline bool set_mtime_ago(const std::filesystem::path& path, std::chrono::seconds age) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - age.count(), 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace orvo::test_support
