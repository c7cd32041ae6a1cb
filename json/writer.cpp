/*
 * Builds JSON text by appending to one string as the caller names each value, key and bracket. A
 * stack holds one byte of flags per open bracket; its top byte decides the commas and its height
 * the indentation. Inside an object each value must follow its own key() call, and key() and the
 * end calls need an open bracket. A failure is only recorded, and finish() returns it in place of
 * the text.
 */
#include "json/writer.hpp"

#include "json/byte_scan.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/unicode.hpp"
#include "json/number_format.hpp"

namespace orvo::json {

namespace {

constexpr std::uint8_t kHasItems = 1;
constexpr std::uint8_t kArray = 2;

}  // namespace

void Writer::newline_indent(std::size_t level) {
  out_ += '\n';
  out_.append(level * 2, ' ');
}

// Separates array items: for [1,2] the first call only sets the flag, the second finds it set and
// writes the comma. In an object key() has already done this.
void Writer::before_value() {
  if (open_.empty() || !(open_.back() & kArray)) return;  // top level, or after a key
  if (open_.back() & kHasItems) out_ += ',';
  open_.back() |= kHasItems;
  if (style_ == Style::pretty) newline_indent(open_.size());
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::u64(std::uint64_t n) {
  before_value();
  // The longest u64 has 20 digits, so to_chars has room here and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::f64(double d) {
  before_value();
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  append_f64(out_, d);
}

void Writer::f32(float f) {
  before_value();
  if (!std::isfinite(f)) {
    out_ += "null";
    return;
  }
  append_f32(out_, f);
}

// Copies unescaped stretches whole: run marks the first byte not yet written. For a, newline, b it
// appends a, then the two-byte escape, and the append after the loop writes b.
void Writer::escape(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out_ += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    p = detail::find_string_special<false>(p, end);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    out_.append(run, p);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        out_ += "\\u00";
        out_ += hex[c >> 4];
        out_ += hex[c & 15];
    }
    run = ++p;
  }
  out_.append(run, end);
  out_ += '"';
}

std::size_t escaped_size(std::string_view s) {
  std::size_t size = s.size() + 2;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 1;
    } else if (c < 0x20) {
      size += 5;
    }
  }
  return size;
}

void Writer::string(std::string_view s) {
  before_value();
  escape(s);
}

void Writer::path(const std::filesystem::path& p) {
  const std::string& native = p.native();
  // Checked before string() so that a bad path leaves no comma or partial text behind, just the
  // error.
  if (!is_valid_utf8(native)) {
    fail("path contains invalid UTF-8 characters");
    return;
  }
  string(native);
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  open_.push_back(0);
}

void Writer::key(std::string_view k) {
  if (open_.back() & kHasItems) out_ += ',';
  open_.back() |= kHasItems;
  if (style_ == Style::pretty) newline_indent(open_.size());
  escape(k);
  out_ += style_ == Style::pretty ? ": " : ":";
}

void Writer::end_object() {
  bool had_items = open_.back() & kHasItems;
  open_.pop_back();
  // After the pop the size is the parent's level, which lines the brace up with the line that
  // opened it.
  if (style_ == Style::pretty && had_items) newline_indent(open_.size());
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  open_.push_back(kArray);
}

void Writer::end_array() {
  bool had_items = open_.back() & kHasItems;
  open_.pop_back();
  if (style_ == Style::pretty && had_items) newline_indent(open_.size());
  out_ += ']';
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::null: null(); break;
    case Kind::boolean: boolean(v.as_bool()); break;
    case Kind::u64: u64(v.as_u64()); break;
    case Kind::i64: i64(v.as_i64()); break;
    case Kind::f64: f64(v.as_f64()); break;
    case Kind::string: string(v.as_string()); break;
    case Kind::array:
      begin_array();
      for (const auto& item : v.as_array()) value(item);
      end_array();
      break;
    case Kind::object:
      begin_object();
      for (const auto& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

void Writer::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

Result<std::string> Writer::finish() && {
  if (error_) return orvo::fail(std::move(*error_));
  return std::move(out_);
}

// value() makes no call that can fail the writer, so the text is taken without asking failed().
std::string to_string(const Value& v, Style style) {
  Writer w(style);
  w.value(v);
  return w.text();
}

}  // namespace orvo::json
