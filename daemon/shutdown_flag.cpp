#include "daemon/shutdown_flag.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace orvo::daemon {

ShutdownFlag::State::State() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ShutdownFlag::State::~State() {
  if (fd >= 0) ::close(fd);
}

ShutdownFlag::ShutdownFlag() : state_(std::make_shared<State>()) {}

void ShutdownFlag::set() const {
  state_->set.store(true);
  if (state_->fd < 0) return;
  const std::uint64_t one = 1;
  // Never read, so the count cannot overflow in practice; a full count
  // (EAGAIN) leaves it readable all the same.
  while (::write(state_->fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

namespace {

// Lives for the rest of the process: the handler may run at any time.
const ShutdownFlag* signal_flag = nullptr;

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  if (signal_flag != nullptr) signal_flag->set();
  errno = saved;
}

}  // namespace

void set_shutdown_on_signals(const ShutdownFlag& flag) {
  signal_flag = new ShutdownFlag(flag);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace orvo::daemon
