#pragma once

#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace orvo::providers {

// Hands each line of `fd` to `on_line` (line feed removed, a carriage
// return before it dropped) until the end of the stream or a read failure.
// Lines have no length limit. After a line that is not UTF-8 no further
// line is handed on, but the pipe is still read to its end, so the child
// never blocks on a full pipe. A last line without a line feed counts.
void for_each_pipe_line(int fd, const std::function<void(std::string_view)>& on_line);

// The same, and `on_failure` hears once why lines stopped before the end
// of the stream: a read failure, or a line that is not UTF-8.
void for_each_pipe_line(int fd, const std::function<void(std::string_view)>& on_line,
                        const std::function<void(const Error&)>& on_failure);

}  // namespace orvo::providers
