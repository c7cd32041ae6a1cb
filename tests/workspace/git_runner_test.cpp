/*
 * Runs real child processes, shell scripts as well as git, and checks what the runner reports
 * about their output, exit status, time limit and cleanup. Scripts write their process ids into
 * temporary files, so a test can read an id after the runner returns and look the process up in
 * /proc. Two pure text functions, for stripping escapes and for wording failures, are checked with
 * tables or direct calls, without starting a process. The git tests set the direct and the guarded
 * entry points side by side, because the same failure is worded differently by each. Tests that
 * collect a process by hand prepare the streams, spawn, then collect, in that order.
 */
#include "workspace/git_runner.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/file_text.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::GitRepo;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// The script travels as one argument after -c, so redirections, "&" and "$$" in it are interpreted
// by sh itself.
platform::ProcessCommand shell(const std::string& script) {
  platform::ProcessCommand command("/bin/sh");
  command.args = {"-c", script};
  return command;
}

// Whether a process is gone: no such process, or a zombie awaiting its
// reaper.
bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing; the call only reports whether the pid can be signalled. A zombie
  // still passes this check, which is why the state is read next.
  if (::kill(pid, 0) != 0) return true;
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name, which stands in parentheses and may itself contain
  // some, so the search runs from the right. In "42 (sh) Z" the last parenthesis is at index 6 and
  // the state at index 8.
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// A killed grandchild is not the test's own child, so another process has to reap it and nothing
// here can wait for it directly. Polling every 20 ms for up to 10 seconds absorbs that delay.
bool eventually_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// std::stol stops at the newline that echo adds, but throws on an empty file, so call this only
// when the script is known to have written its pid.
pid_t read_pid(const fs::path& file) { return static_cast<pid_t>(std::stol(read_text(file))); }

TEST(StripAnsiEscapes, RemovesControlSequencesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"a\x1b[1;32;40mb", "ab"},
      {"keep \x1b(B lone", "keep \x1b(B lone"},           // ESC not followed by "["
      {"x\x1b\x1b[2Ky", "x\x1by"},                         // the second ESC starts a sequence
      {"cut \x1b[12;3 \x01", "cut "},                       // no final character: the rest goes
      {"end\x1b", "end\x1b"},                              // ESC at the very end survives
      {"\xc3\xa9\x1b[m\xe2\x80\xa6", "\xc3\xa9\xe2\x80\xa6"},  // other characters untouched
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(strip_ansi_escapes(input), expected) << input;
}

TEST(ProcessFailureMessage, CleansCutsOrFallsBackToTheExitStatus) {
  const std::string colored = "\x1b[31m" + std::string(5000, 'e') + "\x1b[0m";
  // The last character takes two bytes, so the cleaned text is 4001 bytes long. It must come back
  // whole, which shows that the limit counts characters and not bytes.
  const std::string exact = "\x1b[1m" + std::string(3999, 'x') + "\xc3\xa9";  // 4000 characters after cleaning
  struct Case {
    std::string stderr_bytes;
    std::uint32_t status;
    std::string expected;
  };
  // Stderr holding only blanks or escapes counts as empty and gives way to the exit status. Small
  // statuses are printed in decimal, 0xC0000005 in hexadecimal, and an invalid UTF-8 byte becomes
  // U+FFFD.
  const Case cases[] = {
      {colored, 1, std::string(4000, 'e') + "\n\u2026output truncated"},
      {exact, 1, std::string(3999, 'x') + "\xc3\xa9"},
      {" \t\n\r ", 1, "process exited with exit code: 1"},
      {"\x1b[0m\x1b[K\n", 2, "process exited with exit code: 2"},
      {"", 0xC0000005u, "process exited with exit code: 0xc0000005"},
      {"  fatal: no\n", 128, "fatal: no"},
      {"bad \xff byte", 1, "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    // Stdout is filled in to show that it never enters the message, not even when stderr has
    // nothing to offer.
    EXPECT_EQ(process_failure_message(ProcessOutput{"ignored stdout", c.stderr_bytes, c.status}), c.expected)
        << c.stderr_bytes.substr(0, 40);
  }
}

TEST(GitFailureMessage, KeepsGitsTextWholeOrNamesTheExitStatus) {
  const std::string long_colored = "\x1b[31m" + std::string(5000, 'e') + "\x1b[0m";
  // Unlike process_failure_message, this one keeps the colour codes and all 5000 characters; only
  // the surrounding newlines go.
  EXPECT_EQ(git_failure_message({"", "\n" + long_colored + "\n", 1}), long_colored);
  EXPECT_EQ(git_failure_message({"out", "  \n", 128}), "git exited with exit code: 128");
  EXPECT_EQ(git_failure_message({"", "", 0x80000003u}), "git exited with exit code: 0x80000003");
}

TEST(RunProcessWithTimeout, CapsStdoutButRunsTheChildToItsEnd) {
  // The script writes 3 MiB before it reports on stderr. If reading stopped at the cap with the
  // pipe left open, head would block on the full pipe and "exit 4" would never be reached, so the
  // surplus has to be read and dropped.
  auto output = run_process_with_timeout(shell("head -c 3145728 /dev/zero; echo finished >&2; exit 4"), 60);
  ASSERT_TRUE(output) << output.error().diagnostic();
  EXPECT_EQ(output->stdout_bytes.size(), kRunnerStdoutCap);
  EXPECT_EQ(output->stderr_bytes, "finished\n");
  EXPECT_EQ(output->status, 4u);
}

TEST(RunProcessWithTimeout, CapsStderr) {
  // Stderr is flooded before anything reaches stdout, so a reader that waited for stdout first
  // would hang here.
  auto output = run_process_with_timeout(shell("head -c 400000 /dev/zero >&2; echo out"), 60);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->stderr_bytes.size(), kRunnerStderrCap);
  EXPECT_EQ(output->stdout_bytes, "out\n");
}

TEST(RunProcessWithTimeout, StandardInputIsAtItsEnd) {
  // cat returns only at the end of its input, so an open or inherited stdin would keep it waiting
  // until the limit.
  auto output = run_process_with_timeout(shell("cat; echo read-all"), 60);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->stdout_bytes, "read-all\n");
}

TEST(RunProcessWithTimeout, KillsTheWholeGroupAtTheLimit) {
  TempDir dir;
  const fs::path child = dir.path() / "child", grandchild = dir.path() / "grandchild";
  for (std::uint64_t limit : {0u, 1u}) {
    // "$$" is the shell's own pid and "$!" that of the background sleep. The final wait keeps the
    // shell alive, so both processes are still running when the one-second limit strikes.
    auto output = run_process_with_timeout(
        shell("echo $$ >" + child.string() + "; sleep 60 & echo $! >" + grandchild.string() + "; wait"), limit);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), "process timed out after " + std::to_string(limit) + " seconds");
    if (limit == 0) continue;  // the shell may not have started its children yet
    // The shell must already be gone, or a zombie, when the call returns, so it gets no grace
    // period. The sleep loses its parent and may take a moment longer.
    EXPECT_TRUE(process_gone(read_pid(child)));
    EXPECT_TRUE(eventually_gone(read_pid(grandchild)));
  }
}

TEST(RunProcessWithTimeout, AnExitedChildDecidesWhenWhatItLeftHoldsThePipes) {
  TempDir dir;
  const fs::path grandchild = dir.path() / "grandchild";
  // The background sleep inherits stdout and stderr, so the pipes stay open for a minute after the
  // shell has exited with 3.
  platform::ProcessCommand command = shell("sleep 60 & echo $! >" + grandchild.string() + "; echo bye; exit 3");
  prepare_collected_streams(command, false);
  auto process = platform::spawn(command);
  ASSERT_TRUE(process);
  CollectOptions options;
  // Waiting for the end of the pipes would run into this limit. The result must still be a success
  // with the shell's own status and output, and the sleep must be killed.
  options.limit = std::chrono::seconds(1);
  auto output = collect_process(*process, options);
  ASSERT_TRUE(output) << output.error().diagnostic();
  EXPECT_EQ(output->status, 3u);
  EXPECT_EQ(output->stdout_bytes, "bye\n");
  EXPECT_TRUE(eventually_gone(read_pid(grandchild)));
}

TEST(RunProcessWithTimeout, AMissingWorkingFolderFailsTheStart) {
  platform::ProcessCommand command = shell("true");
  // /bin/sh itself exists, so the ENOENT checked below can only stem from the folder.
  command.working_dir = "/nonexistent/orvo/folder";
  auto output = run_process_with_timeout(command, 5);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(), "could not start process");
  EXPECT_EQ(output.error().os_code(), ENOENT);
}

TEST(DirectGit, FeedsStandardInputWhileDrainingOutput) {
  test_support::isolate_git();
  TempDir dir;
  auto small = run_direct_git(direct_git_command(dir.path(), {"hash-object", "--stdin"}), "hello\n");
  ASSERT_TRUE(small);
  // This is git's object id for the six bytes of "hello" and a newline, so it matches only if the
  // input arrived complete and was then closed.
  EXPECT_EQ(small->stdout_bytes, "ce013625030ba8dba906f756967f9e9ca394464a\n");
  // More than a pipe holds, both ways at once: cat echoes what it reads.
  const std::string big(3 << 20, 'z');
  // Writing all the input before reading would deadlock: cat blocks on its full output pipe, stops
  // reading, and the writer blocks in turn. With no output cap set in the options, all 3145728
  // bytes have to return.
  platform::ProcessCommand cat("/bin/cat");
  prepare_collected_streams(cat, true);
  auto process = platform::spawn(cat);
  ASSERT_TRUE(process);
  CollectOptions options;
  options.input = big;
  auto echoed = collect_process(*process, options);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->stdout_bytes.size(), big.size());
}

TEST(DirectGit, TextTrimmedAndOptionalForms) {
  GitRepo repo;
  repo.git({"config", "orvo.blank", "  abc"});
  repo.git({"config", "orvo.bad", "a\xff"});
  // The forms differ in what they trim: the plain text keeps git's newline, the trimmed form drops
  // blanks at both ends, and the checked form drops the newline but keeps the leading blanks.
  EXPECT_EQ(run_git_text(repo.root(), {"config", "--get", "orvo.blank"}).value(), "  abc\n");
  EXPECT_EQ(run_git_trimmed(repo.root(), {"config", "--get", "orvo.blank"}).value(), "abc");
  EXPECT_EQ(run_git_checked_text(repo.root(), {"config", "--get", "orvo.blank"}).value(), "  abc");
  EXPECT_EQ(run_git_text(repo.root(), {"config", "--get", "orvo.bad"}).value(), "a\xef\xbf\xbd\n");

  // With --quiet, git exits non-zero without a message when the ref is missing, and that becomes
  // an empty optional. Outside a repository git does print an error, which must stay a failure.
  auto missing = run_git_trimmed_optional(repo.root(), {"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  TempDir outside;
  auto not_repo = run_git_trimmed_optional(outside.path(), {"symbolic-ref", "HEAD"});
  ASSERT_FALSE(not_repo);
  EXPECT_TRUE(not_repo.error().message().starts_with("fatal: not a git repository")) << not_repo.error().message();
}

TEST(DirectGit, ExitOneWithoutStderrNamesTheExitStatus) {
  GitRepo repo;
  // git config exits with 1 and prints nothing for an unset key, so both wrappers have only the
  // status to report.
  auto direct = run_git_text(repo.root(), {"config", "--get", "orvo.none"});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "git exited with exit code: 1");
  auto guarded = run_git_checked(repo.root(), {"config", "--get", "orvo.none"});
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().message(), "Git command failed: process exited with exit code: 1");
}

TEST(DirectGit, AMissingWorkingFolderFailsToExecute) {
  auto direct = run_git_text("/nonexistent/orvo/folder", {"status"});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "failed to execute git");
  EXPECT_EQ(direct.error().os_code(), ENOENT);
  // Despite its name, this call already tries to start git, as the start failure in its result
  // shows.
  auto guarded = build_git_command("/nonexistent/orvo/folder", {"status"});
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().message(), "could not start process");
}

TEST(DirectGit, AHungHookEndsAtTheLimitWithItsProcessGone) {
  GitRepo repo;
  const fs::path pid_file = repo.root() / ".." / "hook.pid";
  // Git runs this hook whenever it updates a ref, so the plain update-ref below is enough to
  // trigger it.
  const fs::path hook = repo.root() / ".git" / "hooks" / "reference-transaction";
  // exec replaces the shell with sleep under the same pid, so the recorded pid is that of the
  // process that hangs. The file also needs the execute permission set next, or git would skip the
  // hook.
  write_text(hook, "#!/bin/sh\necho $$ >" + pid_file.string() + "\nexec sleep 60\n");
  fs::permissions(hook, fs::perms::owner_all);
  auto output = run_git_text(repo.root(), {"update-ref", "refs/heads/other", "HEAD"}, std::chrono::seconds(1));
  ASSERT_FALSE(output);
  // The chain runs from the outermost context to the cause.
  ASSERT_EQ(output.error().chain().size(), 2u);
  EXPECT_EQ(output.error().chain()[0], "failed to execute git");
  EXPECT_EQ(output.error().chain()[1], "process timed out after 1 seconds");
  EXPECT_TRUE(eventually_gone(read_pid(pid_file)));
}

TEST(DirectGit, TheRepositoryIsTheWorkingFoldersWhateverTheDaemonsEnvironment) {
  GitRepo repo, other;
  ::setenv("GIT_DIR", (other.root() / ".git").c_str(), 1);
  ::setenv("GIT_WORK_TREE", other.root().c_str(), 1);
  // Both calls run while the variables point at the other repository. The variables are removed
  // before any check, so a failing check cannot leave them set for later tests in this process.
  auto top = run_git_trimmed(repo.root(), {"rev-parse", "--show-toplevel"});
  auto guarded = run_git_checked_text(repo.root(), {"rev-parse", "--show-toplevel"});
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  EXPECT_EQ(top.value(), repo.root().string());
  EXPECT_EQ(guarded.value(), repo.root().string());
}

TEST(GuardedGit, NeverPromptsNorOpensAnEditor) {
  GitRepo repo;
  // A staged file is needed to get as far as the message; with nothing staged git would stop
  // earlier with a different text.
  repo.write("a.txt", "a\n");
  repo.git({"add", "a.txt"});
  // Without a message git would start the editor; "true" leaves the
  // template unchanged, so git gives up with its own text.
  auto output = run_git_checked(repo.root(), {"commit"});
  ASSERT_FALSE(output);
  EXPECT_TRUE(output.error().message().starts_with("Git command failed: ")) << output.error().message();
  EXPECT_NE(output.error().message().find("empty commit message"), std::string::npos) << output.error().message();
}

}  // namespace
}  // namespace orvo::workspace
