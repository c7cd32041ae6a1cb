/*
 * Splits the bytes read from a descriptor into lines and hands each to a callback on the calling
 * thread. read_lines does the splitting and reports why it stopped; the public functions turn that
 * reason into a failure callback or a returned message. After a line that is not UTF-8 or is too
 * long, for_each_pipe_line reads on to the end without using the data, while read_pipe_lines
 * returns at once and also lets its line callback stop it. The descriptor is left open.
 */
#include "providers/common/pipe_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <string>

#include "base/unicode.hpp"

namespace orvo::providers {

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

enum class Stop { end, declined, not_utf8, read_failed, too_long };

struct Stopped {
  Stop why = Stop::end;
  int error = 0;  // the errno of a read failure
};

// The one line loop behind every reader above. A line never grows past
// `max_line` bytes in memory: reading stops there.
Stopped read_lines(int fd, const std::function<bool(std::string_view)>& on_line, std::size_t max_line,
                   const std::function<void()>& on_read_done) {
  // Left uninitialized, as only the bytes a read has just filled are looked at.
  const auto buffer = std::make_unique_for_overwrite<char[]>(pipe_read_buffer_bytes);
  std::string line;  // a line that spans reads
  // Nothing when the line is not UTF-8, else whether to go on.
  auto deliver = [&](std::string_view text) -> std::optional<bool> {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!is_valid_utf8(text)) return std::nullopt;
    return on_line(text);
  };
  // Whatever ends the lines, those of the last read are handed on first.
  struct ReadDone {
    const std::function<void()>& run;
    // Runs on every way out of read_lines. At the end of the stream this is one call more than
    // there were reads with data, so the callback must cope with having no new lines.
    ~ReadDone() {
      if (run) run();
    }
  } read_done{on_read_done};
  while (true) {
    const ssize_t got = ::read(fd, buffer.get(), pipe_read_buffer_bytes);
    if (got < 0 && errno == EINTR) continue;
    // errno is copied into the result before the destructor above runs the callback, which might
    // change it.
    if (got < 0) return {Stop::read_failed, errno};
    if (got == 0) break;
    std::string_view chunk(buffer.get(), static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const auto feed = chunk.find('\n');
      const std::size_t taken = feed == std::string_view::npos ? chunk.size() : feed;
      // Tested before anything is appended. With a limit of 10, 8 bytes held and 3 more to come
      // stop the reading. A carriage return still counts here, as it is dropped only on delivery.
      if (max_line != std::string::npos && line.size() + taken > max_line) return {Stop::too_long};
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
        // The callback gets a view into `line`, which is cleared right after, so it must copy what
        // it wants to keep.
        more = deliver(line);
        line.clear();
      }
      chunk.remove_prefix(feed + 1);
      if (!more) return {Stop::not_utf8};
      if (!*more) return {Stop::declined};
    }
    if (on_read_done) on_read_done();
  }
  // A last line without a line feed is still delivered, and its answer no longer matters. After a
  // final line feed there is nothing left to hand on.
  if (line.empty()) return {};
  auto more = deliver(line);
  if (!more) return {Stop::not_utf8};
  return {};
}

// Reads to the end so that the writer does not block on a full pipe. It returns only at the end of
// the stream or on a read error.
void drain(int fd) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(pipe_read_buffer_bytes);
  while (true) {
    const ssize_t got = ::read(fd, buffer.get(), pipe_read_buffer_bytes);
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
  for_each_pipe_line(fd, std::string::npos, on_line, on_failure);
}

void for_each_pipe_line(int fd, std::size_t max_line_bytes, const std::function<void(std::string_view)>& on_line,
                        const std::function<void(const Error&)>& on_failure,
                        const std::function<void()>& on_read_done) {
  const Stopped stopped = read_lines(
      fd,
      [&](std::string_view line) {
        on_line(line);
        // This callback cannot decline, so the loop goes on until the stream or a failure ends it.
        return true;
      },
      max_line_bytes, on_read_done);
  if (stopped.why == Stop::not_utf8 || stopped.why == Stop::too_long) {
    // Reported before draining, which can last as long as the writer keeps the pipe open.
    if (on_failure) {
      on_failure(stopped.why == Stop::not_utf8
                     ? Error(std::string(kNotUtf8))
                     : Error("a line is longer than the limit of " + std::to_string(max_line_bytes) + " bytes",
                             std::make_error_code(std::errc::message_size)));
    }
    drain(fd);  // read, not used
  } else if (stopped.why == Stop::read_failed && on_failure) {
    on_failure(Error::from_errno(stopped.error));
  }
}

std::optional<std::string> read_pipe_lines(int fd, const std::function<bool(std::string_view)>& on_line,
                                           const std::function<void()>& on_read_done) {
  // A declined line and a normal end both return nothing; the caller knows which it was from its
  // own callback.
  const Stopped stopped = read_lines(fd, on_line, std::string::npos, on_read_done);
  if (stopped.why == Stop::not_utf8) return std::string(kNotUtf8);
  if (stopped.why == Stop::read_failed) return std::string(std::strerror(stopped.error));
  return std::nullopt;
}

}  // namespace orvo::providers
