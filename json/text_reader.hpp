#pragma once

// TextReader: the single-pass pull reader over JSON text. It refuses all that
// strict JSON refuses (control characters in strings, bad escapes, invalid
// UTF-8, lone surrogates, leading zeros, trailing commas, NaN and Infinity)
// and reports every fault with its position: " at line L column C", lines
// from 1, columns in bytes. A fault in a byte that was consumed sits at that
// byte's column (1-based); a fault seen by peeking sits one further on, as if
// the byte had been consumed.
//
// Record readers use it through the codecs (codec.hpp); a codec of its own
// needs only peek_ws(), eat(), the parse_* calls and read_container().

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/byte_scan.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

namespace orvo::json {

enum class SyntaxCode : std::uint8_t {
  eof_list,
  eof_object,
  eof_string,
  eof_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode,
  control_character,
  key_must_be_a_string,
  lone_leading_surrogate,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit,
};

std::string_view syntax_message(SyntaxCode code);

// A number as read: a non-negative integer, a negative integer, or a float
// (anything with a fraction or exponent, "-0", and integers beyond 64 bits).
struct Number {
  Kind kind = Kind::u64;  // u64, i64 or f64
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string_view text;  // the characters of the number

  Unexpected unexpected() const {
    if (kind == Kind::u64) return Unexpected::unsigned_int(u);
    if (kind == Kind::i64) return Unexpected::signed_int(i);
    return Unexpected::floating(d);
  }
};

class TextReader {
 public:
  // Arrays and objects may nest this deep; opening one more level fails.
  static constexpr int max_depth = 127;

  explicit TextReader(std::string_view text)
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

  // The next byte after white space (space, tab, line feed, carriage return),
  // not consumed; -1 at the end of the text.
  [[gnu::always_inline]] int peek_ws() {
    while (cur_ < end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\r' || *cur_ == '\t')) ++cur_;
    return cur_ < end_ ? static_cast<unsigned char>(*cur_) : -1;
  }
  void eat() { ++cur_; }
  std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }

  // A fault at the current offset, or one byte further on (a peeked byte).
  ReadError error(SyntaxCode code) const { return positioned(std::string(syntax_message(code)), offset()); }
  ReadError peek_error(SyntaxCode code) const;
  ReadError positioned(std::string message, std::size_t index) const;
  // Gives an error without a position the current one.
  ReadError fix(ReadError error) const {
    if (error.positioned) return error;
    return positioned(std::move(error.message), offset());
  }

  // Opening an array or object: counts the level, refusing the 128th.
  ReadResult<void> enter() {
    if (--remaining_depth_ == 0) return std::unexpected(peek_error(SyntaxCode::recursion_limit));
    return {};
  }
  void leave() { ++remaining_depth_; }

  // The rest of "null", "true" or "false" after its first byte was eaten.
  ReadResult<void> parse_ident(std::string_view rest);
  // A number; for a negative one the '-' has already been eaten.
  ReadResult<Number> parse_number(bool positive);
  // A string after its opening quote was eaten. The view lives until the
  // next call that reads a string.
  ReadResult<std::string_view> parse_string();
  // Any value into a tree, under the nesting limit.
  ReadResult<Value> parse_value();
  // Reads any value as parse_value() does, with the same faults at the same
  // places, but builds nothing.
  ReadResult<void> check_value();
  // parse_value() with a say over what an array or object ahead keeps: the
  // plan gives the reader of each member's value (null: the value is checked
  // and dropped) and of each element. Faults are those of parse_value().
  using ValueReader = ReadResult<Value> (*)(TextReader&);
  struct KeepPlan {
    ValueReader (*member)(std::string_view key) = nullptr;  // null: members kept whole
    ValueReader element = nullptr;                          // null: elements kept whole
  };
  ReadResult<Value> parse_kept(const KeepPlan& plan);
  // Passes over any well-formed value without building it and without the
  // nesting limit (it keeps its own stack of open brackets). While the text
  // stands in for a buffered value (below) it checks the value instead.
  ReadResult<void> skip_value();

  // Where the reader stands, to read a stretch of text again another way.
  struct Mark {
    const char* at;
    int remaining_depth;
  };
  Mark mark() const { return {cur_, remaining_depth_}; }
  void reset(Mark m) {
    cur_ = m.at;
    remaining_depth_ = m.remaining_depth;
  }

  // True while the text is read in place of a value that the reading rules
  // buffer first: a reader must then take exactly what the buffered reading
  // would take (skipped values are checked as parse_value() reads them, and
  // floats go through the f64 they would be buffered as).
  bool as_buffered() const { return as_buffered_ > 0; }
  class AsBuffered {
   public:
    explicit AsBuffered(TextReader& r) : r_(r) { ++r_.as_buffered_; }
    ~AsBuffered() { --r_.as_buffered_; }
    AsBuffered(const AsBuffered&) = delete;
    AsBuffered& operator=(const AsBuffered&) = delete;

   private:
    TextReader& r_;
  };
  // The invalid-type error for the value ahead, which is read first so that
  // its own syntax faults win; arrays and objects are not read.
  ReadError peek_invalid_type(std::string_view expected);

  // Element and member iteration inside an array or object whose bracket was
  // eaten. `first` starts true.
  ReadResult<bool> next_element(bool& first);
  // The next key (nothing at the closing brace, which stays unread).
  ReadResult<std::optional<std::string_view>> next_key(bool& first);
  ReadResult<void> colon();
  // The closing bracket after the elements or members that a reader wanted.
  ReadResult<void> end_seq();
  ReadResult<void> end_map();
  // Only white space may follow a whole document.
  ReadResult<void> end();

  // Reads an object (on_map) or array (on_seq) with the bracket eaten and the
  // level counted, then the closing bracket; an error from inside without a
  // position gets the one the reader reached after the closing bracket.
  // Anything else is an invalid type expecting `expected`.
  template <class T, class OnMap, class OnSeq>
  ReadResult<T> read_container(std::string_view expected, OnMap&& on_map, OnSeq&& on_seq);

 private:
  // next_key() with the key left in key_data_ and key_size_; false at the
  // closing brace.
  ReadResult<bool> read_key(bool& first);
  // read_key() once past the comma, the byte ahead `c`, but for a short
  // plain key.
  ReadResult<bool> key_after_comma(int c);
  ReadResult<int> parse_escape(char* out);
  ReadError invalid_utf8_at(const char* lead);
  [[gnu::noinline]] void grow_scratch(std::size_t size);
  ReadResult<std::string_view> parse_escaped_string(const char* start);
  ReadResult<std::uint16_t> decode_hex_escape();
  ReadResult<double> to_double(const char* start, bool positive);
  ReadResult<void> skip_number();
  template <bool Build>
  ReadResult<std::conditional_t<Build, Value, bool>> read_any(const KeepPlan* plan = nullptr);
  template <class Emplace>
  ReadResult<bool> read_scalar(int c, Emplace&& emplace);

  const char* begin_;
  const char* cur_;
  const char* end_;
  int remaining_depth_ = max_depth + 1;
  int as_buffered_ = 0;
  std::string scratch_;
  const char* key_data_ = nullptr;
  std::size_t key_size_ = 0;
};

// Inlined into the tree reader so that the key comes back in registers, or
// in two words stored and loaded alike: a key returned whole through memory
// is loaded back before the store of its parts is done, which stalls.
[[gnu::always_inline]] inline ReadResult<bool> TextReader::read_key(bool& first) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c < 0) [[unlikely]]
    return std::unexpected(peek_error(SyntaxCode::eof_object));
  if (!first) {
    if (c != ',') [[unlikely]]
      return std::unexpected(peek_error(SyntaxCode::expected_object_comma_or_end));
    eat();
    c = peek_ws();
  }
  first = false;
  // Most keys are short plain ASCII that ends within sixteen bytes: taken
  // here without the general string reading.
  if (c == '"' && end_ - cur_ >= 17) {
    std::size_t k = detail::plain_prefix16<true>(cur_ + 1);
    if (k < 16 && cur_[1 + k] == '"') {
      key_data_ = cur_ + 1;
      key_size_ = k;
      cur_ += k + 2;
      return true;
    }
  }
  return key_after_comma(c);
}

// Convenience: a container reader with only one of the two forms.
struct NoForm {
  template <class... A>
  void operator()(A&&...) const {}
};

template <class T, class OnMap, class OnSeq>
ReadResult<T> TextReader::read_container(std::string_view expected, OnMap&& on_map, OnSeq&& on_seq) {
  int c = peek_ws();
  if (c < 0) return std::unexpected(peek_error(SyntaxCode::eof_value));
  constexpr bool has_map = !std::is_same_v<std::decay_t<OnMap>, NoForm>;
  constexpr bool has_seq = !std::is_same_v<std::decay_t<OnSeq>, NoForm>;
  if constexpr (has_map) {
    if (c == '{') {
      if (auto d = enter(); !d) return std::unexpected(std::move(d.error()));
      eat();
      ReadResult<T> result = on_map();
      auto closed = end_map();
      leave();
      if (!result) return std::unexpected(fix(std::move(result.error())));
      if (!closed) return std::unexpected(fix(std::move(closed.error())));
      return result;
    }
  }
  if constexpr (has_seq) {
    if (c == '[') {
      if (auto d = enter(); !d) return std::unexpected(std::move(d.error()));
      eat();
      ReadResult<T> result = on_seq();
      auto closed = end_seq();
      leave();
      if (!result) return std::unexpected(fix(std::move(result.error())));
      if (!closed) return std::unexpected(fix(std::move(closed.error())));
      return result;
    }
  }
  return std::unexpected(peek_invalid_type(expected));
}

// Parses a whole document into a tree: nesting limit, trailing characters.
Result<Value> parse(std::string_view text);

}  // namespace orvo::json
