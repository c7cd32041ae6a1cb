// The pipe line loop with a bound: lines up to the bound are handed on,
// the first longer one stops them with the limit named, and the rest of
// the stream is still read so the writer never blocks.

#include "providers/common/pipe_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace orvo::providers {
namespace {

struct Outcome {
  std::vector<std::string> lines;
  std::string failure;  // "" when the stream was read to its end
  bool limit = false;   // the failure carries std::errc::message_size
};

// Writes `text` into a pipe from a thread of its own, as a child would.
Outcome read_bounded(const std::string& text, std::size_t bound) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([fd = fds[1], &text] {
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t put = ::write(fd, text.data() + at, text.size() - at);
      if (put <= 0) break;
      at += static_cast<std::size_t>(put);
    }
    ::close(fd);
  });
  Outcome outcome;
  for_each_pipe_line(
      fds[0], bound, [&](std::string_view line) { outcome.lines.emplace_back(line); },
      [&](const Error& failure) {
        outcome.failure = failure.message();
        outcome.limit = failure.code() == std::errc::message_size;
      });
  writer.join();  // ends only if the reader drained the pipe
  ::close(fds[0]);
  return outcome;
}

TEST(PipeLines, ABoundedReaderStopsAtTheFirstLongerLine) {
  const std::string at_bound(8, 'a');
  const std::string over(9, 'b');
  // Far more than a pipe holds, so a reader that stopped reading would
  // leave the writer blocked.
  const std::string flood(1 << 20, 'c');
  const std::string limit = "a line is longer than the limit of 8 bytes";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"lines up to the bound", "one\n" + at_bound + "\nlast", {"one", at_bound, "last"}, ""},
      {"a carriage return counts before the feed", at_bound + "\r\n", {}, limit},
      {"a longer line stops the lines after it", "one\n" + over + "\ntwo\n" + flood, {"one"}, limit},
      {"a longer last line without a feed", "one\n" + over, {"one"}, limit},
      {"a long line spread over many reads", flood + "\nlate\n", {}, limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = read_bounded(c.text, 8);
    EXPECT_EQ(outcome.lines, c.lines);
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(outcome.limit, !c.failure.empty());
  }
}

}  // namespace
}  // namespace orvo::providers
