#include "platform/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/group_guardian.hpp"
#include "platform/signals.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

// Reads until end of file, which comes once the last write end is closed, so a grandchild that
// still holds the stream keeps this waiting. A read error other than EINTR ends it too, with the
// text so far.
std::string read_all(int fd) {
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

void write_script(const fs::path& path, const std::string& body) {
  // The unnamed stream closes the file at the end of this statement. Linux refuses to execute a
  // file that is still open for writing, so it must be closed before the script is started.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

struct Run {
  ExitStatus status;
  std::string out;
};

// Starts `command` with its output on a pipe and waits for it.
Run run(ProcessCommand command) {
  command.stdout_mode = Stdio::pipe;
  auto process = spawn(command);
  EXPECT_TRUE(process) << (process ? "" : process.error().diagnostic());
  if (!process) return {};
  auto out = process->take_stdout();
  // Drain the pipe before waiting. A child that writes more than the pipe holds blocks until
  // someone reads, so waiting first could hang both sides.
  std::string text = read_all(out.get());
  auto status = process->wait();
  EXPECT_TRUE(status);
  return {*status, text};
}

ProcessCommand shell(std::string script) {
  ProcessCommand command("/bin/sh");
  command.args = {"-c", std::move(script)};
  return command;
}

// The fields after the command name in /proc/PID/stat: state, ppid, pgrp,
// session, tty_nr, ...
std::vector<std::string> stat_fields(const std::string& stat) {
  // The command name stands in parentheses and may itself hold spaces or ')', so the split starts
  // after the last one. "7 (a) b) S 1 7" gives "S", "1", "7", which puts the state at index 0 and
  // the group at index 2.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// The pids whose process group is `group` and that have not ended.
std::vector<pid_t> living_members(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    // A process can end between the listing and this read; it is then skipped.
    if (!std::getline(file, stat)) continue;
    auto fields = stat_fields(stat);
    if (fields.size() < 3 || std::stoi(fields[2]) != group) continue;
    // A zombie keeps its /proc entry and its group until it is reaped, so it has to be left out by
    // its state.
    if (fields[0] != "Z" && fields[0] != "X") members.push_back(std::stoi(name));
  }
  return members;
}

// Polls every 5 ms for up to 20 seconds, then asks one last time, so that a change during the
// final sleep still counts. The condition may run many times and has to bear that.
template <class F>
bool eventually(F&& condition) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

TEST(ProcessCommand, KeepsOverridesSortedWithExactNames) {
  ProcessCommand command("x");
  command.set_env("PATH", "/a");
  command.set_env("Path", "/b");
  command.remove_env("HOME");
  command.set_env("PATH", "/c");
  // Names differ by case and sort by bytes, so "PATH" comes before "Path". Setting PATH again
  // replaced its value instead of adding an entry, and a removal is kept as a name without a
  // value.
  std::vector<EnvOverride> expected = {
      {"HOME", std::nullopt}, {"PATH", "/c"}, {"Path", "/b"}};
  EXPECT_EQ(command.env(), expected);
  ASSERT_NE(command.find_env("Path"), nullptr);
  EXPECT_EQ(command.find_env("Path")->value, "/b");
  EXPECT_EQ(command.find_env("path"), nullptr);
}

TEST(Process, ArgumentsReachAScriptIntact) {
  TempDir dir;
  // An argument cannot contain NUL, so ending each one with NUL keeps empty arguments and line
  // feeds apart without doubt. The 100 KiB argument stays below the 128 KiB that Linux usually
  // allows for a single one, yet is more than a pipe holds by default.
  write_script(dir.path() / "args", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done\n");
  const std::vector<std::string> args = {"", " a b ", "a\"b", "$HOME", "a;b", "-x", "line\nfeed", "'q'",
                                         std::string(100 * 1024, 'z')};
  ProcessCommand command(dir.path() / "args");
  command.args = args;
  auto result = run(command);
  EXPECT_EQ(result.status.code(), 0u);
  std::vector<std::string> received;
  std::string_view out = result.out;
  while (!out.empty()) {
    auto nul = out.find('\0');
    received.emplace_back(out.substr(0, nul));
    out.remove_prefix(nul + 1);
  }
  EXPECT_EQ(received, args);
}

TEST(Process, ArgumentZeroIsTheProgramAsGiven) {
  ProcessCommand command("sh");
  command.args = {"-c", "cat /proc/$$/cmdline"};
  command.set_env("PATH", "/usr/bin:/bin");
  auto result = run(command);
  // The length is given because the text holds NULs, at which a plain literal would be cut: 3
  // bytes for "sh", 3 for "-c" and 21 for the script, each with its NUL, make 27.
  EXPECT_EQ(result.out, std::string("sh\0-c\0cat /proc/$$/cmdline\0", 27));
}

TEST(Process, FindsABareNameInTheChildsPathOnly) {
  TempDir dir;
  write_script(dir.path() / "orvo-probe-tool", "echo found\n");

  ProcessCommand command("orvo-probe-tool");
  // The missing first folder must not end the search.
  command.set_env("PATH", "/nonexistent:" + dir.path().string());
  EXPECT_EQ(run(command).out, "found\n");

  // The daemon's own PATH does not hold the folder, and a removed PATH
  // searches nothing.
  auto inherited = spawn(ProcessCommand("orvo-probe-tool"));
  ASSERT_FALSE(inherited);
  // A program that cannot be found is reported by spawn itself with the errno, not later as an
  // exit code of the child.
  EXPECT_EQ(inherited.error().os_code(), ENOENT);
  ProcessCommand removed("orvo-probe-tool");
  removed.remove_env("PATH");
  EXPECT_FALSE(spawn(removed));
}

TEST(Process, AMissingWorkingFolderFailsTheStart) {
  TempDir dir;
  ProcessCommand command("/bin/true");
  // /bin/true exists, so the ENOENT below can only come from the folder.
  command.working_dir = dir.path() / "missing";
  auto process = spawn(command);
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error().message(), "No such file or directory (os error 2)");

  auto in_folder = shell("pwd");
  in_folder.working_dir = dir.path();
  EXPECT_EQ(run(in_folder).out, dir.path().string() + "\n");
}

TEST(Process, EnvironmentIsTheDaemonsChangedByTheOverrides) {
  ::setenv("ORVO_TEST_KEPT", "kept", 1);
  ::setenv("ORVO_TEST_REMOVED", "removed", 1);
  // ${NAME-unset} without a colon gives "unset" only for a variable that does not exist, so a
  // variable left behind with an empty value would show up as a difference.
  auto command = shell("echo \"$ORVO_TEST_KEPT|${ORVO_TEST_REMOVED-unset}|$ORVO_TEST_ADDED\"");
  command.remove_env("ORVO_TEST_REMOVED");
  command.set_env("ORVO_TEST_ADDED", "a=b");
  EXPECT_EQ(run(command).out, "kept|unset|a=b\n");
  ::unsetenv("ORVO_TEST_KEPT");
  ::unsetenv("ORVO_TEST_REMOVED");
}

TEST(Process, StdinIsAtEndAndThereIsNoControllingTerminal) {
  // The first cat returns at once only if stdin is at its end. Opening /dev/tty fails without a
  // controlling terminal, and as true is not a special builtin, the failed redirection makes the
  // shell go on to the echo instead of exiting.
  auto command = shell("cat; echo end; cat /proc/$$/stat; true </dev/tty || echo no-tty");
  command.stdin_mode = Stdio::null;
  command.stderr_mode = Stdio::null;
  command.stdout_mode = Stdio::pipe;
  auto process = spawn(command);
  ASSERT_TRUE(process);
  auto out = process->take_stdout();
  std::istringstream lines(read_all(out.get()));
  ASSERT_TRUE(process->wait());
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "end");
  std::getline(lines, line);
  auto fields = stat_fields(line);
  ASSERT_GE(fields.size(), 5u);
  // A process whose group and session both carry its own pid leads both, which is what lets the
  // whole group be signalled through that pid.
  const std::string pid = std::to_string(process->pid());
  EXPECT_EQ(fields[2], pid) << "own process group";
  EXPECT_EQ(fields[3], pid) << "own session";
  EXPECT_EQ(fields[4], "0") << "no controlling terminal";
  std::getline(lines, line);
  EXPECT_EQ(line, "no-tty");
}

// Opens a descriptor without O_CLOEXEC and a listening socket, as a library
// might, and checks that no child sees them.
class StrayDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_ = ::open("/dev/null", O_RDONLY);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 1), 0);
    ASSERT_GE(plain_, 0);
  }
  void TearDown() override {
    ::close(plain_);
    ::close(listener_);
  }

  // The lister holds the folder it lists open, on the lowest free
  // descriptor: 3 when nothing else reached it.
  static constexpr std::string_view kOnlyStreams = "0\n1\n2\n3\n";
  // Stdin and stderr are pipes as well, so that a parent's pipe end reaching the child would show
  // up as an extra number in the list.
  static std::string child_descriptors() {
    ProcessCommand command(ORVO_FD_LISTER);
    command.stdin_mode = Stdio::pipe;
    command.stderr_mode = Stdio::pipe;
    return run(command).out;
  }

  int plain_ = -1;
  int listener_ = -1;
};

TEST_F(StrayDescriptors, OnlyTheThreeStreamsReachTheChild) { EXPECT_EQ(child_descriptors(), kOnlyStreams); }

TEST_F(StrayDescriptors, OnlyTheThreeStreamsReachChildrenStartedAtOnce) {
  constexpr int kThreads = 32;
  constexpr int kChildrenEach = 200;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // With 6400 starts spread over 32 threads, one thread often forks while another has its pipes
    // half set up. A descriptor that leaks only in that moment would be missed by the single start
    // above.
    threads.emplace_back([&] {
      for (int i = 0; i < kChildrenEach; ++i) {
        if (child_descriptors() != kOnlyStreams) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Process, ChildGetsDefaultSigpipeAndDaemonGetsEpipe) {
  // An ignored signal stays ignored across exec. Unless the start restores the default, the child
  // would inherit this setting and see a write error instead of dying from SIGPIPE.
  ignore_sigpipe();
  ProcessCommand writer("/usr/bin/yes");
  writer.stdout_mode = Stdio::pipe;
  auto process = spawn(writer);
  ASSERT_TRUE(process);
  // Closing the read end makes a later write of the child raise SIGPIPE. SIGPIPE is 13, so the
  // code below is 128 + 13 = 141.
  process->take_stdout().reset();
  auto status = process->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 141u);
  EXPECT_EQ(status->signal(), SIGPIPE);

  ProcessCommand reader("/bin/true");
  reader.stdin_mode = Stdio::pipe;
  auto dead = spawn(reader);
  ASSERT_TRUE(dead);
  // Wait before writing: while the child lives it holds the read end, and the byte would go into
  // the pipe's buffer without an error.
  ASSERT_TRUE(dead->wait());
  auto in = dead->take_stdin();
  EXPECT_EQ(::write(in.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(Process, KillGroupEndsTheWholeGroupAndReapsTheLeader) {
  auto command = shell("sleep 300 & sleep 300");
  command.stdout_mode = Stdio::null;
  auto process = spawn(command);
  ASSERT_TRUE(process);
  const pid_t group = process->pid();
  // Kill only once the shell and both sleepers run, or the test could pass without any grandchild
  // to end.
  ASSERT_TRUE(eventually([&] { return living_members(group).size() == 3; }));
  EXPECT_FALSE(*process->try_wait());

  ASSERT_TRUE(process->kill_group());
  auto status = process->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 137u);
  // wait collects the leader alone. The sleepers are not children of this process, so their end is
  // polled for.
  EXPECT_TRUE(eventually([&] { return living_members(group).empty(); }));
  // Reaped: the pid no longer exists as our zombie.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(group)));
  // Signalling after the reap does nothing.
  EXPECT_TRUE(process->kill_group());
  // Once reaped, the number may be given to an unrelated process, which a signal sent now could
  // hit.
  EXPECT_TRUE(process->terminate_group());
}

TEST(Process, TerminateGroupSendsSigterm) {
  ProcessCommand sleeper("/bin/sleep");
  sleeper.args = {"300"};
  auto running = spawn(sleeper);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running->wait_for(1ms));
  ASSERT_TRUE(running->terminate_group());
  auto status = running->wait_for(60s);
  // Two layers: the outer one tells whether waiting worked, the inner one whether the child ended
  // in time. An empty inner value, as after the 1 ms wait above, means it is still running.
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code(), 128u + SIGTERM);
}

TEST(Process, DestroyingAnUnreapedChildKillsAndReapsIt) {
  ProcessCommand sleeper("/bin/sleep");
  sleeper.args = {"300"};
  pid_t pid = 0;
  {
    auto process = spawn(sleeper);
    ASSERT_TRUE(process);
    pid = process->pid();
  }
  // The reaper thread collects it: no zombie stays behind.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

// A Linux parent-death signal fires when the thread that forked ends, not the whole process. A
// start relying on one would lose the child as soon as the starter thread is joined.
TEST(Process, AChildOutlivesTheThreadThatStartedIt) {
  std::optional<Process> process;
  std::thread starter([&] {
    ProcessCommand sleeper("/bin/sleep");
    sleeper.args = {"300"};
    auto started = spawn(sleeper);
    if (started) process.emplace(std::move(*started));
  });
  starter.join();
  ASSERT_TRUE(process);
  auto status = process->try_wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status);
  // Signal 0 delivers nothing and only tests that the pid exists. It succeeds for a zombie too, so
  // try_wait has to rule that out first.
  EXPECT_EQ(::kill(process->pid(), 0), 0);
  ASSERT_TRUE(process->kill_group());
  EXPECT_EQ(process->wait()->code(), 137u);
}

TEST(Process, TheExitPathKillsTheGroupsLeftAlive) {
  // In a child of the test, because the exit path also marks the process
  // as leaving, after which every start is killed.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    ::close(report[0]);
    std::vector<Process> left;
    for (int i = 0; i < 3; ++i) {
      ProcessCommand sleeper("/bin/sleep");
      sleeper.args = {"300"};
      auto process = spawn(sleeper);
      if (!process) ::_exit(1);
      pid_t pid = process->pid();
      if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
      // Keeps the Process alive. Its destructor kills the child, so letting it go here would leave
      // nothing for the exit path to do.
      left.push_back(std::move(*process));
    }
    kill_live_process_groups();
    ::_exit(0);
  }
  ::close(report[1]);
  std::vector<pid_t> pids(3);
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the pids are gathered by byte count. If the
  // child exits early the loop stops at end of file, and the check of the count below fails.
  while (got < sizeof(pid_t) * 3) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(pids.data()) + got, sizeof(pid_t) * 3 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, sizeof(pid_t) * 3);
  for (pid_t pid : pids) {
    EXPECT_TRUE(eventually([&] { return living_members(pid).empty(); })) << pid;
  }
}

// Runs `body` in a forked stand-in of the daemon that reports pids on a
// pipe and is then SIGKILLed, as a user or the OOM killer might end it.
// Gives the reported pids once the stand-in is reaped.
template <class Body>
std::vector<pid_t> pids_left_by_a_killed_daemon(Body&& body) {
  int report[2];
  if (::pipe(report) != 0) return {};
  const pid_t daemon = ::fork();
  if (daemon < 0) return {};
  if (daemon == 0) {
    ::close(report[0]);
    // Declared outside the body so that the processes are still held when SIGKILL arrives. No
    // destructor runs then, which leaves the groups for the guardian to end.
    std::vector<Process> kept;
    auto tell = [&](pid_t pid) {
      if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
    };
    body(kept, tell);
    ::close(report[1]);
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  ::close(report[1]);
  std::vector<pid_t> pids;
  // The loop ends at end of file, so it would hang if a started child had inherited the write end.
  // The pipe is opened without O_CLOEXEC, so this rests on the start keeping stray descriptors
  // from children.
  pid_t pid = 0;
  while (::read(report[0], &pid, sizeof pid) == sizeof pid) pids.push_back(pid);
  ::close(report[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  return pids;
}

// A group of three: the leader shell and two sleepers it started.
Process start_group() {
  auto command = shell("sleep 300 & sleep 300");
  command.stdout_mode = Stdio::null;
  auto process = spawn(command);
  if (!process) ::_exit(1);
  const pid_t group = process->pid();
  // Wait for the grandchildren: the point is that they die too.
  for (int i = 0; i < 4000 && living_members(group).size() < 3; ++i) std::this_thread::sleep_for(5ms);
  return std::move(*process);
}

// A zombie counts as gone: the guardian has ended, and when it is reaped is up to whichever
// process inherited it.
bool gone(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return true;
  auto fields = stat_fields(stat);
  return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

// Reports three pids in a fixed order: the first group, the second group, then the guardian in
// charge at the end. In the second case the first group was started under a guardian that is dead
// by then, so its end shows that the replacement learned of it.
TEST(GroupGuardian, KillsEveryGroupOfADaemonThatWasSigkilled) {
  struct Case {
    const char* name;
    bool kill_guardian_between;
  };
  for (const Case& c : {Case{"one guardian throughout", false}, Case{"its guardian killed and replaced", true}}) {
    SCOPED_TRACE(c.name);
    auto pids = pids_left_by_a_killed_daemon([&](std::vector<Process>& kept, auto tell) {
      kept.push_back(start_group());
      tell(kept.back().pid());
      const pid_t first_guardian = group_guardian_pid();
      if (c.kill_guardian_between) {
        ::kill(first_guardian, SIGKILL);
        // Waits until the guardian has ended but, through WNOWAIT, leaves it to be reaped by its
        // owner. The result is ignored because the owner may have been quicker, which makes the
        // call fail.
        siginfo_t info{};
        (void)::waitid(P_PID, static_cast<id_t>(first_guardian), &info, WEXITED | WNOWAIT);
      }
      // A child reaped before the end is withdrawn and never signalled.
      auto quick = run(shell("exit 0"));
      if (!quick.status.success()) ::_exit(1);
      kept.push_back(start_group());
      tell(kept.back().pid());
      tell(group_guardian_pid());
    });
    ASSERT_EQ(pids.size(), 3u);
    const pid_t guardian = pids[2];
    EXPECT_NE(guardian, 0);
    for (pid_t group : {pids[0], pids[1]}) {
      EXPECT_TRUE(eventually([&] { return living_members(group).empty(); })) << group;
    }
    EXPECT_TRUE(eventually([&] { return gone(guardian); }));
  }
}

// True once `pid`, a child of this process, has been reaped by whoever
// reaps it here.
bool reaped(pid_t pid) {
  siginfo_t info{};
  // waitid returns 0 while the child runs, because of WNOHANG, and also while it is an unreaped
  // zombie. ECHILD alone means it was reaped, and WNOWAIT keeps this check from doing the reaping
  // itself.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// The pipe carries plain pid_t values, so flags and counts travel as pids too. The order is the
// group, the first guardian, 1 if that one was reaped, its successor, and the number of living
// group members, where 3 means the change of guardians harmed nobody.
TEST(GroupGuardian, AStoppedOrDeadGuardianIsReplacedByOneHoldingEveryGroup) {
  struct Case {
    const char* name;
    int signal;
  };
  // Stopped, it takes records until its socket is full (a few hundred), and
  // then must not hold up a start. Killed, its successor must hold the
  // groups without waiting for a start.
  for (const Case& c : {Case{"stopped", SIGSTOP}, Case{"killed", SIGKILL}}) {
    SCOPED_TRACE(c.name);
    auto pids = pids_left_by_a_killed_daemon([&](std::vector<Process>& kept, auto tell) {
      // A start that blocked would hang here; the alarm ends the stand-in
      // the wrong way instead.
      ::alarm(120);
      kept.push_back(start_group());
      tell(kept.back().pid());
      const pid_t first = group_guardian_pid();
      tell(first);
      ::kill(first, c.signal);
      if (c.signal == SIGSTOP) {
        // Each start and end of a short child gives the guardian more to take in, so a stopped one
        // falls behind until it is replaced. The limit of 4000 lets the loop end even if that does
        // not happen.
        for (int i = 0; i < 4000 && group_guardian_pid() == first; ++i) {
          if (!run(ProcessCommand("/bin/true")).status.success()) ::_exit(1);
        }
      } else {
        // No child is started here, so the successor has to appear by itself. A pid of 0 in
        // between is not taken for one.
        eventually([&] { return group_guardian_pid() != first && group_guardian_pid() != 0; });
      }
      // The old one was reaped: no zombie stays.
      tell(eventually([&] { return reaped(first); }) ? 1 : 0);
      // Replaced by a guardian that holds the group, which the old one did
      // not kill as it went.
      tell(group_guardian_pid());
      tell(static_cast<pid_t>(living_members(kept.back().pid()).size()));
    });
    ASSERT_EQ(pids.size(), 5u);
    const pid_t group = pids[0], first = pids[1], second = pids[3];
    EXPECT_EQ(pids[2], 1) << "the old guardian was not reaped";
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(pids[4], 3) << "the group did not outlive the old guardian whole";
    EXPECT_TRUE(eventually([&] { return living_members(group).empty(); })) << group;
    EXPECT_TRUE(eventually([&] { return gone(second); }));
  }
}

TEST(GroupGuardian, HoldsNoFolderAndNoDescriptorOfTheDaemonButItsOwnSocket) {
  ProcessCommand sleeper("/bin/sleep");
  sleeper.args = {"300"};
  auto process = spawn(sleeper);
  ASSERT_TRUE(process);
  const pid_t guardian = group_guardian_pid();
  ASSERT_GT(guardian, 0);
  const fs::path proc = "/proc/" + std::to_string(guardian);
  auto name = [&] {
    std::ifstream comm(proc / "comm");
    std::string text;
    std::getline(comm, text);
    return text;
  };
  // Named once it has set itself up.
  ASSERT_TRUE(eventually([&] { return name() == kGuardianName; }));
  std::vector<std::string> open;
  for (const auto& entry : fs::directory_iterator(proc / "fd")) open.push_back(fs::read_symlink(entry.path()).string());
  // The guardian is to outlive the daemon. A descriptor it kept could hold a pipe or port open
  // after the daemon is gone, and a working folder other than / could keep a file system from
  // being unmounted.
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open[0].starts_with("socket:")) << open[0];
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), fs::path("/"));
  ASSERT_TRUE(process->kill_group());
}

TEST(ExitStatus, CodesAndTexts) {
  auto code_of = [](const char* script) {
    auto status = run(shell(script)).status;
    return status.code();
  };
  EXPECT_EQ(exit_status_text(code_of("exit 0")), "exit code: 0");
  EXPECT_EQ(exit_status_text(code_of("exit 1")), "exit code: 1");
  EXPECT_EQ(exit_status_text(code_of("kill -KILL $$")), "exit code: 137");
  // The last two values lie on either side of the top bit: 0x7fffffff is written in decimal, while
  // 0xc0000005 is written in hex.
  EXPECT_EQ(exit_status_text(0xc0000005u), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(0x7fffffffu), "exit code: 2147483647");
}

}  // namespace
}  // namespace orvo::platform
