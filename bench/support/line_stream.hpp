#pragma once

// What the stream-reader benchmarks share: a writer thread that feeds a
// pipe, as an agent child does, and the in-memory parse of the same lines
// that each reader is measured against.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>
#include <thread>

#include "json/text_reader.hpp"

// Writes all of `text` to `fd`, then closes it.
inline std::thread feed_pipe(int fd, std::string_view text) {
  return std::thread([fd, text] {
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t wrote = ::write(fd, rest.data(), rest.size());
      if (wrote <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    ::close(fd);
  });
}

// How many of the lines of `text` parse as JSON.
inline std::size_t parse_lines_in_memory(std::string_view text) {
  std::size_t values = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (auto value = orvo::json::parse(text.substr(0, end))) ++values;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return values;
}
