/*
 * Reads one stored file through a descriptor, refusing folders and special files.
 */
#include "store/stored_file.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace orvo::store {

Result<std::string> read_stored_file(const std::filesystem::path& root, const std::filesystem::path& relative,
                                     std::uint64_t cap, const platform::TooLarge& too_large) {
  auto fd = ORVO_TRY(platform::open_below_without_links(root, relative));
  struct stat st {};
  // Checking the open descriptor instead of the path ties the answer to the file that read_capped
  // then reads.
  if (::fstat(fd.get(), &st) != 0) return fail_errno();
  if (S_ISDIR(st.st_mode)) return fail(Error::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("stored file is not a regular file");
  return platform::read_capped(fd.get(), cap, too_large);
}

}  // namespace orvo::store
