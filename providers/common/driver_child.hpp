#pragma once

// The start of a launch whose agent speaks over its standard streams: the
// child with its three pipes, and the stop of a launch that fails once the
// child runs.

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "platform/process.hpp"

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

}  // namespace orvo::providers
