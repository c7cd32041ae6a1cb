#include "providers/common/driver_threads.hpp"

#include <memory>
#include <utility>

#include "base/thread.hpp"
#include "providers/common/driver_teardown.hpp"

namespace orvo::providers {

Result<void> start_driver_threads(DriverThreadBodies bodies) {
  const std::string prefix = "orvo-" + bodies.program + "-";
  auto reader = spawn_joinable_thread(prefix + "reader", std::move(bodies.reader));
  if (!reader) return fail(std::move(reader.error()));

  auto writer = spawn_thread(prefix + "writer", std::move(bodies.writer));
  if (!writer) {
    // The reader ends once the child does.
    reader->detach();
    return fail(std::move(writer.error()));
  }
  bodies.writer_started();

  auto stderr_thread = spawn_joinable_thread(prefix + "stderr", std::move(bodies.stderr_reader));
  if (!stderr_thread) {
    // The writer stops the child; the exit waiter that would report its end never starts.
    bodies.shutdown();
    reader->detach();
    note_driver_child_ended();
    return fail(std::move(stderr_thread.error()));
  }
  auto threads = std::make_shared<std::pair<std::thread, std::thread>>(std::move(*reader), std::move(*stderr_thread));
  auto process = spawn_thread(prefix + "process", [threads, wait_exit = std::move(bodies.wait_exit)]() mutable {
    wait_exit(std::move(threads->first), std::move(threads->second));
  });
  if (!process) {
    // The writer still stops the child; nothing watches it end.
    bodies.shutdown();
    threads->first.detach();
    threads->second.detach();
    note_driver_child_ended();
    return fail(std::move(process.error()));
  }
  return {};
}

}  // namespace orvo::providers
