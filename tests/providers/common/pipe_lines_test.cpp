// The pipe line loop with a bound: lines up to the bound are handed on,
// the first longer one stops them with the limit named, and the rest of
// the stream is still read so the writer never blocks.

#include "providers/common/pipe_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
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


// Each piece is written only once the reader is done with the one before,
// so that every piece is one read.
std::vector<std::vector<std::string>> read_in_pieces(const std::vector<std::string>& pieces) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::mutex mutex;
  std::condition_variable done;
  std::size_t reads_done = 0;
  std::thread writer([&, fd = fds[1]] {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(::write(fd, pieces[i].data(), pieces[i].size()), static_cast<ssize_t>(pieces[i].size()));
      std::unique_lock lock(mutex);
      done.wait(lock, [&] { return reads_done > i; });
    }
    ::close(fd);
  });
  std::vector<std::vector<std::string>> groups;
  std::vector<std::string> current;
  for_each_pipe_line(
      fds[0], 64, [&](std::string_view line) { current.emplace_back(line); },
      [&](const Error& failure) { groups.push_back({"failed: " + failure.message()}); },
      [&] {
        if (!current.empty()) groups.push_back(std::exchange(current, {}));
        std::lock_guard lock(mutex);
        ++reads_done;
        done.notify_all();
      });
  writer.join();
  ::close(fds[0]);
  return groups;
}

TEST(PipeLines, TheLinesOfEachReadAreHandedOnTogetherBeforeAnyFailure) {
  using Groups = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Groups groups;
  };
  const std::vector<Case> cases = {
      {"a group per read, a line spanning reads in the read that ends it",
       {"a\nb\n", "c", "d\ne\n"},
       {{"a", "b"}, {"cd", "e"}}},
      {"a last line without a feed", {"a\n", "b"}, {{"a"}, {"b"}}},
      {"the lines before a line that is not UTF-8", {"a\nb\n\xff\nc\n"}, {{"a", "b"}, {"failed: stream did not contain valid UTF-8"}}},
      {"the lines before a line over the bound",
       {"a\n", "b\n" + std::string(65, 'x') + "\n"},
       {{"a"}, {"b"}, {"failed: a line is longer than the limit of 64 bytes"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_in_pieces(c.pieces), c.groups);
  }
}

}  // namespace
}  // namespace orvo::providers
