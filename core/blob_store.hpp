#pragma once

// The store of large inline images, kept as files under the data folder's
// "blobs" folder and named by their references.

#include <filesystem>
#include <utility>

namespace orvo::core {

class BlobStore {
 public:
  explicit BlobStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace orvo::core
