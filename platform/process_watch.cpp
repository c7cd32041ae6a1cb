#include "platform/process_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace orvo::platform {

namespace {

bool is_zombie(std::uint32_t pid) {
  // Read without a stream: libstdc++ throws from a failed read(2), and the
  // read fails (ESRCH) when the process is reaped after the open. An
  // unreadable file says nothing; the caller's next kill(pid, 0) tells.
  // The kernel's own file, which read_file refuses as no stored file.
  UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  auto read = read_capped(fd.get(), 64 * 1024, [](std::uint64_t) { return Error("too large"); });
  if (!read) return false;
  const std::string& text = *read;
  // The command name in parentheses may itself hold ")" or spaces; the state
  // follows the last ")".
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  char state = text[close + 2];
  return state == 'Z' || state == 'X';
}

bool valid_pid(std::uint32_t pid) { return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

}  // namespace

bool process_has_ended(std::uint32_t pid) {
  if (!valid_pid(pid)) return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  return is_zombie(pid);
}

bool wait_for_process_end(std::uint32_t pid, std::chrono::milliseconds step,
                          const std::function<bool()>& keep_watching, int wake_fd) {
  if (!keep_watching()) return false;
  if (!valid_pid(pid)) return true;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!pidfd) {
    if (errno == ESRCH || errno == EINVAL) return true;
    // No pidfd support: poll by number.
    while (true) {
      if (process_has_ended(pid)) return true;
      std::this_thread::sleep_for(step);
      if (!keep_watching()) return false;
    }
  }
  // A pidfd becomes readable once the process has exited (zombie or reaped).
  // With a wake-up descriptor nothing needs a time-out: the thread sleeps
  // until either becomes readable.
  const int timeout = wake_fd >= 0 ? -1 : static_cast<int>(step.count());
  while (true) {
    pollfd entries[2] = {{.fd = pidfd.get(), .events = POLLIN, .revents = 0},
                         {.fd = wake_fd, .events = POLLIN, .revents = 0}};
    int ready = ::poll(entries, wake_fd >= 0 ? 2 : 1, timeout);
    if (ready > 0 && entries[0].revents != 0) return true;
    if (ready < 0 && errno != EINTR) {
      if (process_has_ended(pid)) return true;
      std::this_thread::sleep_for(step);
    }
    if (!keep_watching()) return false;
  }
}

}  // namespace orvo::platform
