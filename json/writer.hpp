#pragma once

// Writer: streams JSON text, compact or indented (two spaces per level,
// ": " after a key, "[]" and "{}" when empty, no final line break). Keys are
// written in the order the caller gives them. Strings escape the quotation
// mark, the backslash, \b \f \n \r \t and the other control characters as
// \u00xx in lower-case hex; all else stays raw UTF-8. Floats are written in
// their shortest round-trip form ("0.0", "252.0", "1e16", "2.5e-7"), null
// when not finite.
//
//   json::Writer w;
//   w.begin_object();
//   w.key("id");   w.string(id.to_string());
//   w.key("size"); w.u64(size);
//   w.end_object();
//   auto text = std::move(w).finish();   // Result<std::string>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"

namespace orvo::json {

enum class Style : std::uint8_t { compact, pretty };

class Writer {
 public:
  explicit Writer(Style style = Style::compact) : style_(style) {}

  void null();
  void boolean(bool b);
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  void f64(double d);
  void f32(float f);
  void string(std::string_view s);
  // Fails the writer with "path contains invalid UTF-8 characters" when the
  // path's bytes are not UTF-8.
  void path(const std::filesystem::path& p);
  void value(const Value& v);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  // Marks the output unusable; the first failure is the one reported.
  void fail(std::string message);
  bool failed() const { return error_.has_value(); }

  Result<std::string> finish() &&;
  // The text so far (for callers that check failed() themselves).
  const std::string& text() const { return out_; }

 private:
  void before_value();
  void newline_indent(std::size_t level);
  void escape(std::string_view s);

  std::string out_;
  Style style_;
  // Per open bracket: whether it holds anything yet, and whether it is an array.
  std::vector<std::uint8_t> open_;
  std::optional<std::string> error_;
};

// Writes a whole value.
std::string to_string(const Value& v, Style style = Style::compact);

// How many bytes Writer::string writes for `s`, quotation marks included:
// the size of a text in an answer, known before the answer is built.
std::size_t escaped_size(std::string_view s);

}  // namespace orvo::json
