#pragma once

// Reading back a file the daemon itself stored (a blob, a file of an
// attachment). Its folders are the daemon's own, but another local program
// may have planted something in them: a link to bytes the client may not
// see, a FIFO that blocks the read, a device without an end.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace orvo::store {

// The bytes of `relative` below `root`. No link in `relative` is followed,
// nothing but a regular file is read (a folder gives the system's error),
// and a file over `cap` bytes fails with `too_large`, read no further than
// one byte past the cap.
Result<std::string> read_stored_file(const std::filesystem::path& root, const std::filesystem::path& relative,
                                     std::uint64_t cap, const platform::TooLarge& too_large);

}  // namespace orvo::store
