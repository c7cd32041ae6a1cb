#include "providers/common/pipe_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/unicode.hpp"

namespace orvo::providers {

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace

std::optional<std::string> read_pipe_lines(int fd, const std::function<bool(std::string_view)>& on_line) {
  char buffer[8192];
  std::string line;
  // Nothing when the line is not UTF-8, else whether to go on.
  auto finish = [&]() -> std::optional<bool> {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return std::nullopt;
    const bool more = on_line(line);
    line.clear();
    return more;
  };
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::string(std::strerror(errno));
    if (got == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const auto feed = chunk.find('\n');
      if (feed == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, feed));
      chunk.remove_prefix(feed + 1);
      auto more = finish();
      if (!more) return std::string(kNotUtf8);
      if (!*more) return std::nullopt;
    }
  }
  if (line.empty()) return std::nullopt;
  if (!finish()) return std::string(kNotUtf8);
  return std::nullopt;
}

void for_each_pipe_line(int fd, const std::function<void(std::string_view)>& on_line) {
  const auto fault = read_pipe_lines(fd, [&](std::string_view line) {
    on_line(line);
    return true;
  });
  if (!fault || *fault != kNotUtf8) return;
  // Drained, not used.
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
  }
}

}  // namespace orvo::providers
