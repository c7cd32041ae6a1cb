#pragma once

#include <optional>
#include <string_view>

namespace orvo {

// The lines of a text, one at a time: a line ends at "\n", and one "\r"
// before it is removed. The last line needs no terminator, and nothing
// follows a final "\n".
class TextLines {
 public:
  explicit TextLines(std::string_view text) : rest_(text) {}

  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    const auto end = rest_.find('\n');
    std::string_view line = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view{} : rest_.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view rest_;
};

}  // namespace orvo
