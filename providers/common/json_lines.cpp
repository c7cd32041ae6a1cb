#include "providers/common/json_lines.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"

namespace orvo::providers {

namespace {

// The length a UTF-8 sequence starting with `lead` claims; 0 for a byte
// that cannot start one.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Checks UTF-8 fed in pieces, for lines skipped without being stored: a
// sequence cut between two reads is carried over to the next piece.
class Utf8Stream {
 public:
  bool feed(std::string_view bytes) {
    while (!carry_.empty() && !bytes.empty()) {
      carry_.push_back(bytes.front());
      bytes.remove_prefix(1);
      const std::size_t need = utf8_sequence_length(static_cast<unsigned char>(carry_.front()));
      if (need == 0) return false;
      if (carry_.size() < need) continue;
      std::size_t pos = 0;
      if (!decode_utf8(carry_, pos) || pos != carry_.size()) return false;
      carry_.clear();
    }
    if (bytes.empty()) return true;
    std::size_t split = bytes.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
      const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
      if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      if (utf8_sequence_length(byte) > back) split = bytes.size() - back;
      break;
    }
    if (!is_valid_utf8(bytes.substr(0, split))) return false;
    carry_.assign(bytes.substr(split));
    return true;
  }
  bool finish() const { return carry_.empty(); }

 private:
  std::string carry_;
};

enum class LineStep { line, skipped, end };

// Splits a pipe into lines through one read buffer. A line whole within one
// read is handed on where it lies; only one that spans reads is copied. A
// line over `limit` bytes (after its carriage return is dropped) is
// discarded as it arrives when `bounded`, so memory stays near the limit
// whatever the child writes.
class LineReader {
 public:
  // `before_read` runs before each read after the first, when what the
  // last read brought has been handed out; false ends the lines there.
  LineReader(int fd, bool bounded, int stop_fd, std::function<bool()> before_read)
      : fd_(fd), bounded_(bounded), stop_fd_(stop_fd), before_read_(std::move(before_read)) {}

  // `line` is set for LineStep::line only, and holds until the next call.
  LineStep next(std::string_view& line) {
    line_.clear();
    overlong_ = false;
    utf8_ = Utf8Stream{};
    while (true) {
      if (pos_ == len_) {
        if (eof_) return LineStep::end;
        if ((read_once_ && before_read_ && !before_read_()) || stopped()) {
          eof_ = true;
          return LineStep::end;
        }
        read_once_ = true;
        ssize_t got;
        do got = ::read(fd_, buffer_, sizeof buffer_);
        while (got < 0 && errno == EINTR);
        if (got <= 0) {
          eof_ = true;
          if (got < 0) return LineStep::end;
          if (line_.empty() && !overlong_) return LineStep::end;
          return finish_line(line_, line);
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(got);
      }
      const char* start = buffer_ + pos_;
      const auto* feed = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const std::size_t piece_len = feed ? static_cast<std::size_t>(feed - start) : len_ - pos_;
      if (feed && line_.empty() && !overlong_) {
        pos_ += piece_len + 1;
        return finish_line({start, piece_len}, line);
      }
      if (!append({start, piece_len})) return LineStep::end;
      pos_ += piece_len;
      if (feed) {
        ++pos_;
        return finish_line(line_, line);
      }
    }
  }

  std::size_t peak_bytes() const { return peak_; }

 private:
  // With a stop descriptor: waits until the pipe has something to read (its
  // end included) or the stop descriptor turns readable; what the pipe
  // still holds is read first.
  bool stopped() const {
    if (stop_fd_ < 0) return false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (true) {
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return true;
      if (fds[0].revents != 0) return false;
      if (fds[1].revents != 0) return true;
    }
  }

  // Room for the limit plus a carriage return that may yet be dropped.
  static constexpr std::size_t kStoredLimit = max_json_line_bytes + 1;

  bool append(std::string_view piece) {
    if (overlong_) return utf8_.feed(piece);
    const std::size_t needed = line_.size() + piece.size();
    if (bounded_ && needed > kStoredLimit) {
      overlong_ = true;
      const bool valid = utf8_.feed(line_) && utf8_.feed(piece);
      std::string().swap(line_);
      return valid;
    }
    if (bounded_ && needed > line_.capacity()) {
      // Into a new string: reserve on this one could double its capacity
      // past the limit.
      std::string grown;
      grown.reserve(std::min(std::max(needed, line_.capacity() * 2), kStoredLimit));
      grown.append(line_);
      line_.swap(grown);
    }
    line_.append(piece);
    peak_ = std::max(peak_, line_.capacity());
    return true;
  }

  LineStep finish_line(std::string_view text, std::string_view& line) const {
    if (overlong_) return utf8_.finish() ? LineStep::skipped : LineStep::end;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!is_valid_utf8(text)) return LineStep::end;
    if (bounded_ && text.size() > max_json_line_bytes) return LineStep::skipped;
    line = text;
    return LineStep::line;
  }

  int fd_;
  bool bounded_;
  int stop_fd_;
  std::function<bool()> before_read_;
  bool read_once_ = false;
  char buffer_[json_line_read_buffer_bytes];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  std::string line_;  // a line that spans reads
  bool overlong_ = false;
  Utf8Stream utf8_;
  std::size_t peak_ = 0;
};

void run_reader(platform::UniqueFd fd, Sender<json::Value> sender, bool bounded, std::size_t* peak,
                int stop_fd = -1) {
  auto owned_sender = std::move(sender);
  {
    // The values of one read go to the receiver together, before the next
    // read, which may wait.
    std::vector<json::Value> batch;
    bool listening = true;
    auto hand_on = [&] {
      if (batch.empty()) return true;
      if (listening && !owned_sender.send_batch(batch)) {
        if (bounded) return false;
        listening = false;
      }
      batch.clear();
      return true;
    };
    auto reader = std::make_unique<LineReader>(fd.get(), bounded, stop_fd, hand_on);
    std::string_view line;
    while (true) {
      const auto step = reader->next(line);
      if (step == LineStep::end) break;
      if (step == LineStep::skipped || !listening) continue;
      if (auto value = json::parse(line)) batch.push_back(std::move(*value));
    }
    (void)hand_on();
    if (peak) *peak = reader->peak_bytes();
  }
  // The pipe closes before the sender goes, so a receiver that sees the
  // end can rely on the child's output being released.
  fd.reset();
}

}  // namespace

Result<void> write_json_line(int fd, const json::Value& value) {
  std::string text = json::to_string(value);
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t wrote = ::write(fd, rest.data(), rest.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (wrote == 0) return fail("failed to write whole buffer");
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

void read_json_lines(platform::UniqueFd fd, Sender<json::Value> sender) {
  run_reader(std::move(fd), std::move(sender), true, nullptr);
}

void read_json_lines_until_stopped(platform::UniqueFd fd, int stop_fd, Sender<json::Value> sender) {
  run_reader(std::move(fd), std::move(sender), true, nullptr, stop_fd);
}

void read_json_lines_draining(platform::UniqueFd fd, Sender<json::Value> sender) {
  run_reader(std::move(fd), std::move(sender), false, nullptr);
}

void read_json_lines_measured(platform::UniqueFd fd, Sender<json::Value> sender, std::size_t& peak_line_bytes) {
  run_reader(std::move(fd), std::move(sender), true, &peak_line_bytes);
}

}  // namespace orvo::providers
