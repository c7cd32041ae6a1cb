#pragma once

// Records that travel inside commands and the task database.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/uuid.hpp"

namespace orvo::protocol {

// A project of the front end's task list. Every key is required, the
// creation time too: the front end always sends it.
struct Project {
  Uuid id;
  std::string name;
  std::filesystem::path path;
  std::uint64_t created_at = 0;
  friend bool operator==(const Project&, const Project&) = default;
};

}  // namespace orvo::protocol
