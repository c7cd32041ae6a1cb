#include "providers/common/pipe_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/unicode.hpp"

namespace orvo::providers {

void for_each_pipe_line(int fd, const std::function<void(std::string_view)>& on_line) {
  for_each_pipe_line(fd, on_line, nullptr);
}

void for_each_pipe_line(int fd, const std::function<void(std::string_view)>& on_line,
                        const std::function<void(const Error&)>& on_failure) {
  char buffer[8192];
  std::string line;  // a line that spans reads
  bool using_data = true;
  auto deliver = [&](std::string_view text) {
    if (!using_data) return;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (is_valid_utf8(text)) {
      on_line(text);
    } else {
      using_data = false;
      if (on_failure) on_failure(Error("stream did not contain valid UTF-8"));
    }
  };
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && on_failure) {
      // A line cut short by the failure is not handed on.
      if (using_data) on_failure(Error::from_errno(errno));
      return;
    }
    if (got <= 0) break;
    if (!using_data) continue;  // drained, not used
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    while (!chunk.empty() && using_data) {
      const auto feed = chunk.find('\n');
      if (feed == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      if (line.empty()) {
        // Whole within this read: handed on without a copy.
        deliver(chunk.substr(0, feed));
      } else {
        line.append(chunk.substr(0, feed));
        deliver(line);
        line.clear();
      }
      chunk.remove_prefix(feed + 1);
    }
  }
  if (!line.empty()) deliver(line);
}

}  // namespace orvo::providers
