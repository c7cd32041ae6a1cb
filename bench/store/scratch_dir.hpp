/*
 * Ties a uniquely named folder under the system's temporary directory to an object's lifetime, so
 * a store that works in it must be declared after it.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace orvo::bench {

// A private folder for one benchmark, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvo-bench-store-XXXXXX").string();
    // mkdtemp writes the unique suffix over the X's in place, hence the mutable string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orvo::bench
