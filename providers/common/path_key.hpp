#pragma once

// The key under which the drivers that share one server per program (or
// per program and folder) look a path up.

#include <filesystem>
#include <string>

namespace orvo::providers {

// The key's form of a path: "/" alone separates components, and repeated
// separators, a trailing one and "." components make no difference. Case
// counts and no link is followed.
std::string pool_path_key(const std::filesystem::path& path);

}  // namespace orvo::providers
