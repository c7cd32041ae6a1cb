#pragma once

#include <functional>
#include <string>
#include <thread>

#include "base/error.hpp"

namespace orvo {

// Starts a detached thread named `name`. The system keeps only 15 bytes of
// a thread name, so the full name stays readable via current_thread_name().
// The body runs inside a catch-all: an exception never escapes it (it is
// reported on standard error instead of terminating the process).
Result<void> spawn_thread(std::string name, std::function<void()> body);

// The same, but the caller keeps the thread to join it.
Result<std::thread> spawn_joinable_thread(std::string name, std::function<void()> body);

// The full name given to the calling thread by spawn_thread, or "main".
const std::string& current_thread_name();

}  // namespace orvo
