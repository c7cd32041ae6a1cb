#include "providers/common/driver_teardown.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/providers/common/child_state.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::providers {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::is_gone;
using test_support::is_zombie;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(RemoveNumberedProcessFiles, DeletesOnlyFilesNamedBySigned32BitNumbersOfTwoOrMore) {
  test_support::TempDir root;
  const fs::path dir = root.path() / "processes";
  const std::set<std::string> doomed = {"2", "+3", "007", "2147483647", "+0002"};
  const std::set<std::string> kept_files = {
      "1",     "-4",         "abc",         "2.json", "2147483648", "-2147483648", "0", "-0", "+", "-", "00",
      " 2",    "2 ",         "0x10",        "1e3",    "\xff" "3",   "99999999999999999999"};
  fs::create_directories(dir);
  for (const auto& name : doomed) test_support::write_text(dir / name, "pid");
  for (const auto& name : kept_files) test_support::write_text(dir / name, "pid");
  // A named pipe is neither a folder nor a link: it goes like a file.
  ASSERT_EQ(::mkfifo((dir / "12").c_str(), 0600), 0);
  // A folder and a link keep their numbers, and the link's target stays.
  fs::create_directories(dir / "5" / "inner");
  test_support::write_text(root.path() / "target", "kept");
  fs::create_symlink(root.path() / "target", dir / "9");

  remove_numbered_process_files(dir);

  std::set<std::string> expected = kept_files;
  expected.insert({"5", "9"});
  EXPECT_EQ(names_in(dir), expected);
  EXPECT_TRUE(fs::exists(dir / "5" / "inner"));
  EXPECT_EQ(test_support::read_text(root.path() / "target"), "kept");
}

TEST(RemoveNumberedProcessFiles, LeavesWhatIsNotAFolderAlone) {
  test_support::TempDir root;
  remove_numbered_process_files(root.path() / "missing");
  EXPECT_FALSE(fs::exists(root.path() / "missing"));

  test_support::write_text(root.path() / "2", "a file, not a folder");
  remove_numbered_process_files(root.path() / "2");
  EXPECT_EQ(test_support::read_text(root.path() / "2"), "a file, not a folder");
}

platform::Process start_shell(const std::string& script, platform::Stdio stdout_mode = platform::Stdio::null) {
  platform::ProcessCommand command("/bin/sh");
  command.args = {"-c", script};
  command.stdin_mode = platform::Stdio::pipe;
  command.stdout_mode = stdout_mode;
  auto process = platform::spawn(command);
  EXPECT_TRUE(process) << process.error().diagnostic();
  return std::move(*process);
}

TEST(WaitForChildExit, AChildThatHasEndedIsReapedWithItsOwnStatusAndNotSignalled) {
  auto child = start_shell("exit 3");
  ASSERT_TRUE(eventually([&] { return is_zombie(child.pid()); }));
  wait_for_child_exit(child);
  auto status = child.try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code(), 3u);
  EXPECT_EQ((*status)->signal(), std::nullopt);
  EXPECT_TRUE(is_gone(child.pid()));

  // Once reaped, another call has nothing to do.
  wait_for_child_exit(child);
  EXPECT_EQ(child.try_wait().value()->code(), 3u);
}

TEST(WaitForChildExit, KillsARunningChildsWholeGroupAndReapsIt) {
  // The leader waits on its input, which it never gets; its own child
  // shares its group and reports its number first.
  auto child = start_shell("sleep 60 & echo $!; exec cat", platform::Stdio::pipe);
  platform::UniqueFd out = child.take_stdout();
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);

  wait_for_child_exit(child);

  auto status = child.try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal(), SIGKILL);
  EXPECT_TRUE(is_gone(child.pid()));
  // The grandchild was reparented and is reaped by its new parent.
  EXPECT_TRUE(eventually([&] { return is_gone(grandchild) || is_zombie(grandchild); }));
}

}  // namespace
}  // namespace orvo::providers
