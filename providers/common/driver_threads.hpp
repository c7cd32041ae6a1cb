#pragma once

// The threads of a driver whose agent speaks over its standard streams.

#include <functional>
#include <string>
#include <thread>

#include "base/error.hpp"

namespace orvo::providers {

// The reader and the stderr reader end when the child closes its streams.
// The writer owns the child's input and its bounded stop. The exit waiter
// joins both readers once the child has ended.
struct DriverThreadBodies {
  // Names the threads: "orvo-<program>-reader", "-writer", "-stderr", "-process".
  std::string program;
  std::function<void()> reader;
  std::function<void()> writer;
  std::function<void()> stderr_reader;
  std::function<void(std::thread reader, std::thread stderr_reader)> wait_exit;
  // Runs once the writer has started: from then on the writer, not the
  // launch, stops the child.
  std::function<void()> writer_started;
  // Asks the running writer to stop the child when a later thread cannot start.
  std::function<void()> shutdown;
};

// Starts the reader, the writer, the stderr reader and the exit waiter in
// that order. When one cannot start, the threads already running are left
// to end with the child, and the writer is told to stop it once it runs.
Result<void> start_driver_threads(DriverThreadBodies bodies);

}  // namespace orvo::providers
