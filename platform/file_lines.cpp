#include "platform/file_lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files.hpp"

namespace orvo::platform {

namespace {

// Each read asks for at least this much; a log of many short lines costs one
// system call per chunk, not per line.
constexpr std::size_t kChunk = std::size_t{128} << 10;

}  // namespace

FileLines::FileLines(UniqueFd fd, std::uint64_t offset, std::uint64_t size, std::size_t line_cap)
    : fd_(std::move(fd)), size_(size), offset_(offset), left_(size), data_begin_(offset), data_end_(offset),
      line_cap_(line_cap) {}

Result<FileLines> FileLines::open(const std::filesystem::path& path, std::size_t line_cap) {
  auto fd = ORVO_TRY(open_regular_file(path));
  return adopt(std::move(fd), line_cap);
}

Result<FileLines> FileLines::adopt(UniqueFd fd, std::size_t line_cap) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const off_t at = ::lseek(fd.get(), 0, SEEK_CUR);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto offset = at > 0 ? static_cast<std::uint64_t>(at) : 0;
  return FileLines(std::move(fd), offset, size > offset ? size - offset : 0, line_cap);
}

void FileLines::find_data() {
  const std::uint64_t end = offset_ + left_;
  const off_t data = ::lseek(fd_.get(), static_cast<off_t>(offset_), SEEK_DATA);
  if (data < 0) {
    // ENXIO: nothing but a hole up to the end. Any other failure: a file
    // system that cannot tell, whose bytes are all read.
    data_begin_ = errno == ENXIO ? end : offset_;
    data_end_ = end;
    return;
  }
  const off_t hole = ::lseek(fd_.get(), data, SEEK_HOLE);
  data_begin_ = std::min(static_cast<std::uint64_t>(data), end);
  data_end_ = hole < 0 ? end : std::min(static_cast<std::uint64_t>(hole), end);
}

Result<bool> FileLines::fill() {
  if (left_ == 0) return false;
  // The unfinished line moves to the front, so the buffer never holds more
  // than one line and one chunk.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (offset_ >= data_end_) find_data();
  if (offset_ < data_begin_) {
    // A hole of a sparse file reads as zero bytes without a line feed: it
    // only lengthens the line. Never read, and zeroed here only while the
    // line stays within the cap, so a sparse gigabyte costs no time.
    const auto hole = std::min(data_begin_ - offset_, left_);
    if (skipping_ || (end_ - begin_) + hole > line_cap_) {
      if (!skipping_) ++skipped_lines_;
      skipping_ = true;
      begin_ = scanned_ = end_ = 0;
    } else {
      const auto zeros = static_cast<std::size_t>(hole);
      if (buffer_.size() - end_ < zeros) buffer_.resize(end_ + zeros);
      std::memset(buffer_.data() + end_, 0, zeros);
      end_ += zeros;
    }
    offset_ += hole;
    left_ -= hole;
    return true;
  }
  if (buffer_.size() - end_ < kChunk) buffer_.resize(end_ + kChunk);
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - end_, data_end_ - offset_));
  while (true) {
    const ssize_t got = ::pread(fd_.get(), buffer_.data() + end_, want, static_cast<off_t>(offset_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_errno();
    if (got == 0) {
      // The file was cut short while read.
      left_ = 0;
      return false;
    }
    end_ += static_cast<std::size_t>(got);
    offset_ += static_cast<std::uint64_t>(got);
    left_ -= static_cast<std::uint64_t>(got);
    return true;
  }
}

Result<std::optional<std::string_view>> FileLines::next() {
  while (true) {
    const std::size_t unscanned = begin_ + scanned_;
    if (end_ > unscanned) {
      const void* feed = std::memchr(buffer_.data() + unscanned, '\n', end_ - unscanned);
      if (feed != nullptr) {
        const auto at = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer_.data());
        const std::string_view line(buffer_.data() + begin_, at - begin_);
        begin_ = at + 1;
        scanned_ = 0;
        if (skipping_) {
          skipping_ = false;
          continue;
        }
        if (line.size() > line_cap_) {
          ++skipped_lines_;
          continue;
        }
        return line;
      }
      scanned_ = end_ - begin_;
    }
    if (!skipping_ && scanned_ > line_cap_) {
      skipping_ = true;
      ++skipped_lines_;
    }
    // What is buffered of a line over the cap is dropped as it comes.
    if (skipping_) begin_ = scanned_ = end_ = 0;
    if (!ORVO_TRY(fill())) {
      const std::string_view last(buffer_.data() + begin_, end_ - begin_);
      const bool keep = !skipping_ && !last.empty();
      begin_ = scanned_ = end_ = 0;
      skipping_ = false;
      if (!keep) return std::optional<std::string_view>();
      return std::optional<std::string_view>(last);
    }
  }
}

}  // namespace orvo::platform
