#include "platform/group_guardian.hpp"

#include <linux/close_range.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.hpp"

namespace orvo::platform {

namespace {

enum : std::int32_t { kAnnounce = 1, kWithdraw = 2 };

struct Record {
  std::int32_t op;
  std::int32_t pid;
};

// The groups a guardian holds, in the guardian only. A new guardian finds
// here the groups that were live when it was forked, so it needs no
// message to hold them and none can be lost on the way. The table is static
// so that the guardian never allocates. A daemon runs a few dozen groups at
// a time; groups past the capacity are left unguarded rather than failing
// a start.
constexpr std::size_t kGuardedCapacity = 16384;
pid_t guarded[kGuardedCapacity];
std::size_t guarded_count = 0;

// The daemon's side of the current guardian.
struct DaemonSide {
  // Guards every field below, and `guarded` and `guarded_count` while a
  // guardian is forked. Taken inside the live-groups lock of process.cpp;
  // no lock is taken inside it. Nothing done under it waits on a guardian.
  std::mutex mutex;
  // Every group announced and not yet withdrawn.
  std::vector<pid_t> held;
  // The daemon's end of the current guardian's socket, -1 while none runs.
  int end = -1;
  pid_t pid = 0;
};

// Never destroyed: watcher threads may use it while static destructors run.
DaemonSide& daemon_side() {
  static auto* side = new DaemonSide;
  return *side;
}

// The current guardian's pid, readable without the lock.
std::atomic<pid_t> current_guardian{0};

// The guardian's body. It was forked from a process with many threads, so
// it uses nothing but system calls until it exits.
[[noreturn]] void guard(int socket) {
  ::setsid();
  // Nothing of the daemon's stays open here: not its output pipe to the
  // application, not its listener, not its children's pipes.
  if (socket > 0) ::syscall(SYS_close_range, 0u, static_cast<unsigned>(socket - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(socket + 1), ~0u, 0u);
  // Holding no folder, and named apart from the daemon it was copied from
  // (last: the name says it has set itself up).
  (void)!::chdir("/");
  (void)::prctl(PR_SET_NAME, kGuardianName);
  struct sigaction defaults{};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::pthread_sigmask(SIG_SETMASK, &none, nullptr);

  std::size_t count = guarded_count;
  while (true) {
    Record record{};
    const ssize_t got = ::recv(socket, &record, sizeof record, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the daemon's end closed: it is gone
    if (got != sizeof record) continue;
    if (record.op == kAnnounce && record.pid > 0 && count < kGuardedCapacity) {
      guarded[count++] = record.pid;
    } else if (record.op == kWithdraw) {
      for (std::size_t i = 0; i < count; ++i) {
        if (guarded[i] != record.pid) continue;
        guarded[i] = guarded[--count];
        break;
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) ::kill(-guarded[i], SIGKILL);
  ::_exit(0);
}

// A child forked by the daemon (tests do this) must neither keep the
// guardian alive, nor talk to it, nor guard its parent's groups: it starts
// a guardian of its own. It runs alone there, so it takes no lock (one
// held by another thread at the fork would never be released), and it
// frees nothing.
void forget_guardian_in_child() {
  auto& side = daemon_side();
  if (side.end >= 0) ::close(side.end);
  side.end = -1;
  side.pid = 0;
  side.held.clear();
  current_guardian.store(0);
}

void start_guardian(DaemonSide& side);

// Waits, on a thread of its own, for the guardian `pid` to end, reaps it
// and, unless it was replaced already, starts its successor. Waiting costs
// nothing while the guardian runs, and only this thread reaps it, by its
// pid, so no other child's status is taken and no kill ever reaches a
// reused pid.
void watch(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  auto& side = daemon_side();
  std::lock_guard lock(side.mutex);
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  // Still running, which the wait above rules out: leave it in place.
  if (reaped == 0) return;
  if (side.pid != pid) return;
  // It is gone, so closing its end signals nobody.
  ::close(side.end);
  side.end = -1;
  side.pid = 0;
  current_guardian.store(0);
  start_guardian(side);
}

// Forks a guardian holding every group in `side.held`, with a thread that
// watches for its end. Called with the lock held and no guardian current.
// On failure none runs; the next change of the groups tries again.
void start_guardian(DaemonSide& side) {
  static const bool handler_installed = ::pthread_atfork(nullptr, nullptr, forget_guardian_in_child) == 0;
  if (!handler_installed) return;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
  guarded_count = std::min(side.held.size(), kGuardedCapacity);
  std::copy_n(side.held.begin(), guarded_count, guarded);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  if (pid == 0) guard(ends[1]);
  ::close(ends[1]);
  auto watching = spawn_thread("orvo-guardian-watcher", [pid] { watch(pid); });
  if (!watching) {
    // Unwatched, its end would go unnoticed and it would stay a zombie. It
    // is killed before its end closes, so it signals no group, and it has
    // only just been forked, so the wait is short.
    ::kill(pid, SIGKILL);
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  side.end = ends[0];
  side.pid = pid;
  current_guardian.store(pid);
}

// Hands the guardian one record without waiting. A guardian that cannot
// take it (stopped by a signal, a debugger or a frozen cgroup, its socket
// full) or that is gone before its watcher saw it is replaced by one that
// holds `side.held` from its start.
void tell(DaemonSide& side, std::int32_t op, pid_t pid) {
  if (side.end >= 0) {
    const Record record{op, pid};
    ssize_t sent;
    do {
      sent = ::send(side.end, &record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent == sizeof record) return;
    // Killed before its end closes: a guardian that saw the close would
    // kill every group it holds, once it runs again. A kill is final even
    // for a stopped process; the guardian's watcher reaps it.
    ::kill(side.pid, SIGKILL);
    ::close(side.end);
    side.end = -1;
    side.pid = 0;
    current_guardian.store(0);
  }
  if (!side.held.empty()) start_guardian(side);
}

}  // namespace

void guard_group(pid_t leader) {
  auto& side = daemon_side();
  std::lock_guard lock(side.mutex);
  side.held.push_back(leader);
  tell(side, kAnnounce, leader);
}

void release_group(pid_t leader) {
  auto& side = daemon_side();
  std::lock_guard lock(side.mutex);
  auto at = std::find(side.held.begin(), side.held.end(), leader);
  if (at == side.held.end()) return;
  *at = side.held.back();
  side.held.pop_back();
  tell(side, kWithdraw, leader);
}

pid_t group_guardian_pid() { return current_guardian.load(); }

}  // namespace orvo::platform
