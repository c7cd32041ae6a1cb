#include "base/uuid.hpp"

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/random.hpp"
#include "base/unicode.hpp"

namespace orvo {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};

#if defined(__SSE2__)
// The 32 digits of two 16-byte lanes, each byte to its value and each pair
// into one byte, with one test of all 32; false when one is not a hex digit
// (the bytes are then unspecified).
bool read_digit_lanes(__m128i first, __m128i second, std::array<std::uint8_t, 16>& bytes) {
  const __m128i zero = _mm_setzero_si128();
  __m128i valid = _mm_set1_epi8(-1);
  auto values = [&](__m128i c) {
    __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    __m128i is_digit = _mm_cmpeq_epi8(_mm_subs_epu8(digit, _mm_set1_epi8(9)), zero);
    // Only 'A'-'F' and 'a'-'f' land on 0-5 once folded to lower case.
    __m128i letter = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    __m128i is_letter = _mm_cmpeq_epi8(_mm_subs_epu8(letter, _mm_set1_epi8(5)), zero);
    valid = _mm_and_si128(valid, _mm_or_si128(is_digit, is_letter));
    __m128i value = _mm_or_si128(_mm_and_si128(is_digit, digit),
                                 _mm_and_si128(is_letter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
    // Each 16-bit lane holds a pair, high digit first in memory.
    return _mm_or_si128(_mm_and_si128(_mm_slli_epi16(value, 4), _mm_set1_epi16(0x00F0)), _mm_srli_epi16(value, 8));
  };
  __m128i low = values(first);
  __m128i high = values(second);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes.data()), _mm_packus_epi16(low, high));
  return _mm_movemask_epi8(valid) == 0xFFFF;
}

std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
std::uint64_t load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
#else
bool read_digit_bytes(const char* p, std::array<std::uint8_t, 16>& bytes) {
  int bad = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = kHexDigitValues[static_cast<unsigned char>(p[2 * i])];
    int lo = kHexDigitValues[static_cast<unsigned char>(p[2 * i + 1])];
    bad |= hi | lo;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return bad >= 0;
}
#endif

// Reads 32 hexadecimal digits standing side by side; false when one is
// not a hex digit (the bytes are then unspecified).
bool read_digits(const char* p, std::array<std::uint8_t, 16>& bytes) {
#if defined(__SSE2__)
  return read_digit_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), bytes);
#else
  return read_digit_bytes(p, bytes);
#endif
}

// The same for the 8-4-4-4-12 form, whose hyphens are not looked at.
bool read_hyphenated_digits(const char* p, std::array<std::uint8_t, 16>& bytes) {
#if defined(__SSE2__)
  // The groups are gathered in registers: copying them side by side in
  // memory first and loading that back stalls on the narrow stores.
  const auto lanes = [](std::uint64_t low, std::uint64_t high) {
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
  };
  return read_digit_lanes(lanes(load8(p), load4(p + 9) | load4(p + 14) << 32),
                          lanes(load4(p + 19) | load4(p + 24) << 32, load8(p + 28)), bytes);
#else
  char digits[32];
  std::memcpy(digits, p, 8);
  std::memcpy(digits + 8, p + 9, 4);
  std::memcpy(digits + 12, p + 14, 4);
  std::memcpy(digits + 16, p + 19, 4);
  std::memcpy(digits + 20, p + 24, 12);
  return read_digit_bytes(digits, bytes);
#endif
}

// The four well-formed spellings, read without allocating. Anything else
// (nullopt) goes to the slower reading below, which names the fault.
std::optional<Uuid> parse_well_formed(std::string_view text) {
  std::array<std::uint8_t, 16> bytes;
  const char* hyphenated = nullptr;
  switch (text.size()) {
    case 32:
      if (read_digits(text.data(), bytes)) return Uuid(bytes);
      return std::nullopt;
    case 36:
      hyphenated = text.data();
      break;
    case 38:
      if (text.front() == '{' && text.back() == '}') hyphenated = text.data() + 1;
      break;
    case 45:
      if (text.starts_with(kUrnPrefix)) hyphenated = text.data() + kUrnPrefix.size();
      break;
    default:
      break;
  }
  if (hyphenated && hyphenated[8] == '-' && hyphenated[13] == '-' && hyphenated[18] == '-' && hyphenated[23] == '-' &&
      read_hyphenated_digits(hyphenated, bytes))
    return Uuid(bytes);
  return std::nullopt;
}


std::unexpected<Error> parse_failure(std::string fault) {
  return fail("UUID parsing failed: " + fault);
}

// `offset` is where `text` starts within the caller's original input, so
// that character positions name the input as the caller gave it.
std::unexpected<Error> invalid_character(std::string_view text, std::size_t index, std::size_t offset) {
  // Report the whole UTF-8 sequence, not a lone byte of it.
  std::size_t end = index + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return parse_failure(fmt::format(
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
      text.substr(index, end - index), index + offset + 1));
}

Result<Uuid> parse_simple(std::string_view text, std::size_t offset) {
  std::array<std::uint8_t, 16> bytes{};
  if (read_digits(text.data(), bytes)) return Uuid(bytes);
  for (std::size_t i = 0; i < 32; ++i)
    if (hex_digit_value(text[i]) < 0) return invalid_character(text, i, offset);
  return Uuid(bytes);
}

Result<Uuid> parse_hyphenated(std::string_view text, std::size_t offset) {
  // Check the characters first, then the group structure.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '-' && hex_digit_value(text[i]) < 0) return invalid_character(text, i, offset);
  }
  std::array<std::string_view, 5> groups;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    auto dash = text.find('-', start);
    auto group = text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (count < groups.size()) groups[count] = group;
    ++count;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (count != 5) return parse_failure(fmt::format("invalid group count: expected 5, found {}", count));
  for (std::size_t g = 0; g < 5; ++g) {
    if (groups[g].size() != kGroupLengths[g]) {
      return parse_failure(fmt::format("invalid group length in group {}: expected {}, found {}", g,
                                       kGroupLengths[g], groups[g].size()));
    }
  }
  std::array<std::uint8_t, 16> bytes{};
  read_hyphenated_digits(text.data(), bytes);  // every character was checked above
  return Uuid(bytes);
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
  if (auto id = parse_well_formed(text)) return *id;
  switch (text.size()) {
    case 32:
      return parse_simple(text, 0);
    case 36:
      return parse_hyphenated(text, 0);
    case 38:
      if (text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36), 1);
      break;
    case 45:
      if (text.starts_with(kUrnPrefix)) return parse_hyphenated(text.substr(kUrnPrefix.size()), kUrnPrefix.size());
      break;
    default:
      break;
  }
  // Prefer naming a bad character over the length when there is one.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool allowed = c == '-' || hex_digit_value(c) >= 0 || (i == 0 && c == '{') || (i + 1 == text.size() && c == '}');
    if (!allowed && !(text.starts_with(kUrnPrefix) && i < kUrnPrefix.size())) return invalid_character(text, i, 0);
  }
  if (text.find('-') != std::string_view::npos) {
    std::string_view body = text;
    std::size_t offset = 0;
    if (body.starts_with(kUrnPrefix)) {
      body.remove_prefix(kUrnPrefix.size());
      offset = kUrnPrefix.size();
    }
    if (body.starts_with('{') && body.ends_with('}') && body.size() >= 2) {
      body = body.substr(1, body.size() - 2);
      offset += 1;
    }
    auto hyphenated = parse_hyphenated(body, offset);
    if (!hyphenated) return hyphenated;
  }
  return parse_failure(fmt::format(
      "invalid length: expected length 32 for simple format, found {}", text.size()));
}

Uuid Uuid::new_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (!fill_random(bytes)) {
    std::fputs("fatal: the system random source failed\n", stderr);
    std::abort();
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

void Uuid::write_text(char* out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = kHex[bytes_[i] >> 4];
    *out++ = kHex[bytes_[i] & 0xF];
  }
}

std::string Uuid::to_string() const {
  std::string out(kTextSize, '\0');
  write_text(out.data());
  return out;
}

}  // namespace orvo
