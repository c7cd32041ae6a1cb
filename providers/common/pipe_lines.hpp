#pragma once

#include <functional>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvo::providers {

// What one read of a child's pipe takes at the most: sized for a fast
// stream, so that a read brings many lines at once.
inline constexpr std::size_t pipe_read_buffer_bytes = 64 * 1024;

// Hands each line of `fd` to `on_line` (line feed removed, a carriage
// return before it dropped) until the end of the stream or a read failure.
// Lines have no length limit. After a line that is not UTF-8 no further
// line is handed on, but the pipe is still read to its end, so the child
// never blocks on a full pipe. A last line without a line feed counts; one
// cut short by a read failure does not.
void for_each_pipe_line(int fd, const std::function<void(std::string_view)>& on_line);

// The same, and `on_failure` hears once why lines stopped before the end
// of the stream: a read failure, or a line that is not UTF-8.
void for_each_pipe_line(int fd, const std::function<void(std::string_view)>& on_line,
                        const std::function<void(const Error&)>& on_failure);

// The same with a bound: a line whose bytes before its line feed are more
// than `max_line_bytes` stops the lines like a line that is not UTF-8, and
// `on_failure` hears the limit, with the code std::errc::message_size.
// Memory stays bounded by it.
//
// `on_read_done`, when given, runs after the lines of each read have been
// handed on, and once more when the lines end, whatever ends them: a
// reader collects what the lines of one read gave and hands it on
// together, so that its consumer wakes once a read rather than once a
// line.
void for_each_pipe_line(int fd, std::size_t max_line_bytes, const std::function<void(std::string_view)>& on_line,
                        const std::function<void(const Error&)>& on_failure,
                        const std::function<void()>& on_read_done = nullptr);

// The same lines, but reading stops at a line that is not UTF-8, at a read
// failure, or once `on_line` answers false. Gives the text of the fault
// that ended it, if one did.
// `on_read_done` as above.
std::optional<std::string> read_pipe_lines(int fd, const std::function<bool(std::string_view)>& on_line,
                                           const std::function<void()>& on_read_done = nullptr);

}  // namespace orvo::providers
