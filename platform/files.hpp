#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/unique_fd.hpp"

namespace orvo::platform {

// Creates `dir` and every missing ancestor with mode 0700; an existing
// folder is no error.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// `target` in its folder with the last extension of its file name replaced
// by `extension` (a leading dot is not an extension; a name without one gets
// "." and `extension` appended).
std::filesystem::path with_last_extension(const std::filesystem::path& target, std::string_view extension);

// The temporary sibling used while `target` is replaced: the last extension
// becomes "json.tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Replaces `target` whole: the text goes to the temporary sibling (0600),
// which is flushed to disk and renamed over the target, and then the folder
// is flushed. A reader sees the old file or the new one, never a torn one.
// Errors are the OS error unchanged; on failure the target keeps its bytes.
Result<void> replace_json_file(const std::filesystem::path& target, std::string_view text);

// The durable write under a temporary name of the caller's choice: the bytes
// go to `temporary` (created 0600 or truncated), which is flushed to disk and
// renamed over `target`, and then the folder is flushed. The folder must
// exist. On failure the temporary file may be left behind.
Result<void> replace_file_durably(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                  std::string_view bytes);

// Copies from `in` to `out` until the end of `in` or until `cap` bytes have
// been copied, whichever comes first; returns the count. Callers pass one
// byte more than they allow, so that an oversized or endless source is seen
// without being read whole.
Result<std::uint64_t> copy_capped(int in, int out, std::uint64_t cap);

// Writes every byte to `fd`.
Result<void> write_all(int fd, std::string_view bytes);

// The cap of `read_file`: far above any settings, cache or sign-in file, so
// that only a planted or damaged file reaches it.
inline constexpr std::uint64_t kReadFileCap = std::uint64_t{256} << 20;

// Opens a file for reading that need not be the daemon's own: a repository's
// command file, an agent's transcript, a sign-in file. The open never waits
// (a FIFO without a writer, a device), and anything but a regular file is
// refused: a folder with EISDIR, any other kind with "not a regular file",
// as is a file that the kernel makes as it is read (procfs, sysfs and the
// like). A link is followed to what it names.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path);

// Reads a whole regular file opened as `open_regular_file` does, keeping the
// memory to `cap`: a file over it fails with "file is too large (N bytes, at
// most M)" and is read no further than one byte past the cap.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t cap);

// Reads a whole file with the rules of `read_regular_file`.
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t cap = kReadFileCap);

// The error for a file over a read's cap, given its size: the size its
// metadata reports, or the bytes read when the read went past the cap.
using TooLarge = std::function<Error(std::uint64_t size)>;

// Reads the open file whole, keeping the memory to the cap: a regular file
// whose size is over `cap` is refused before any read, and any file is read
// no further than one byte past it.
Result<std::string> read_capped(int fd, std::uint64_t cap, const TooLarge& too_large);

// Opens `relative` below the folder `root` for reading without following a
// link in any of its components (ELOOP or ENOTDIR instead) and without
// waiting for a FIFO's writer. `root` itself may be reached through links.
Result<UniqueFd> open_below_without_links(const std::filesystem::path& root, const std::filesystem::path& relative);

// Reads `relative` below the folder `root` as `read_regular_file` reads a
// file, without following a link anywhere below `root` (ELOOP or ENOTDIR
// instead): for the daemon's own files in a folder that another program can
// write to. `root` itself may be reached through links.
Result<std::string> read_regular_file_below(const std::filesystem::path& root, const std::filesystem::path& relative,
                                            std::uint64_t cap);

// Replaces `relative` below the folder `root` whole, as
// `replace_file_durably` does, and only there: the missing folders between
// are made (0700), a link among them fails (ELOOP or ENOTDIR) and is never
// followed, and a link in the file's own place is replaced by the file. The
// bytes go to a new temporary file of a random name beside the target,
// removed again on failure. `root` must exist and may be reached through
// links.
Result<void> replace_file_below(const std::filesystem::path& root, const std::filesystem::path& relative,
                                std::string_view bytes);

// Flushes the folder's entries to disk.
Result<void> sync_dir(const std::filesystem::path& dir);

// Flushes the open file's data to disk.
Result<void> sync_file(int fd);

}  // namespace orvo::platform
