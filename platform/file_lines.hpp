#pragma once

// Reading a log that the daemon did not write (an agent's transcript or
// session log) line by line in bounded memory: the file is opened as
// `open_regular_file` does, read in chunks, and never held whole.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/unique_fd.hpp"

namespace orvo::platform {

// The longest line a log reader keeps, as the ACP driver bounds an agent's
// lines: far above any real transcript line (a pasted image is a few MB).
inline constexpr std::size_t kLogLineCap = std::size_t{64} << 20;

class FileLines {
 public:
  // Opens `path` as `open_regular_file` does: a FIFO, a device or a folder
  // fails at once.
  static Result<FileLines> open(const std::filesystem::path& path, std::size_t line_cap = kLogLineCap);
  // Reads the regular file open on `fd` from where it stands.
  static Result<FileLines> adopt(UniqueFd fd, std::size_t line_cap = kLogLineCap);

  // The next line, without its line feed (a carriage return before it is
  // kept), valid until the next call; nothing at the end. The end is the
  // size the file had when it was opened: a log that grows meanwhile is
  // read to that size, and a kernel file that reports no size (/proc) has
  // no lines. A line longer than the cap is passed over whole, never held,
  // and the holes of a sparse file are passed without reading them; a last
  // line without a line feed counts. A failed read fails.
  Result<std::optional<std::string_view>> next();

  // The file's size when it was opened.
  std::uint64_t size() const { return size_; }
  // How many lines were passed over as longer than the cap.
  std::uint64_t skipped_lines() const { return skipped_lines_; }

 private:
  FileLines(UniqueFd fd, std::uint64_t offset, std::uint64_t size, std::size_t line_cap);
  // Reads the next chunk behind what is buffered, or passes a hole; false
  // at the end.
  Result<bool> fill();
  // Where the next bytes that are stored on disk begin and end, from offset_.
  void find_data();

  UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;  // where the next read starts
  std::uint64_t left_ = 0;    // bytes of `size_` not read yet
  std::uint64_t data_begin_ = 0;
  std::uint64_t data_end_ = 0;
  std::size_t line_cap_ = 0;
  std::string buffer_;
  std::size_t begin_ = 0;    // start of the line being read
  std::size_t scanned_ = 0;  // bytes from begin_ known to hold no line feed
  std::size_t end_ = 0;      // end of the bytes read
  bool skipping_ = false;    // inside a line over the cap
  std::uint64_t skipped_lines_ = 0;
};

}  // namespace orvo::platform
