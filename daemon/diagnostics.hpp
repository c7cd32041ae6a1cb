#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace orvo::daemon {

// The most bytes of standard-error lines kept while the reader of the
// daemon's standard error does not keep up; lines beyond it are counted.
inline constexpr std::size_t kDiagnosticBufferBytes = 1'048'576;

// Queues `line` (with its line feed) for standard error and returns at once:
// one thread "orvo-daemon-stderr" writes them, so a parent that does not
// read the pipe never stalls a connection. Lines that do not fit are
// dropped and their number written once the pipe takes data again.
void write_diagnostic_line(std::string_view line);

// Waits up to `limit` for the queued lines to be written, before the
// process exits.
void flush_diagnostics(std::chrono::milliseconds limit);

}  // namespace orvo::daemon
