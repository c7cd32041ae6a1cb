#include "platform/group_guardian.hpp"

#include <linux/close_range.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace orvo::platform {

namespace {

enum : std::int32_t { kAnnounce = 1, kWithdraw = 2 };

struct Record {
  std::int32_t op;
  std::int32_t pid;
};

// The groups the guardian holds. It lives in the guardian only: the table
// is reserved here, before the fork, so the guardian never allocates. A
// daemon runs a few dozen groups at a time; announcements past the
// capacity are dropped rather than failing a start.
constexpr std::size_t kGuardedCapacity = 16384;
pid_t guarded[kGuardedCapacity];

// The daemon's side, changed only by the serialised callers (and by the
// fork handler in a child, which runs alone).
int daemon_end = -1;
std::atomic<pid_t> guardian{0};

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

  std::size_t count = 0;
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
// guardian alive nor talk to it: it starts a guardian of its own.
void forget_guardian_in_child() {
  if (daemon_end >= 0) ::close(daemon_end);
  daemon_end = -1;
  guardian.store(0);
}

bool start_guardian() {
  static const bool handler_installed = ::pthread_atfork(nullptr, nullptr, forget_guardian_in_child) == 0;
  if (!handler_installed) return false;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return false;
  }
  if (pid == 0) guard(ends[1]);
  ::close(ends[1]);
  daemon_end = ends[0];
  guardian.store(pid);
  return true;
}

bool send_record(std::int32_t op, pid_t pid) {
  if (daemon_end < 0) return false;
  const Record record{op, pid};
  ssize_t sent;
  do {
    sent = ::send(daemon_end, &record, sizeof record, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == sizeof record;
}

// The guardian cannot be reached (someone killed it): make sure it is gone,
// reap it and forget its end.
void drop_guardian() {
  if (daemon_end >= 0) ::close(daemon_end);
  daemon_end = -1;
  if (const pid_t old = guardian.exchange(0); old > 0) {
    ::kill(old, SIGKILL);
    int status = 0;
    while (::waitpid(old, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

void guard_group(pid_t leader, const std::unordered_set<pid_t>& live) {
  if (send_record(kAnnounce, leader)) return;
  const bool replacing = daemon_end >= 0;
  drop_guardian();
  if (!start_guardian()) return;
  if (!replacing) {
    (void)send_record(kAnnounce, leader);
    return;
  }
  for (pid_t pid : live) (void)send_record(kAnnounce, pid);
}

void release_group(pid_t leader) { (void)send_record(kWithdraw, leader); }

pid_t group_guardian_pid() { return guardian.load(); }

}  // namespace orvo::platform
