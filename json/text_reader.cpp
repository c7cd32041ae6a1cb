#include "json/text_reader.hpp"

#include "json/byte_scan.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace orvo::json {

std::string_view syntax_message(SyntaxCode code) {
  switch (code) {
    case SyntaxCode::eof_list: return "EOF while parsing a list";
    case SyntaxCode::eof_object: return "EOF while parsing an object";
    case SyntaxCode::eof_string: return "EOF while parsing a string";
    case SyntaxCode::eof_value: return "EOF while parsing a value";
    case SyntaxCode::expected_colon: return "expected `:`";
    case SyntaxCode::expected_list_comma_or_end: return "expected `,` or `]`";
    case SyntaxCode::expected_object_comma_or_end: return "expected `,` or `}`";
    case SyntaxCode::expected_ident: return "expected ident";
    case SyntaxCode::expected_value: return "expected value";
    case SyntaxCode::invalid_escape: return "invalid escape";
    case SyntaxCode::invalid_number: return "invalid number";
    case SyntaxCode::number_out_of_range: return "number out of range";
    case SyntaxCode::invalid_unicode: return "invalid unicode code point";
    case SyntaxCode::control_character: return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxCode::key_must_be_a_string: return "key must be a string";
    case SyntaxCode::lone_leading_surrogate: return "lone leading surrogate in hex escape";
    case SyntaxCode::trailing_comma: return "trailing comma";
    case SyntaxCode::trailing_characters: return "trailing characters";
    case SyntaxCode::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case SyntaxCode::recursion_limit: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

ReadError TextReader::peek_error(SyntaxCode code) const {
  std::size_t size = static_cast<std::size_t>(end_ - begin_);
  return positioned(std::string(syntax_message(code)), std::min(size, offset() + 1));
}

ReadError TextReader::positioned(std::string message, std::size_t index) const {
  std::string_view before(begin_, index);
  std::size_t line_start = 0;
  std::size_t line = 1;
  if (auto nl = before.rfind('\n'); nl != std::string_view::npos) {
    line_start = nl + 1;
    line += static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  }
  message += fmt::format(" at line {} column {}", line, index - line_start);
  return ReadError{std::move(message), true};
}

ReadResult<void> TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (cur_ == end_) return std::unexpected(error(SyntaxCode::eof_value));
    char c = *cur_++;
    if (c != expected) return std::unexpected(error(SyntaxCode::expected_ident));
  }
  return {};
}

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What the byte after a backslash stands for: the byte it gives for the
// simple escapes, 'u' for a \uXXXX escape, 0 for an invalid escape.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  t['u'] = 'u';
  return t;
}();

// The length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
inline int utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  auto cont = [&](int i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

ReadResult<std::uint16_t> TextReader::decode_hex_escape() {
  if (end_ - cur_ < 4) {
    cur_ = end_;
    return std::unexpected(error(SyntaxCode::eof_string));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_digit_value(*cur_++);
    if (h < 0) return std::unexpected(error(SyntaxCode::invalid_escape));
    n = static_cast<std::uint16_t>((n << 4) + h);
  }
  return n;
}

// Writes the escape after a backslash to `out` (room for four bytes) and
// gives the number of bytes written.
ReadResult<int> TextReader::parse_escape(char* out) {
  if (cur_ == end_) return std::unexpected(error(SyntaxCode::eof_string));
  char given = kEscapes[static_cast<unsigned char>(*cur_++)];
  if (given == 0) return std::unexpected(error(SyntaxCode::invalid_escape));
  if (given != 'u') {
    *out = given;
    return 1;
  }
  auto n1 = decode_hex_escape();
  if (!n1) return std::unexpected(std::move(n1.error()));
  char32_t scalar = *n1;
  if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return std::unexpected(error(SyntaxCode::lone_leading_surrogate));
  if (*n1 >= 0xD800 && *n1 <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      if (cur_ == end_) return std::unexpected(error(SyntaxCode::eof_string));
      if (*cur_++ != expected) return std::unexpected(error(SyntaxCode::unexpected_end_of_hex_escape));
    }
    auto n2 = decode_hex_escape();
    if (!n2) return std::unexpected(std::move(n2.error()));
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error(SyntaxCode::lone_leading_surrogate));
    scalar = 0x10000 + ((static_cast<char32_t>(*n1) - 0xD800) << 10) + (static_cast<char32_t>(*n2) - 0xDC00);
  }
  auto byte = [](char32_t v) { return static_cast<char>(static_cast<unsigned char>(v)); };
  if (scalar < 0x80) {
    out[0] = byte(scalar);
    return 1;
  }
  if (scalar < 0x800) {
    out[0] = byte(0xC0 | (scalar >> 6));
    out[1] = byte(0x80 | (scalar & 0x3F));
    return 2;
  }
  if (scalar < 0x10000) {
    out[0] = byte(0xE0 | (scalar >> 12));
    out[1] = byte(0x80 | ((scalar >> 6) & 0x3F));
    out[2] = byte(0x80 | (scalar & 0x3F));
    return 3;
  }
  out[0] = byte(0xF0 | (scalar >> 18));
  out[1] = byte(0x80 | ((scalar >> 12) & 0x3F));
  out[2] = byte(0x80 | ((scalar >> 6) & 0x3F));
  out[3] = byte(0x80 | (scalar & 0x3F));
  return 4;
}

void TextReader::grow_scratch(std::size_t size) { scratch_.resize(std::max(size, 2 * scratch_.size())); }

ReadResult<void> TextReader::check_utf8_run() {
  do {
    int len = utf8_sequence_length(reinterpret_cast<const unsigned char*>(cur_),
                                   reinterpret_cast<const unsigned char*>(end_));
    if (len == 0) {
      ++cur_;
      return std::unexpected(error(SyntaxCode::invalid_unicode));
    }
    cur_ += len;
  } while (cur_ < end_ && static_cast<unsigned char>(*cur_) >= 0x80);
  return {};
}

ReadResult<std::string_view> TextReader::parse_string() {
  const char* start = cur_;
  for (;;) {
    cur_ = detail::find_string_special<true>(cur_, end_);
    if (cur_ == end_) return std::unexpected(error(SyntaxCode::eof_string));
    unsigned char c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      std::string_view result(start, static_cast<std::size_t>(cur_ - start));
      ++cur_;
      return result;
    }
    if (c == '\\') return parse_escaped_string(start);
    if (c >= 0x80) {
      if (auto e = check_utf8_run(); !e) return std::unexpected(std::move(e.error()));
      continue;
    }
    ++cur_;
    return std::unexpected(error(SyntaxCode::control_character));
  }
}

// The string from `start` on, whose first backslash the reader stands at,
// unescaped into scratch_. Plain text is copied sixteen bytes at a time
// (the block is stored whole, then the length kept is the part before the
// first byte that needs a look).
ReadResult<std::string_view> TextReader::parse_escaped_string(const char* start) {
  std::size_t n = 0;
  auto room = [&](std::size_t more) {
    if (scratch_.size() < n + more) [[unlikely]]
      grow_scratch(n + more);
    return scratch_.data() + n;
  };
  std::memcpy(room(static_cast<std::size_t>(cur_ - start)), start, static_cast<std::size_t>(cur_ - start));
  n += static_cast<std::size_t>(cur_ - start);
  for (;;) {
    unsigned char c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      ++cur_;
      return std::string_view(scratch_.data(), n);
    }
    if (c == '\\') {
      ++cur_;
      auto written = parse_escape(room(4));
      if (!written) return std::unexpected(std::move(written.error()));
      n += static_cast<std::size_t>(*written);
    } else if (c >= 0x80) {
      const char* run = cur_;
      if (auto e = check_utf8_run(); !e) return std::unexpected(std::move(e.error()));
      std::memcpy(room(static_cast<std::size_t>(cur_ - run)), run, static_cast<std::size_t>(cur_ - run));
      n += static_cast<std::size_t>(cur_ - run);
    } else {
      ++cur_;
      return std::unexpected(error(SyntaxCode::control_character));
    }
    // The plain text up to the next byte that needs a look.
    for (;;) {
      if (end_ - cur_ >= 16) {
        std::memcpy(room(16), cur_, 16);
        std::size_t plain = detail::plain_prefix16<true>(cur_);
        n += plain;
        cur_ += plain;
        if (plain < 16) break;
      } else {
        const char* stop = detail::find_string_special<true>(cur_, end_);
        std::memcpy(room(static_cast<std::size_t>(stop - cur_)), cur_, static_cast<std::size_t>(stop - cur_));
        n += static_cast<std::size_t>(stop - cur_);
        cur_ = stop;
        if (cur_ == end_) return std::unexpected(error(SyntaxCode::eof_string));
        break;
      }
    }
  }
}

ReadResult<double> TextReader::to_double(const char* start, bool positive) {
  double value = 0;
  auto res = std::from_chars(start, cur_, value);
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the text.
    const char* p = start + (positive ? 0 : 1);
    long magnitude = 0;
    bool seen_nonzero = false;
    bool in_fraction = false;
    long exponent = 0;
    for (; p < cur_; ++p) {
      if (*p == '.') {
        in_fraction = true;
      } else if (*p == 'e' || *p == 'E') {
        ++p;
        bool neg = false;
        if (*p == '+' || *p == '-') neg = *p++ == '-';
        for (; p < cur_; ++p) exponent = std::min(exponent * 10 + (*p - '0'), 1'000'000'000L);
        if (neg) exponent = -exponent;
        break;
      } else if (!seen_nonzero) {
        if (*p != '0') {
          seen_nonzero = true;
          if (in_fraction) --magnitude;
        } else if (in_fraction) {
          --magnitude;
        }
      } else if (!in_fraction) {
        ++magnitude;
      }
    }
    if (seen_nonzero && magnitude + exponent > 0) return std::unexpected(error(SyntaxCode::number_out_of_range));
    return positive ? 0.0 : -0.0;
  }
  if (std::isinf(value)) return std::unexpected(error(SyntaxCode::number_out_of_range));
  return value;
}

ReadResult<Number> TextReader::parse_number(bool positive) {
  const char* start = positive ? cur_ : cur_ - 1;
  if (cur_ == end_) return std::unexpected(error(SyntaxCode::eof_value));
  char c = *cur_++;
  std::uint64_t significand = 0;
  bool overflow = false;
  if (c == '0') {
    if (cur_ < end_ && is_digit(*cur_)) return std::unexpected(peek_error(SyntaxCode::invalid_number));
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (cur_ < end_ && is_digit(*cur_)) {
      auto digit = static_cast<std::uint64_t>(*cur_ - '0');
      if (!overflow) {
        if (significand > (UINT64_MAX - digit) / 10) overflow = true;
        else significand = significand * 10 + digit;
      }
      ++cur_;
    }
  } else {
    return std::unexpected(error(SyntaxCode::invalid_number));
  }
  bool is_float = overflow;
  if (cur_ < end_ && *cur_ == '.') {
    is_float = true;
    ++cur_;
    const char* digits = cur_;
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    if (cur_ == digits) {
      if (cur_ < end_) return std::unexpected(peek_error(SyntaxCode::invalid_number));
      return std::unexpected(peek_error(SyntaxCode::eof_value));
    }
  }
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    is_float = true;
    ++cur_;
    if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (cur_ == end_) return std::unexpected(error(SyntaxCode::eof_value));
    if (!is_digit(*cur_++)) return std::unexpected(error(SyntaxCode::invalid_number));
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  }
  Number n;
  n.text = std::string_view(start, static_cast<std::size_t>(cur_ - start));
  if (!is_float) {
    if (positive) {
      n.kind = Kind::u64;
      n.u = significand;
      return n;
    }
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      n.kind = Kind::i64;
      n.i = static_cast<std::int64_t>(0 - significand);
      return n;
    }
  }
  auto d = to_double(start, positive);
  if (!d) return std::unexpected(std::move(d.error()));
  n.kind = Kind::f64;
  n.d = *d;
  return n;
}

namespace {
// Drops what a container left on a stack of pending values, however it ends.
template <class T>
struct Truncate {
  std::vector<T>& stack;
  std::size_t size;
  ~Truncate() { stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(size), stack.end()); }
};
}  // namespace

// One reading of any value for parse_value(), parse_kept() and
// check_value(), so that all meet the same faults at the same places.
template <bool Build>
ReadResult<std::conditional_t<Build, Value, bool>> TextReader::read_any(const KeepPlan* plan) {
  using Out = std::conditional_t<Build, Value, bool>;
  auto made = [](auto&&... args) -> Out {
    if constexpr (Build) return Value(std::forward<decltype(args)>(args)...);
    else return true;
  };
  int c = peek_ws();
  if (c < 0) return std::unexpected(peek_error(SyntaxCode::eof_value));
  switch (c) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
      return made();
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return std::unexpected(std::move(r.error()));
      return made(true);
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return std::unexpected(std::move(r.error()));
      return made(false);
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) return std::unexpected(std::move(s.error()));
      if constexpr (Build) return Value(std::string(*s));
      else return true;
    }
    case '[': {
      if (auto d = enter(); !d) return std::unexpected(std::move(d.error()));
      eat();
      // Elements wait on the reader's stack and move into an array of the
      // right size at the end, with no regrowing on the way.
      const std::size_t base = elements_.size();
      Truncate<Value> pending{elements_, base};
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if constexpr (Build) {
          auto item = plan && plan->element ? plan->element(*this) : read_any<true>();
          if (!item) return std::unexpected(std::move(item.error()));
          elements_.push_back(std::move(*item));
        } else {
          if (auto item = read_any<false>(); !item) return std::unexpected(std::move(item.error()));
        }
      }
      if (auto e = end_seq(); !e) return std::unexpected(std::move(e.error()));
      leave();
      if constexpr (Build) {
        auto from = elements_.begin() + static_cast<std::ptrdiff_t>(base);
        return Value(Array(std::make_move_iterator(from), std::make_move_iterator(elements_.end())));
      } else {
        return true;
      }
    }
    case '{': {
      if (auto d = enter(); !d) return std::unexpected(std::move(d.error()));
      eat();
      const std::size_t base = members_.size();
      Truncate<Member> pending{members_, base};
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if constexpr (Build) {
          ValueReader reader = plan && plan->member ? plan->member(**key) : nullptr;
          if (plan && plan->member && !reader) {
            // A member that nothing reads: checked, not kept.
            if (auto e = colon(); !e) return std::unexpected(std::move(e.error()));
            if (auto item = read_any<false>(); !item) return std::unexpected(std::move(item.error()));
            continue;
          }
          std::string name(**key);
          if (auto e = colon(); !e) return std::unexpected(std::move(e.error()));
          auto item = reader ? reader(*this) : read_any<true>();
          if (!item) return std::unexpected(std::move(item.error()));
          members_.push_back(Member{std::move(name), std::move(*item)});
        } else {
          if (auto e = colon(); !e) return std::unexpected(std::move(e.error()));
          if (auto item = read_any<false>(); !item) return std::unexpected(std::move(item.error()));
        }
      }
      if (auto e = end_map(); !e) return std::unexpected(std::move(e.error()));
      leave();
      if constexpr (Build) {
        auto from = members_.begin() + static_cast<std::ptrdiff_t>(base);
        return Value(Object(std::make_move_iterator(from), std::make_move_iterator(members_.end())));
      } else {
        return true;
      }
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        bool positive = c != '-';
        if (!positive) eat();
        auto n = parse_number(positive);
        if (!n) return std::unexpected(std::move(n.error()));
        if constexpr (Build) {
          if (n->kind == Kind::u64) return Value(n->u);
          if (n->kind == Kind::i64) return Value::i64(n->i);
          return Value(n->d);
        } else {
          return true;
        }
      }
      return std::unexpected(peek_error(SyntaxCode::expected_value));
  }
}

ReadResult<Value> TextReader::parse_value() { return read_any<true>(); }

ReadResult<Value> TextReader::parse_kept(const KeepPlan& plan) { return read_any<true>(&plan); }

ReadResult<void> TextReader::check_value() {
  auto r = read_any<false>();
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

ReadResult<void> TextReader::skip_number() {
  bool positive = *cur_ != '-';
  if (!positive) eat();
  if (cur_ == end_) return std::unexpected(error(SyntaxCode::invalid_number));
  char c = *cur_++;
  if (c == '0') {
    if (cur_ < end_ && is_digit(*cur_)) return std::unexpected(peek_error(SyntaxCode::invalid_number));
  } else if (c >= '1' && c <= '9') {
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  } else {
    return std::unexpected(error(SyntaxCode::invalid_number));
  }
  if (cur_ < end_ && *cur_ == '.') {
    ++cur_;
    const char* digits = cur_;
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    if (cur_ == digits) return std::unexpected(peek_error(SyntaxCode::invalid_number));
  }
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (cur_ == end_ || !is_digit(*cur_++)) return std::unexpected(error(SyntaxCode::invalid_number));
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  }
  return {};
}

ReadResult<void> TextReader::skip_value() {
  if (as_buffered()) return check_value();
  // The open brackets; skipping keeps no nesting limit and never recurses.
  std::string stack;
  for (;;) {
    // One value.
    int c = peek_ws();
    if (c < 0) return std::unexpected(peek_error(SyntaxCode::eof_value));
    bool opened = false;
    switch (c) {
      case 'n':
        eat();
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
        eat();
        if (auto r = parse_ident("rue"); !r) return r;
        break;
      case 'f':
        eat();
        if (auto r = parse_ident("alse"); !r) return r;
        break;
      case '"': {
        eat();
        if (auto s = parse_string(); !s) return std::unexpected(std::move(s.error()));
        break;
      }
      case '[':
      case '{':
        eat();
        stack.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (auto r = skip_number(); !r) return r;
          break;
        }
        return std::unexpected(peek_error(SyntaxCode::expected_value));
    }
    // After the value (or an opening bracket): close what ends here, then
    // position before the next value.
    bool accept_comma = !opened;
    for (;;) {
      if (stack.empty()) return {};
      char frame = stack.back();
      int n = peek_ws();
      if (n < 0)
        return std::unexpected(
            peek_error(frame == '[' ? SyntaxCode::eof_list : SyntaxCode::eof_object));
      if ((frame == '[' && n == ']') || (frame == '{' && n == '}')) {
        eat();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        if (n != ',')
          return std::unexpected(peek_error(frame == '[' ? SyntaxCode::expected_list_comma_or_end
                                                         : SyntaxCode::expected_object_comma_or_end));
        eat();
        int after = peek_ws();
        if ((frame == '[' && after == ']') || (frame == '{' && after == '}'))
          return std::unexpected(peek_error(SyntaxCode::trailing_comma));
      }
      break;
    }
    if (stack.back() == '{') {
      int k = peek_ws();
      if (k < 0) return std::unexpected(peek_error(SyntaxCode::eof_object));
      if (k != '"') return std::unexpected(peek_error(SyntaxCode::key_must_be_a_string));
      eat();
      if (auto s = parse_string(); !s) return std::unexpected(std::move(s.error()));
      if (auto e = colon(); !e) return e;
    }
  }
}

ReadError TextReader::peek_invalid_type(std::string_view expected) {
  int c = peek_ws();
  ReadError err;
  switch (c) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return std::move(r.error());
      err = invalid_type(Unexpected::null(), expected);
      break;
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return std::move(r.error());
      err = invalid_type(Unexpected::boolean(true), expected);
      break;
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return std::move(r.error());
      err = invalid_type(Unexpected::boolean(false), expected);
      break;
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) return std::move(s.error());
      err = invalid_type(Unexpected::string(*s), expected);
      break;
    }
    case '[': err = invalid_type(Unexpected::sequence(), expected); break;
    case '{': err = invalid_type(Unexpected::map(), expected); break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        bool positive = c != '-';
        if (!positive) eat();
        auto n = parse_number(positive);
        if (!n) return std::move(n.error());
        err = invalid_type(n->unexpected(), expected);
        break;
      }
      return peek_error(SyntaxCode::expected_value);
  }
  return fix(std::move(err));
}

ReadResult<bool> TextReader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return false;
  if (c < 0) return std::unexpected(peek_error(SyntaxCode::eof_list));
  if (!first) {
    if (c != ',') return std::unexpected(peek_error(SyntaxCode::expected_list_comma_or_end));
    eat();
    c = peek_ws();
  }
  first = false;
  if (c == ']') return std::unexpected(peek_error(SyntaxCode::trailing_comma));
  if (c < 0) return std::unexpected(peek_error(SyntaxCode::eof_value));
  return true;
}

ReadResult<std::optional<std::string_view>> TextReader::next_key(bool& first) {
  int c = peek_ws();
  if (c == '}') return std::optional<std::string_view>();
  if (c < 0) return std::unexpected(peek_error(SyntaxCode::eof_object));
  if (!first) {
    if (c != ',') return std::unexpected(peek_error(SyntaxCode::expected_object_comma_or_end));
    eat();
    c = peek_ws();
  }
  first = false;
  if (c == '"') {
    eat();
    auto s = parse_string();
    if (!s) return std::unexpected(std::move(s.error()));
    return std::optional<std::string_view>(*s);
  }
  if (c == '}') return std::unexpected(peek_error(SyntaxCode::trailing_comma));
  if (c < 0) return std::unexpected(peek_error(SyntaxCode::eof_value));
  return std::unexpected(peek_error(SyntaxCode::key_must_be_a_string));
}

ReadResult<void> TextReader::colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return {};
  }
  if (c < 0) return std::unexpected(peek_error(SyntaxCode::eof_object));
  return std::unexpected(peek_error(SyntaxCode::expected_colon));
}

ReadResult<void> TextReader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') return std::unexpected(peek_error(SyntaxCode::trailing_comma));
    return std::unexpected(peek_error(SyntaxCode::trailing_characters));
  }
  if (c < 0) return std::unexpected(peek_error(SyntaxCode::eof_list));
  return std::unexpected(peek_error(SyntaxCode::trailing_characters));
}

ReadResult<void> TextReader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return {};
  }
  if (c == ',') return std::unexpected(peek_error(SyntaxCode::trailing_comma));
  if (c < 0) return std::unexpected(peek_error(SyntaxCode::eof_object));
  return std::unexpected(peek_error(SyntaxCode::trailing_characters));
}

ReadResult<void> TextReader::end() {
  if (peek_ws() >= 0) return std::unexpected(peek_error(SyntaxCode::trailing_characters));
  return {};
}

Result<Value> parse(std::string_view text) {
  TextReader reader(text);
  auto value = reader.parse_value();
  if (!value) return std::unexpected(std::move(value.error()).to_error());
  if (auto e = reader.end(); !e) return std::unexpected(std::move(e.error()).to_error());
  return std::move(*value);
}

}  // namespace orvo::json
