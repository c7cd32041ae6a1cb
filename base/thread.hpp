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

// Asks the scheduler to run the calling thread promptly when it wakes, by
// giving it a short time slice: for a thread that wakes often, works
// briefly and hands work on, such as one that forwards a stream. It gets
// no larger share of the processor. Does nothing where the system offers
// no such request.
void prefer_prompt_wakeups();

// The full name given to the calling thread by spawn_thread, or "main".
const std::string& current_thread_name();

}  // namespace orvo
