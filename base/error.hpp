#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace orvo {

// A failure as a value: a chain of messages, outermost first, plus the error
// code of the innermost failing call where there is one (an OS errno in the
// system category, or a library's own category), so callers can tell a
// time-out from a reset or a closed stream without parsing text.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  // A library's failure: its own text, with its code kept beside it.
  Error(std::string message, std::error_code code) : code_(code) { chain_.push_back(std::move(message)); }

  // An OS failure: the system's message followed by its number, e.g.
  // "No such file or directory (os error 2)".
  static Error from_errno(int code);
  // The same, with a context layer over it.
  static Error from_errno(int code, std::string context);
  // Any error code: a system one is written as from_errno writes it, any
  // other with its category's message.
  static Error from_code(std::error_code code);

  // Adds an outer layer.
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  // Empty when the failure came with no code.
  std::error_code code() const { return code_; }
  // The errno, when the code is an OS one.
  std::optional<int> os_code() const {
    if (code_ && code_.category() == std::system_category()) return code_.value();
    return std::nullopt;
  }

  // The diagnostic line: every layer, outermost first, joined by ": ".
  std::string diagnostic() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
  std::error_code code_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}
// The current errno as an error.
std::unexpected<Error> fail_errno();
std::unexpected<Error> fail_errno(std::string context);

// Adds a context layer to a failed result; a success passes through.
template <class T>
Result<T> context(Result<T>&& result, std::string message) {
  if (!result) return std::unexpected(std::move(result.error()).context(std::move(message)));
  return std::move(result);
}

// The lazy form: `make_message` runs only on failure.
template <class T, class F>
  requires std::invocable<F>
Result<T> with_context(Result<T>&& result, F&& make_message) {
  if (!result) return std::unexpected(std::move(result.error()).context(std::string(make_message())));
  return std::move(result);
}

// The block written for a fatal start-up error: "Error: " and the outermost
// message, then, when there are causes, an empty line, "Caused by:" and one
// indented (or, for two or more causes, numbered) line per cause.
std::string format_fatal_error(const Error& error);

// Turns the daemon's result into its exit code, writing the fatal block to
// standard error on failure. A failed write to standard error is ignored.
int report_fatal_error(const Result<void>& result);

}  // namespace orvo

// Propagates a failed Result out of the calling function.
#define ORVO_TRY(expr)                                               \
  __extension__({                                                                 \
    auto&& orvo_try_result_ = (expr);                                \
    if (!orvo_try_result_)                                           \
      return std::unexpected(std::move(orvo_try_result_.error()));   \
    std::move(*orvo_try_result_);                                    \
  })
#define ORVO_TRY_VOID(expr)                                          \
  do {                                                               \
    auto&& orvo_try_result_ = (expr);                                \
    if (!orvo_try_result_)                                           \
      return std::unexpected(std::move(orvo_try_result_.error()));   \
  } while (0)
