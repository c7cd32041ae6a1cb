/*
 * Builds errors from OS and library codes, stacks context messages on them, and renders the chain
 * either as one line or as the multi-line fatal block. Layers are inserted at the front of the
 * chain, so index 0 is the outermost message and the last entry is the original failure; both
 * renderers rely on that order.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace orvo {

namespace {

std::string os_message(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  // The text may lie in the local buffer, so it is formatted into an owned string before the
  // function returns.
  return fmt::format("{} (os error {})", text, code);
}

// Appends `message`, indenting every line after the first by `indent`.
void append_indented(std::string& out, std::string_view message, std::string_view indent) {
  // A message ending in a newline yields one more line that holds just the indent.
  std::size_t start = 0;
  while (true) {
    auto end = message.find('\n', start);
    out.append(message.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
    out.append(indent);
  }
}

}  // namespace

Error Error::from_errno(int code) { return from_code(std::error_code(code, std::system_category())); }

Error Error::from_code(std::error_code code) {
  Error error(code.category() == std::system_category() ? os_message(code.value()) : code.message());
  error.code_ = code;
  return error;
}

Error Error::from_errno(int code, std::string context) {
  return from_errno(code).context(std::move(context));
}

Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  // Moving the copy selects the rvalue overload; calling context on it as an lvalue would recurse
  // into this function.
  return std::move(copy).context(std::move(message));
}

std::string Error::diagnostic() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i > 0) out.append(": ");
    out.append(chain_[i]);
  }
  return out;
}

std::unexpected<Error> fail_errno() { return std::unexpected(Error::from_errno(errno)); }

std::unexpected<Error> fail_errno(std::string context) {
  return std::unexpected(Error::from_errno(errno, std::move(context)));
}

std::string format_fatal_error(const Error& error) {
  const auto& chain = error.chain();
  std::string out = "Error: ";
  out.append(chain.front());
  if (chain.size() > 1) {
    out.append("\n\nCaused by:");
    const bool numbered = chain.size() > 2;
    for (std::size_t i = 1; i < chain.size(); ++i) {
      out.push_back('\n');
      if (numbered) {
        // Causes are numbered from 0. Five columns plus ": " make seven, the width of the indent
        // given to continuation lines.
        out.append(fmt::format("{:>5}: ", i - 1));
        append_indented(out, chain[i], "       ");
      } else {
        out.append("    ");
        append_indented(out, chain[i], "    ");
      }
    }
  }
  out.push_back('\n');
  return out;
}

int report_fatal_error(const Result<void>& result) {
  if (result) return 0;
  auto text = format_fatal_error(result.error());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace orvo
