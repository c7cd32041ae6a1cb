#include "providers/common/pipe_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/unicode.hpp"

namespace orvo::providers {

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

enum class Stop { end, declined, not_utf8, read_failed };

struct Stopped {
  Stop why = Stop::end;
  int error = 0;  // the errno of a read failure
};

// The one line loop behind every reader above.
Stopped read_lines(int fd, const std::function<bool(std::string_view)>& on_line) {
  char buffer[8192];
  std::string line;  // a line that spans reads
  // Nothing when the line is not UTF-8, else whether to go on.
  auto deliver = [&](std::string_view text) -> std::optional<bool> {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!is_valid_utf8(text)) return std::nullopt;
    return on_line(text);
  };
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {Stop::read_failed, errno};
    if (got == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const auto feed = chunk.find('\n');
      if (feed == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      std::optional<bool> more;
      if (line.empty()) {
        // Whole within this read: handed on without a copy.
        more = deliver(chunk.substr(0, feed));
      } else {
        line.append(chunk.substr(0, feed));
        more = deliver(line);
        line.clear();
      }
      chunk.remove_prefix(feed + 1);
      if (!more) return {Stop::not_utf8};
      if (!*more) return {Stop::declined};
    }
  }
  if (line.empty()) return {};
  auto more = deliver(line);
  if (!more) return {Stop::not_utf8};
  return {};
}

void drain(int fd) {
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
  }
}

}  // namespace

void for_each_pipe_line(int fd, const std::function<void(std::string_view)>& on_line) {
  for_each_pipe_line(fd, on_line, nullptr);
}

void for_each_pipe_line(int fd, const std::function<void(std::string_view)>& on_line,
                        const std::function<void(const Error&)>& on_failure) {
  const Stopped stopped = read_lines(fd, [&](std::string_view line) {
    on_line(line);
    return true;
  });
  if (stopped.why == Stop::not_utf8) {
    if (on_failure) on_failure(Error(std::string(kNotUtf8)));
    drain(fd);  // read, not used
  } else if (stopped.why == Stop::read_failed && on_failure) {
    on_failure(Error::from_errno(stopped.error));
  }
}

std::optional<std::string> read_pipe_lines(int fd, const std::function<bool(std::string_view)>& on_line) {
  const Stopped stopped = read_lines(fd, on_line);
  if (stopped.why == Stop::not_utf8) return std::string(kNotUtf8);
  if (stopped.why == Stop::read_failed) return std::string(std::strerror(stopped.error));
  return std::nullopt;
}

}  // namespace orvo::providers
