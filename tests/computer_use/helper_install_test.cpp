// Installing the Computer Use helper and keeping it current.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "computer_use/helper_install.hpp"
#include "tests/computer_use/fake_app.hpp"

namespace orvo::computer_use {
namespace {

using test_app::FakeApp;
using test_app::names_in;
using test_support::read_text;
using test_support::write_text;

// Checks how the helper bundle is copied from the application into the user's config folder, when
// an installed copy is kept or replaced, and what a failure leaves behind. Several tests install
// once, put a local-mark file into the installed copy, change something and install again: a mark
// that survives means the copy was kept, a missing one that it was replaced. The fingerprint files
// inside the two bundles decide between the two. The final tests call copy_directory_tree
// directly. The inode is read with lstat, so a link reports its own, and 0 stands for a failed
// call.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string fingerprint(const fs::path& bundle) {
  return read_text(bundle / "Contents" / "Resources" / ".orvo-helper-fingerprint");
}

TEST(HelperExecutableName, DropsTheLastExtensionOnly) {
  // A leading dot begins a name, not an extension, so ".hidden" stays whole, while the dot that
  // ends "trailing." counts as an empty extension and is dropped. "App.exe Computer Use.app" loses
  // only ".app".
  const std::pair<std::string, std::string> cases[] = {
      {"orvo-app Computer Use.app", "orvo-app Computer Use"},
      {"App.exe Computer Use.app", "App.exe Computer Use"},
      {"plain", "plain"},
      {".hidden", ".hidden"},
      {"..", ".."},
      {"trailing.", "trailing"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(helper_executable_name(name), expected) << name;
}

TEST(HelperInstall, FirstInstallCopiesTheBundleWithItsLinkAndModes) {
  FakeApp app;
  auto helper = install_computer_use_helper(app.env());
  ASSERT_TRUE(helper) << helper.error().message();
  EXPECT_EQ(*helper, app.installed_helper());
  EXPECT_EQ(fingerprint(app.installed()), "build 1");
  // Masks out everything but the owner's execute bit; exact modes are checked in the
  // CopyDirectoryTree test.
  EXPECT_EQ(fs::status(*helper).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // The link is made again with its own text, not copied as what it names.
  const fs::path link = app.installed() / "Contents" / "control-link";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../Resources/control");
  EXPECT_EQ(names_in(app.install_root()), std::vector<std::string>{"orvo-app Computer Use.app"});
  EXPECT_EQ(fs::status(app.install_root()).permissions(), fs::perms(0700));
}

TEST(HelperInstall, EqualFingerprintsCopyNothing) {
  FakeApp app;
  ASSERT_TRUE(install_computer_use_helper(app.env()));
  // A copy put in place as a new folder would have another inode, while the mark below shows that
  // the contents were not touched either.
  const ino_t before = inode_of(app.installed());
  write_text(app.installed() / "Contents" / "local-mark", "kept");
  auto again = install_computer_use_helper(app.env());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, app.installed_helper());
  EXPECT_EQ(inode_of(app.installed()), before);
  EXPECT_EQ(read_text(app.installed() / "Contents" / "local-mark"), "kept");
}

TEST(HelperInstall, AChangedOrMissingFingerprintReplacesTheCopy) {
  // Two ways to make the fingerprints differ, each on a fresh FakeApp: the shipped one becomes
  // "build 2", or the installed one is deleted.
  for (bool remove_installed_print : {false, true}) {
    FakeApp app;
    ASSERT_TRUE(install_computer_use_helper(app.env()));
    write_text(app.installed() / "Contents" / "local-mark", "old copy");
    if (remove_installed_print) fs::remove(app.installed() / "Contents" / "Resources" / ".orvo-helper-fingerprint");
    else write_text(app.shipped / "Contents" / "Resources" / ".orvo-helper-fingerprint", "build 2");
    auto helper = install_computer_use_helper(app.env());
    ASSERT_TRUE(helper) << helper.error().message();
    // Deleting the installed fingerprint leaves the shipped one at "build 1", so the new copy
    // carries that text again.
    EXPECT_EQ(fingerprint(app.installed()), remove_installed_print ? "build 1" : "build 2");
    // The old tree has to be replaced as a whole. Copying over it would bring the new fingerprint
    // but leave the mark.
    EXPECT_FALSE(fs::exists(app.installed() / "Contents" / "local-mark"));
    // No staging or previous copy is left behind.
    EXPECT_EQ(names_in(app.install_root()), std::vector<std::string>{"orvo-app Computer Use.app"});
  }
}

TEST(HelperInstall, WithoutAShippedFingerprintTheInstalledCopyStaysUntouched) {
  FakeApp app;
  ASSERT_TRUE(install_computer_use_helper(app.env()));
  write_text(app.installed() / "Contents" / "local-mark", "old copy");
  // An unreadable shipped fingerprint is an error, not a mismatch: there is nothing to compare, so
  // the working copy must not be given up.
  fs::remove(app.shipped / "Contents" / "Resources" / ".orvo-helper-fingerprint");
  auto helper = install_computer_use_helper(app.env());
  ASSERT_FALSE(helper);
  EXPECT_EQ(helper.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_text(app.installed() / "Contents" / "local-mark"), "old copy");
}

TEST(HelperInstall, AFailingCopyKeepsTheOldCopy) {
  FakeApp app;
  ASSERT_TRUE(install_computer_use_helper(app.env()));
  write_text(app.installed() / "Contents" / "local-mark", "old copy");
  // Without a different fingerprint the install would return early and never reach the copy that
  // is meant to fail.
  write_text(app.shipped / "Contents" / "Resources" / ".orvo-helper-fingerprint", "build 2");
  // A FIFO is never copied as a file: it would block the copy.
  ASSERT_EQ(::mkfifo((app.shipped / "Contents" / "pipe").c_str(), 0600), 0);
  auto helper = install_computer_use_helper(app.env());
  ASSERT_FALSE(helper);
  // 22 is EINVAL on Linux.
  EXPECT_EQ(helper.error().message(), "Invalid argument (os error 22)");
  EXPECT_EQ(read_text(app.installed() / "Contents" / "local-mark"), "old copy");
  EXPECT_EQ(fingerprint(app.installed()), "build 1");
  // The partial copy made before the failure has been removed too.
  EXPECT_EQ(names_in(app.install_root()), std::vector<std::string>{"orvo-app Computer Use.app"});
}

TEST(HelperInstall, LayoutFaultsSayWhatIsWrong) {
  struct Case {
    std::string name;
    std::function<void(FakeApp&)> change;
    // The beginning of the message, not all of it, since "could not create " is followed by text
    // that depends on the temporary path.
    std::string expected;
  };
  // With orvo-app.bin as the executable, the bundle looked for is "orvo-app.bin Computer Use.app",
  // which FakeApp does not ship. In the blocked case a plain file stands where a parent folder of
  // the install root is needed.
  const Case cases[] = {
      {"no bundle", [](FakeApp& app) { fs::remove_all(app.shipped); },
       "Computer Use helper is missing from this Orvo build"},
      {"bundle is a file",
       [](FakeApp& app) {
         // A folder stands at this path, and it has to go before a file can take its name.
         fs::remove_all(app.shipped);
         write_text(app.shipped, "");
       },
       "Computer Use helper is missing from this Orvo build"},
      // The bundle is named after the executable, extension and all.
      {"other executable name", [](FakeApp& app) { app.vars["ORVO_APP_EXECUTABLE"] = (app.app / "bin" / "orvo-app.bin").string(); },
       "Computer Use helper is missing from this Orvo build"},
      {"name not UTF-8", [](FakeApp& app) { app.vars["ORVO_APP_EXECUTABLE"] = (app.app / "bin" / "orvo\xff").string(); },
       "Orvo executable name is invalid"},
      {"install root blocked",
       [](FakeApp& app) { write_text(app.config / "Tindlewharf", "a file"); },
       "could not create "},
  };
  for (const auto& c : cases) {
    // The changes are destructive, so no case may see the tree of another.
    FakeApp app;
    c.change(app);
    auto helper = install_computer_use_helper(app.env());
    ASSERT_FALSE(helper) << c.name;
    EXPECT_EQ(helper.error().message().substr(0, c.expected.size()), c.expected) << c.name;
  }
}

TEST(HelperInstall, ABundleLinkedIntoPlaceIsFollowed) {
  FakeApp app;
  const fs::path elsewhere = app.temp / "bundle.app";
  // Both paths lie in the same temporary tree, so a plain rename is enough to move the bundle.
  fs::rename(app.shipped, elsewhere);
  fs::create_symlink(elsewhere, app.shipped);
  auto helper = install_computer_use_helper(app.env());
  ASSERT_TRUE(helper) << helper.error().message();
  // symlink_status looks at the entry itself, so this passes only if a real folder was installed
  // and not another link.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(app.installed())));
}

TEST(CopyDirectoryTree, RefusesAnExistingTarget) {
  FakeApp app;
  // The target is empty and is refused all the same: its mere existence is the error, with 17
  // being EEXIST.
  fs::create_directories(app.temp / "target");
  auto copied = copy_directory_tree(app.shipped, app.temp / "target");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "File exists (os error 17)");
}

TEST(CopyDirectoryTree, KeepsModeBitsOfFoldersAndFiles) {
  FakeApp app;
  const fs::path source = app.temp / "src";
  write_text(source / "sub" / "file", "bytes");
  // 0640 and 0750 differ from the 0644 and 0755 that a usual umask of 022 gives, so a copy that
  // ignored the source's modes would be noticed.
  fs::permissions(source / "sub" / "file", fs::perms(0640));
  fs::permissions(source / "sub", fs::perms(0750));
  ASSERT_TRUE(copy_directory_tree(source, app.temp / "dst"));
  EXPECT_EQ(fs::status(app.temp / "dst" / "sub").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(app.temp / "dst" / "sub" / "file").permissions(), fs::perms(0640));
  EXPECT_EQ(read_text(app.temp / "dst" / "sub" / "file"), "bytes");
}

}  // namespace
}  // namespace orvo::computer_use
