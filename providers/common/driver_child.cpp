/*
 * Starts an agent's child process with piped streams, hands those streams to the driver, and sees
 * the child through to its end. spawn_driver_child notes each successful start; the matching end
 * is noted either by the DriverChildAbandon destructor, when a start is given up, or by
 * report_driver_child_exit. A guard must therefore no longer be armed once the exit report takes
 * over its child.
 */
#include "providers/common/driver_child.hpp"

#include <string>
#include <utility>

#include "providers/common/driver_teardown.hpp"

namespace orvo::providers {

DriverChildAbandon::DriverChildAbandon(std::shared_ptr<platform::Process> child, DriverChildStop stop)
    : child_(std::move(child)), stop_(std::move(stop)) {}

// The source is left disarmed and without a child, so only the new guard stops it.
DriverChildAbandon::DriverChildAbandon(DriverChildAbandon&& other) noexcept
    : child_(std::move(other.child_)), stop_(std::move(other.stop_)), armed_(std::exchange(other.armed_, false)) {}

DriverChildAbandon::~DriverChildAbandon() {
  // Blocks until the child has ended: the end is noted only after wait returns.
  if (!armed_ || !child_) return;
  (void)child_->take_stdin();
  stop_(*child_);
  (void)child_->wait();
  note_driver_child_ended();
}

Result<platform::Process> spawn_driver_child(platform::ProcessCommand command, std::string_view start_failure) {
  command.stdin_mode = command.stdout_mode = command.stderr_mode = platform::Stdio::pipe;
  auto spawned = platform::spawn(command);
  if (!spawned) return fail(std::move(spawned.error()).context(std::string(start_failure)));
  // Reached only after a successful spawn, so a failed one needs no matching end note.
  note_driver_child_started();
  return std::move(*spawned);
}

Result<DriverChild> start_driver_child(platform::ProcessCommand command, std::string_view start_failure,
                                       std::string_view agent, DriverChildStop stop) {
  auto child = std::make_shared<platform::Process>(ORVO_TRY(spawn_driver_child(std::move(command), start_failure)));
  // Must exist before the streams are taken: the early returns below then stop and reap the
  // running child.
  DriverChildAbandon abandon(child, std::move(stop));
  const std::string name(agent);
  auto input = child->take_stdin();
  if (!input) return fail(name + " stdin unavailable");
  auto output = child->take_stdout();
  if (!output) return fail(name + " stdout unavailable");
  auto error_output = child->take_stderr();
  if (!error_output) return fail(name + " stderr unavailable");
  return DriverChild{std::move(abandon), std::move(child), std::move(input), std::move(output),
                     std::move(error_output)};
}

std::function<bool()> stderr_error_kept(std::mutex& mutex, const std::optional<std::string>& error) {
  // Holds references, so the mutex and the error must outlive the returned function.
  return [&mutex, &error] {
    std::lock_guard lock(mutex);
    return error.has_value();
  };
}

void report_driver_child_exit(std::shared_ptr<platform::Process> child, protocol::RuntimeEventSender events,
                              std::thread reader, std::thread stderr_reader, const DriverChildExitReport& report) {
  namespace rt = protocol::runtime_event;
  auto status = child->wait();
  // Both readers finish before explained() is asked and ProcessExited is sent, so nothing they
  // still had to handle comes after that event.
  if (reader.joinable()) reader.join();
  if (stderr_reader.joinable()) stderr_reader.join();
  if (!status) {
    if (report.unread_status) (void)events.send(rt::Error{report.unread_status(status.error())});
  } else if (status->code() != 0 && !report.explained()) {
    (void)events.send(rt::Error{report.exit_error(status->code())});
  }
  (void)events.send(rt::ProcessExited{});
  note_driver_child_ended();
}

}  // namespace orvo::providers
