#pragma once

// Newline-delimited JSON to and from agent children: one value per line.

#include <cstddef>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "json/value.hpp"
#include "platform/unique_fd.hpp"

namespace orvo::providers {

// Lines longer than this are skipped by the bounded reader.
inline constexpr std::size_t max_json_line_bytes = 4 * 1024 * 1024;
// What one read takes at the most: a fast stream brings many lines a read.
inline constexpr std::size_t json_line_read_buffer_bytes = 64 * 1024;

// Writes `value` in compact form and a line feed. Interrupted and partial
// writes are continued; the first failure is returned (a child that has
// exited gives "Broken pipe (os error 32)", SIGPIPE being ignored).
Result<void> write_json_line(int fd, const json::Value& value);

// Reader-thread bodies: turn a child's output into values on `sender`
// until the stream ends, a read fails or a line is not UTF-8. The values of
// one read are sent together, before the next read. Lines that
// do not parse as one JSON value are skipped. Both close `fd` and drop
// `sender` before returning, so the receiver sees the end.
//
// Bounded: lines over max_json_line_bytes are skipped without being held
// (at most that much plus one read buffer is stored), and reading stops
// once the receiver is gone.
void read_json_lines(platform::UniqueFd fd, Sender<json::Value> sender);
// Bounded, and it also ends once `stop_fd` turns readable while the pipe
// has nothing left to read: a grandchild that inherited the pipe cannot
// keep the reader waiting after its caller is done with the child.
void read_json_lines_until_stopped(platform::UniqueFd fd, int stop_fd, Sender<json::Value> sender);
// Draining: no line bound, and reading goes on (values dropped) after the
// receiver is gone, so that the child never blocks on a full pipe.
void read_json_lines_draining(platform::UniqueFd fd, Sender<json::Value> sender);

// Tests only: the bounded reader, reporting the most bytes it held for
// one line at any time.
void read_json_lines_measured(platform::UniqueFd fd, Sender<json::Value> sender, std::size_t& peak_line_bytes);

}  // namespace orvo::providers
