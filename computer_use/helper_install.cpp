/*
 * Puts a private copy of the shipped helper bundle in the user's application data folder and
 * returns the path of the executable inside it. The installed copy is reused when its fingerprint
 * file equals the shipped one. Otherwise the whole tree is copied to a staging folder beside the
 * final place, the old copy is renamed aside, and the staging folder is renamed in. The old copy
 * is deleted only after that last rename worked, so a failure can still put it back.
 */
#include "computer_use/helper_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "computer_use/resources.hpp"
#include "platform/dir_walk.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace orvo::computer_use {

namespace fs = std::filesystem;

namespace {

// Relative to the bundle's root, and read from both the shipped and the installed copy.
constexpr const char* kFingerprint = "Contents/Resources/.orvo-helper-fingerprint";
// A fingerprint is one hash; only a damaged bundle holds more.
constexpr std::uint64_t kFingerprintCap = std::uint64_t{1} << 20;

// Follows links, so a link to a folder counts. Any stat failure, a missing path or a denied one
// alike, gives false.
bool is_directory_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A fresh version-4 UUID as 32 lower-case hex digits.
std::string fresh_hex_id() {
  std::string text = Uuid::new_v4().to_string();
  std::erase(text, '-');
  return text;
}

// A rename cannot cross file systems, which is why the staging, previous and installed paths all
// lie in the same install root.
Result<void> move(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno();
  return {};
}

Result<void> copy_regular_file(const fs::path& source, const fs::path& target) {
  // O_NOFOLLOW makes the open fail if the path is a link. O_NONBLOCK lets the open of a FIFO
  // return at once, so that the type check below gets to refuse it.
  platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) return fail_errno();
  struct stat st {};
  // Asks the open descriptor, not the path, so the type and mode belong to the very file that is
  // copied.
  if (::fstat(in.get(), &st) != 0) return fail_errno();
  // A FIFO would block the copy for ever, a device would never end.
  if (!S_ISREG(st.st_mode)) return fail(Error::from_errno(EINVAL));
  // O_EXCL refuses a target that already exists. The file stays private to the user until its
  // final mode is set.
  platform::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return fail_errno();
  ORVO_TRY_VOID(platform::copy_capped(in.get(), out.get(), UINT64_MAX - 1));
  // Set explicitly because the mode given to open is narrowed by the umask. The mask drops the
  // file type bits: 0100755 becomes 0755.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail_errno();
  return {};
}

}  // namespace

std::string helper_executable_name(const std::string& bundle_name) {
  // Without this case the last dot, at index 1, would cut the name down to a single dot.
  if (bundle_name == "..") return bundle_name;
  const auto dot = bundle_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return bundle_name;
  return bundle_name.substr(0, dot);
}

// Recurses into subfolders and has no cleanup of its own; the installer removes a partial tree.
Result<void> copy_directory_tree(const fs::path& source, const fs::path& target) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return fail_errno();
  // Made writable for the copy; the source's bits are given once the folder
  // is filled, since a read-only folder could not take its entries.
  if (::mkdir(target.c_str(), 0700) != 0) return fail_errno();
  auto walk = ORVO_TRY(platform::DirWalk::open(source));
  while (true) {
    auto entry = ORVO_TRY(walk.next());
    if (!entry) break;
    const fs::path from = source / entry->name;
    const fs::path to = target / entry->name;
    switch (entry->kind) {
      // The link's text is copied as it is, so a relative link within the tree leads to the copied
      // file and not back to the source.
      case platform::EntryKind::symlink: {
        std::error_code error;
        const fs::path text = fs::read_symlink(from, error);
        if (error) return fail(Error::from_code(error));
        if (::symlink(text.c_str(), to.c_str()) != 0) return fail_errno();
        break;
      }
      case platform::EntryKind::directory:
        ORVO_TRY_VOID(copy_directory_tree(from, to));
        break;
      case platform::EntryKind::file:
        ORVO_TRY_VOID(copy_regular_file(from, to));
        break;
      case platform::EntryKind::other:
        return fail(Error::from_errno(EINVAL));
    }
  }
  if (::chmod(target.c_str(), st.st_mode & 07777) != 0) return fail_errno();
  return {};
}

Result<fs::path> install_computer_use_helper(const platform::EnvLookup& env) {
  const auto layout = ORVO_TRY(app_layout(env));
  const std::string executable_name = layout.executable.filename().native();
  if (executable_name.empty() || !is_valid_utf8(executable_name)) return fail("Orvo executable name is invalid");
  // An executable named Orvo looks for "Orvo Computer Use.app" in Helpers.
  const fs::path shipped = layout.root / "Helpers" / (executable_name + " Computer Use.app");
  if (!is_directory_followed(shipped)) return fail("Computer Use helper is missing from this Orvo build");

  auto roaming = platform::roaming_app_data_dir(env);
  if (!roaming) return fail(std::move(roaming.error()).context("Application Support directory is unavailable"));
  const fs::path install_root = *roaming / "Tindlewharf" / "Computer Use";
  if (auto made = platform::create_private_dirs(install_root); !made)
    return fail(std::move(made.error()).context("could not create " + install_root.string()));

  const fs::path bundle_name = shipped.filename();
  if (bundle_name.empty()) return fail("Computer Use helper bundle name is invalid");
  const fs::path installed = install_root / bundle_name;

  bool current = false;
  if (is_directory_followed(installed)) {
    // An unreadable shipped fingerprint ends the call with an error, while an unreadable installed
    // one only means the copy is not current and gets replaced.
    auto shipped_print = ORVO_TRY(platform::read_regular_file(shipped / kFingerprint, kFingerprintCap));
    auto installed_print = platform::read_regular_file(installed / kFingerprint, kFingerprintCap);
    current = installed_print && *installed_print == shipped_print;
  }
  if (!current) {
    // The copy is built under a name of its own, so a half-filled bundle never sits at the
    // installed path. The fresh id keeps it apart from other runs' folders.
    const fs::path staging = install_root / (".install-" + fresh_hex_id() + ".app");
    if (auto copied = copy_directory_tree(shipped, staging); !copied) {
      // Nothing reads a staging folder again; a partial one is only litter.
      (void)platform::remove_tree(staging);
      return fail(std::move(copied.error()));
    }
    const fs::path previous = install_root / (".previous-" + fresh_hex_id() + ".app");
    // Remembers whether there is an old copy to put back if the next rename fails.
    bool moved_aside = false;
    // rename(2) cannot replace a folder that has entries, so the old copy
    // steps aside first.
    if (exists_followed(installed)) {
      if (auto aside = move(installed, previous); !aside) {
        (void)platform::remove_tree(staging);
        return fail(std::move(aside.error()).context("could not replace " + installed.string()));
      }
      moved_aside = true;
    }
    if (auto placed = move(staging, installed); !placed) {
      // Puts the old copy back on a best-effort basis; the error reported is that of the failed
      // placement.
      if (moved_aside) (void)move(previous, installed);
      (void)platform::remove_tree(staging);
      return fail(std::move(placed.error()).context("could not install Computer Use helper"));
    }
    // The new copy is already in place, so a failed removal does not fail the install.
    if (moved_aside) (void)platform::remove_tree(previous);
  }
  const std::string installed_name = installed.filename().native();
  if (installed_name.empty()) return fail("Computer Use helper name is invalid");
  // For "Orvo Computer Use.app" this ends in Contents/MacOS/Orvo Computer Use.
  return installed / "Contents" / "MacOS" / helper_executable_name(installed_name);
}

}  // namespace orvo::computer_use
