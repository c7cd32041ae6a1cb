#include "json/text_reader.hpp"

#include "json/byte_scan.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// A reader lives for one message; starting at a few hundred bytes spares
// the first escaped string of each a run of small regrowths.
void TextReader::grow_scratch(std::size_t size) {
  scratch_.resize(std::max({size, 2 * scratch_.size(), std::size_t{256}}));
}

namespace {

// The lead byte of the first malformed UTF-8 sequence in [p, stop), or null
// when there is none. `stop` is a quote, backslash, control byte or the end
// of the text, which no sequence runs across, so a sequence cut by it is
// malformed here as it is in the whole text.
const char* find_invalid_utf8(const char* p, const char* stop) {
  while (p < stop) {
    if (stop - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      std::uint64_t high = w & detail::kByteHighBits;
      if (high == 0) {
        p += 8;
        continue;
      }
      p += __builtin_ctzll(high) / 8;
    } else if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    int len = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p),
                                   reinterpret_cast<const unsigned char*>(stop));
    if (len == 0) return p;
    p += len;
  }
  return nullptr;
}

#if defined(__x86_64__)

// UTF-8 checked 32 bytes at a time, after Keiser and Lemire, "Validating
// UTF-8 In Less Than One Instruction Per Byte" (2021): three 16-entry tables
// over the nibbles of each byte and the byte before it flag every malformed
// pair, and the bytes two and three after a 3- and 4-byte lead must be
// continuations. It only says whether a stretch is valid; the place of a
// fault is then found by find_invalid_utf8(), which stays the one rule.
namespace utf8_check {

constexpr std::uint8_t kTooShort = 1 << 0;   // lead or ASCII, then a lead or ASCII where a continuation belongs
constexpr std::uint8_t kTooLong = 1 << 1;    // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;   // F4 90..BF, F5..FF
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;      // a continuation, then another
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

// The 16 bytes of a table repeated in both lanes.
#define ORVO_TABLE16(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)

[[gnu::target("avx2")]] inline __m256i high_nibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// The block shifted back by N bytes, the first N taken from the end of `prev`.
template <int N>
[[gnu::target("avx2")]] inline __m256i before(__m256i input, __m256i prev) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

// Nonzero bytes where the block is malformed given the block before it.
[[gnu::target("avx2")]] inline __m256i block_errors(__m256i input, __m256i prev) {
  const auto c = [](std::uint8_t b) { return static_cast<char>(b); };
  const __m256i byte_1_high = ORVO_TABLE16(
      c(kTooLong), c(kTooLong), c(kTooLong), c(kTooLong), c(kTooLong), c(kTooLong), c(kTooLong), c(kTooLong),
      c(kTwoConts), c(kTwoConts), c(kTwoConts), c(kTwoConts), c(kTooShort | kOverlong2), c(kTooShort),
      c(kTooShort | kOverlong3 | kSurrogate), c(kTooShort | kTooLarge | kTooLarge1000 | kOverlong4));
  const __m256i byte_1_low = ORVO_TABLE16(
      c(kCarry | kOverlong3 | kOverlong2 | kOverlong4), c(kCarry | kOverlong2), c(kCarry), c(kCarry),
      c(kCarry | kTooLarge), c(kCarry | kTooLarge | kTooLarge1000), c(kCarry | kTooLarge | kTooLarge1000),
      c(kCarry | kTooLarge | kTooLarge1000), c(kCarry | kTooLarge | kTooLarge1000),
      c(kCarry | kTooLarge | kTooLarge1000), c(kCarry | kTooLarge | kTooLarge1000),
      c(kCarry | kTooLarge | kTooLarge1000), c(kCarry | kTooLarge | kTooLarge1000),
      c(kCarry | kTooLarge | kTooLarge1000 | kSurrogate), c(kCarry | kTooLarge | kTooLarge1000),
      c(kCarry | kTooLarge | kTooLarge1000));
  const __m256i byte_2_high = ORVO_TABLE16(
      c(kTooShort), c(kTooShort), c(kTooShort), c(kTooShort), c(kTooShort), c(kTooShort), c(kTooShort),
      c(kTooShort), c(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),
      c(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),
      c(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
      c(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge), c(kTooShort), c(kTooShort), c(kTooShort),
      c(kTooShort));
  __m256i prev1 = before<1>(input, prev);
  __m256i special = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(byte_1_high, high_nibbles(prev1)),
                       _mm256_shuffle_epi8(byte_1_low, _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
      _mm256_shuffle_epi8(byte_2_high, high_nibbles(input)));
  // Two bytes after a 3- or 4-byte lead, or three after a 4-byte one, a
  // continuation must stand (one after a lead is covered by the tables).
  __m256i third = _mm256_subs_epu8(before<2>(input, prev), _mm256_set1_epi8(c(0xE0 - 0x80)));
  __m256i fourth = _mm256_subs_epu8(before<3>(input, prev), _mm256_set1_epi8(c(0xF0 - 0x80)));
  __m256i must_continue = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(c(0x80)));
  return _mm256_xor_si256(must_continue, special);
}

#undef ORVO_TABLE16

// Whether [p, stop) is well-formed UTF-8, with `stop` as find_invalid_utf8()
// takes it; bytes up to `end` may be read.
[[gnu::target("avx2"), gnu::noinline]] bool valid(const char* p, const char* stop, const char* end) {
  __m256i prev = _mm256_setzero_si256();
  __m256i errors = _mm256_setzero_si256();
  for (; stop - p > 32; p += 32) {
    __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    errors = _mm256_or_si256(errors, block_errors(input, prev));
    prev = input;
  }
  // The last 1 to 32 bytes, the bytes after `stop` read as ASCII: a
  // sequence cut there meets a non-continuation, as it meets `stop` in the
  // text.
  auto len = static_cast<std::size_t>(stop - p);
  __m256i last;
  if (end - p >= 32) {
    static constexpr std::array<char, 64> kKeep = [] {
      std::array<char, 64> k{};
      for (int i = 0; i < 32; ++i) k[static_cast<std::size_t>(i)] = static_cast<char>(0xFF);
      return k;
    }();
    __m256i keep = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeep.data() + 32 - len));
    last = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), keep);
  } else {
    char tail[32] = {};  // unaligned: an aligned one costs every call a realigned frame
    std::memcpy(tail, p, len);
    last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail));
  }
  errors = _mm256_or_si256(errors, block_errors(last, prev));
  // A full last block has no padding: a lead in its last three bytes that
  // wants more bytes than are left.
  const auto c = [](int b) { return static_cast<char>(b); };
  const __m256i most = _mm256_setr_epi8(c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF),
                                        c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF),
                                        c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF),
                                        c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xF0 - 1), c(0xE0 - 1),
                                        c(0xC0 - 1));
  errors = _mm256_or_si256(errors, _mm256_subs_epu8(last, most));
  return _mm256_testz_si256(errors, errors) != 0;
}

}  // namespace utf8_check

// Chosen once: every x86-64 has SSE2, AVX2 is checked at start-up.
const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

#endif

// The lead of the first malformed UTF-8 sequence in [p, stop), or null; bytes
// up to `end` may be read.
[[gnu::noinline]] const char* first_invalid_utf8(const char* p, const char* stop, [[maybe_unused]] const char* end) {
#if defined(__x86_64__)
  if (kHaveAvx2 && utf8_check::valid(p, stop, end)) return nullptr;
#endif
  return find_invalid_utf8(p, stop);
}

// Two masks over the 16 bytes at `p`, bit i for byte i: the bytes that end
// a plain run (a quote, a backslash or a control character) and the bytes
// from 0x80.
struct StringBlock {
  unsigned stops;
  unsigned high;
};
inline StringBlock scan_string_block(const char* p) {
#if defined(__SSE2__)
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  return {static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(hits, control))),
          static_cast<unsigned>(_mm_movemask_epi8(v))};
#else
  StringBlock b{0, 0};
  for (unsigned i = 0; i < 16; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) b.stops |= 1u << i;
    if (c >= 0x80) b.high |= 1u << i;
  }
  return b;
#endif
}

// The two masks over the 32 bytes at `p`. Long string text is scanned this
// wide: text with an escape every few words then meets one in nearly every
// block, so whether a block holds a stop is seldom mispredicted.
inline StringBlock scan_string_block32(const char* p) {
  StringBlock lo = scan_string_block(p);
  StringBlock hi = scan_string_block(p + 16);
  return {lo.stops | (hi.stops << 16), lo.high | (hi.high << 16)};
}

}  // namespace

// The fault of a malformed sequence sits at its lead byte.
ReadError TextReader::invalid_utf8_at(const char* lead) {
  cur_ = lead + 1;
  return error(SyntaxCode::invalid_unicode);
}

// Plain ASCII, nearly all string text, passes 32 bytes at a time; a
// string that holds bytes from 0x80 is checked as UTF-8 once, over its raw
// text (escapes are ASCII, so no sequence runs across one either way).
ReadResult<std::string_view> TextReader::parse_string() {
  const char* start = cur_;
  unsigned high = 0;
  for (;;) {
    // Near the end of a short text, 16 bytes at a time still.
    StringBlock block;
    std::ptrdiff_t width = 32;
    if (end_ - cur_ >= 32) [[likely]] {
      block = scan_string_block32(cur_);
    } else if (end_ - cur_ >= 16) {
      block = scan_string_block(cur_);
      width = 16;
    } else {
      cur_ = detail::find_string_special<false>(cur_, end_);
      high = 1;  // the short rest of the text is checked without a look
      break;
    }
    if (block.stops != 0) {
      unsigned k = static_cast<unsigned>(__builtin_ctz(block.stops));
      high |= block.high & ((1u << k) - 1);
      cur_ += k;
      break;
    }
    high |= block.high;
    cur_ += width;
  }
  if (high != 0) {
    if (const char* bad = first_invalid_utf8(start, cur_, end_)) [[unlikely]]
      return std::unexpected(invalid_utf8_at(bad));
  }
  if (cur_ == end_) [[unlikely]]
    return std::unexpected(error(SyntaxCode::eof_string));
  if (*cur_ == '"') [[likely]] {
    ++cur_;
    return std::string_view(start, static_cast<std::size_t>(cur_ - 1 - start));
  }
  if (*cur_ == '\\') return parse_escaped_string(start);
  ++cur_;
  return std::unexpected(error(SyntaxCode::control_character));
}

// The string from `start` on, whose first backslash the reader stands at
// (the text before it checked), unescaped into scratch_. Plain text is
// copied a block of sixty-four at a time: the whole block is stored, the part
// before the first byte that needs a look is kept.
ReadResult<std::string_view> TextReader::parse_escaped_string(const char* start) {
  std::size_t n = 0;
  auto room = [&](std::size_t more) {
    if (scratch_.size() < n + more) [[unlikely]]
      grow_scratch(n + more);
    return scratch_.data() + n;
  };
  std::memcpy(room(static_cast<std::size_t>(cur_ - start)), start, static_cast<std::size_t>(cur_ - start));
  n += static_cast<std::size_t>(cur_ - start);
  // The text from `checked` on is checked as UTF-8 at the end, or before a
  // fault is reported, since a malformed sequence earlier in the string wins.
  const char* checked = cur_;
  unsigned high = 0;
  auto utf8_fault = [&](const char* upto) -> const char* {
    return high != 0 ? first_invalid_utf8(checked, upto, end_) : nullptr;
  };
  // The 64 bytes from `window` are scanned once, bit i of each mask for
  // window[i]: text with an escape every few words then finds most stops
  // in a mask already made rather than by scanning again.
  const char* window = cur_;
  std::uint64_t window_stops = 0;
  std::uint64_t window_high = 0;
  for (;;) {
    // Here the reader stands at a quote, a backslash or a control byte.
    unsigned char c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      if (const char* bad = utf8_fault(cur_)) [[unlikely]]
        return std::unexpected(invalid_utf8_at(bad));
      ++cur_;
      return std::string_view(scratch_.data(), n);
    }
    if (c != '\\') {
      if (const char* bad = utf8_fault(cur_)) return std::unexpected(invalid_utf8_at(bad));
      ++cur_;
      return std::unexpected(error(SyntaxCode::control_character));
    }
    // The one-byte escapes stay here; \uXXXX and faults go the long way.
    char given = end_ - cur_ >= 2 ? kEscapes[static_cast<unsigned char>(cur_[1])] : 0;
    if (given != 0 && given != 'u') [[likely]] {
      *room(1) = given;
      ++n;
      cur_ += 2;
    } else {
      const char* backslash = cur_++;
      auto written = parse_escape(room(4));
      if (!written) {
        if (const char* bad = utf8_fault(backslash)) return std::unexpected(invalid_utf8_at(bad));
        return std::unexpected(std::move(written.error()));
      }
      n += static_cast<std::size_t>(*written);
    }
    for (;;) {
      if (end_ - cur_ < 64) {
        const char* stop = detail::find_string_special<false>(cur_, end_);
        auto len = static_cast<std::size_t>(stop - cur_);
        std::memcpy(room(len), cur_, len);
        n += len;
        cur_ = stop;
        high = 1;
        if (cur_ == end_) {
          if (const char* bad = utf8_fault(cur_)) return std::unexpected(invalid_utf8_at(bad));
          return std::unexpected(error(SyntaxCode::eof_string));
        }
        break;
      }
      std::memcpy(room(64), cur_, 64);
      auto off = static_cast<std::size_t>(cur_ - window);
      if (off >= 64 || (window_stops >> off) == 0) {
        window = cur_;
        off = 0;
        StringBlock lo = scan_string_block32(cur_);
        StringBlock hi = scan_string_block32(cur_ + 32);
        window_stops = lo.stops | std::uint64_t{hi.stops} << 32;
        window_high = lo.high | std::uint64_t{hi.high} << 32;
        if (window_stops == 0) {
          high |= static_cast<unsigned>(window_high != 0);
          n += 64;
          cur_ += 64;
          continue;
        }
      }
      auto k = static_cast<unsigned>(__builtin_ctzll(window_stops >> off));
      high |= static_cast<unsigned>(((window_high >> off) & ((std::uint64_t{1} << k) - 1)) != 0);
      n += k;
      cur_ += k;
      break;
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

// The elements and members of the arrays and objects being built, nested
// ones above their parents'. One pair serves every reader on a thread: a
// container's entries leave the stacks before its reading returns, so uses
// nest, and the stacks keep their room from one document to the next
// instead of regrowing through a large array each time.
struct PendingStacks {
  std::vector<Value> elements;
  std::vector<Member> members;
};
thread_local PendingStacks pending_stacks;

// More entries than this are not kept between documents.
constexpr std::size_t kKeptPending = std::size_t{1} << 16;

// Drops what a container left on a stack of pending values (if it has one:
// a container only checked has none), however it ends.
template <class T>
struct Truncate {
  std::vector<T>* stack;
  std::size_t size;
  ~Truncate() {
    if (!stack) return;
    stack->erase(stack->begin() + static_cast<std::ptrdiff_t>(size), stack->end());
    if (size == 0 && stack->capacity() > kKeptPending) std::vector<T>().swap(*stack);
  }
};

}  // namespace

// A string, number or literal ahead (its first byte `c`, not eaten) read
// straight into a slot of a pending stack; false for an array or object,
// which the caller reads. read_any() reads every scalar here too.
template <class Emplace>
inline ReadResult<bool> TextReader::read_scalar(int c, Emplace&& emplace) {
  switch (c) {
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) [[unlikely]]
        return std::unexpected(std::move(s.error()));
      emplace(*s);
      return true;
    }
    case 'n':
    case 't':
    case 'f': {
      eat();
      std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
      if (auto r = parse_ident(rest); !r) [[unlikely]]
        return std::unexpected(std::move(r.error()));
      if (c == 'n') emplace(nullptr);
      else emplace(c == 't');
      return true;
    }
    case '[':
    case '{': return false;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        bool positive = c != '-';
        if (!positive) eat();
        auto n = parse_number(positive);
        if (!n) [[unlikely]]
          return std::unexpected(std::move(n.error()));
        if (n->kind == Kind::u64) emplace(n->u);
        else if (n->kind == Kind::i64) emplace(Value::i64(n->i));
        else emplace(n->d);
        return true;
      }
      return std::unexpected(peek_error(SyntaxCode::expected_value));
  }
}

// One reading of any value for parse_value(), parse_kept() and
// check_value(), so that all meet the same faults at the same places.
template <bool Build>
ReadResult<std::conditional_t<Build, Value, bool>> TextReader::read_any(const KeepPlan* plan) {
  int c = peek_ws();
  if (c < 0) return std::unexpected(peek_error(SyntaxCode::eof_value));
  if (c != '[' && c != '{') {
    std::conditional_t<Build, Value, bool> out{};
    auto scalar = read_scalar(c, [&](auto&& v) {
      if constexpr (Build) out = Value(std::forward<decltype(v)>(v));
      else out = true;
    });
    if (!scalar) return std::unexpected(std::move(scalar.error()));
    return out;
  }
  switch (c) {
    case '[': {
      if (auto d = enter(); !d) return std::unexpected(std::move(d.error()));
      eat();
      // Elements wait on the pending stack and move into an array of the
      // right size at the end, with no regrowing on the way. Scalars, most
      // elements, are built in their slot.
      std::vector<Value>* elements = Build ? &pending_stacks.elements : nullptr;
      Truncate<Value> pending{elements, Build ? elements->size() : 0};
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if constexpr (Build) {
          if (!plan || !plan->element) {
            auto scalar = read_scalar(static_cast<unsigned char>(*cur_),
                                      [&](auto&& v) { elements->emplace_back(std::forward<decltype(v)>(v)); });
            if (!scalar) return std::unexpected(std::move(scalar.error()));
            if (*scalar) continue;
          }
          auto item = plan && plan->element ? plan->element(*this) : read_any<true>();
          if (!item) return std::unexpected(std::move(item.error()));
          elements->push_back(std::move(*item));
        } else {
          if (auto item = read_any<false>(); !item) return std::unexpected(std::move(item.error()));
        }
      }
      if (auto e = end_seq(); !e) return std::unexpected(std::move(e.error()));
      leave();
      if constexpr (Build) {
        auto from = elements->begin() + static_cast<std::ptrdiff_t>(pending.size);
        return Value(Array(std::make_move_iterator(from), std::make_move_iterator(elements->end())));
      } else {
        return true;
      }
    }
    case '{': {
      if (auto d = enter(); !d) return std::unexpected(std::move(d.error()));
      eat();
      std::vector<Member>* members = Build ? &pending_stacks.members : nullptr;
      Truncate<Member> pending{members, Build ? members->size() : 0};
      bool first = true;
      for (;;) {
        auto key = read_key(first);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if constexpr (Build) {
          // Taken now: the members of a nested object overwrite it.
          const std::string_view key_text(key_data_, key_size_);
          ValueReader reader = plan && plan->member ? plan->member(key_text) : nullptr;
          if (plan && plan->member && !reader) {
            // A member that nothing reads: checked, not kept.
            if (auto e = colon(); !e) return std::unexpected(std::move(e.error()));
            if (auto item = read_any<false>(); !item) return std::unexpected(std::move(item.error()));
            continue;
          }
          // A key read in place stays valid while the value is read; an
          // unescaped one lives in scratch_, which the value may reuse.
          std::string unescaped;
          if (key_text.data() < begin_ || key_text.data() >= end_) [[unlikely]]
            unescaped = key_text;
          auto add = [&](auto&& value) {
            if (unescaped.empty()) members->emplace_back(std::string(key_text), std::forward<decltype(value)>(value));
            else members->emplace_back(std::move(unescaped), std::forward<decltype(value)>(value));
          };
          if (auto e = colon(); !e) return std::unexpected(std::move(e.error()));
          if (!reader) {
            int v = peek_ws();
            if (v < 0) return std::unexpected(peek_error(SyntaxCode::eof_value));
            auto scalar = read_scalar(v, add);
            if (!scalar) return std::unexpected(std::move(scalar.error()));
            if (*scalar) continue;
          }
          auto item = reader ? reader(*this) : read_any<true>();
          if (!item) return std::unexpected(std::move(item.error()));
          add(std::move(*item));
        } else {
          if (auto e = colon(); !e) return std::unexpected(std::move(e.error()));
          if (auto item = read_any<false>(); !item) return std::unexpected(std::move(item.error()));
        }
      }
      if (auto e = end_map(); !e) return std::unexpected(std::move(e.error()));
      leave();
      if constexpr (Build) {
        auto from = members->begin() + static_cast<std::ptrdiff_t>(pending.size);
        return Value(Object(std::make_move_iterator(from), std::make_move_iterator(members->end())));
      } else {
        return true;
      }
    }
  }
  // Not reached: every byte but these two was read as a scalar's above.
  return std::unexpected(peek_error(SyntaxCode::expected_value));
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
  auto more = read_key(first);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<std::string_view>();
  // Built in place: a temporary optional copied in costs a stalled load.
  return ReadResult<std::optional<std::string_view>>(std::in_place, std::in_place, key_data_, key_size_);
}

ReadResult<bool> TextReader::key_after_comma(int c) {
  if (c == '"') {
    eat();
    auto s = parse_string();
    if (!s) return std::unexpected(std::move(s.error()));
    key_data_ = s->data();
    key_size_ = s->size();
    return true;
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
