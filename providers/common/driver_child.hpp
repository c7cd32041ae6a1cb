#pragma once

// The child of a driver whose agent speaks over its standard streams: its
// start with three pipes, the stop of a launch that fails once it runs, and
// the report of its end.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "platform/process.hpp"
#include "protocol/runtime_event.hpp"

namespace orvo::providers {

// The bounded stop a driver gives a child it lets go of, once the child's
// input is closed.
using DriverChildStop = std::function<void(platform::Process&)>;

// Stops a child whose launch failed once it ran, since nothing else would
// ever end it: its input closed, the driver's bounded stop, then reaped
// and no longer counted among the drivers' live children.
class DriverChildAbandon {
 public:
  DriverChildAbandon(std::shared_ptr<platform::Process> child, DriverChildStop stop);
  DriverChildAbandon(DriverChildAbandon&& other) noexcept;
  DriverChildAbandon& operator=(DriverChildAbandon&&) = delete;
  ~DriverChildAbandon();

  // The launch has handed the child on, to the thread or connection that
  // stops it from now on; the abandon then does nothing.
  void release() { armed_ = false; }

 private:
  std::shared_ptr<platform::Process> child_;
  DriverChildStop stop_;
  bool armed_ = true;
};

// A started child and the daemon's ends of its three pipes. Dropping it
// before `abandon` is released stops the child; `abandon` comes first so
// that the pipes still held here are closed before that stop begins.
struct DriverChild {
  DriverChildAbandon abandon;
  std::shared_ptr<platform::Process> process;
  platform::UniqueFd input;
  platform::UniqueFd output;
  platform::UniqueFd error_output;
};

// Starts `command` with its three standard streams piped and counts it
// among the drivers' live children. A start that fails is the OS error
// under `start_failure`.
Result<platform::Process> spawn_driver_child(platform::ProcessCommand command, std::string_view start_failure);

// spawn_driver_child, then the three pipes taken. A pipe missing is
// "<agent> stdin unavailable" (stdout, stderr), and that failure stops the
// child as every later failure of the launch does until it releases
// `abandon`: with `stop`.
Result<DriverChild> start_driver_child(platform::ProcessCommand command, std::string_view start_failure,
                                       std::string_view agent, DriverChildStop stop);

// What an exit waiter says of a child's end besides ProcessExited.
struct DriverChildExitReport {
  // Whether the child's standard error has already explained a failing exit.
  std::function<bool()> explained;
  // The error for a failing exit nothing explained.
  std::function<std::string(std::uint32_t code)> exit_error;
  // The error for a status that could not be read; without it, nothing.
  std::function<std::string(const Error&)> unread_status = nullptr;
};

// An `explained` that holds once `error`, kept by the stderr reader under
// `mutex`, has a value. Both must outlive the report.
std::function<bool()> stderr_error_kept(std::mutex& mutex, const std::optional<std::string>& error);

// The exit waiter's body. Waits for the child, then for both readers, so
// that everything the child printed goes out before its end; then an error
// for a failing exit that nothing explained, ProcessExited, and the child
// no longer counted among the drivers' live children.
void report_driver_child_exit(std::shared_ptr<platform::Process> child, protocol::RuntimeEventSender events,
                              std::thread reader, std::thread stderr_reader, const DriverChildExitReport& report);

}  // namespace orvo::providers
