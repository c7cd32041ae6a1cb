#include "base/uuid.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/unicode.hpp"

namespace orvo {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};

using DigitPlaces = std::array<std::uint8_t, 32>;
constexpr DigitPlaces kSimpleDigits = [] {
  DigitPlaces at{};
  for (std::uint8_t i = 0; i < 32; ++i) at[i] = i;
  return at;
}();
// Where the 32 digits stand in the hyphenated 8-4-4-4-12 form.
constexpr DigitPlaces kHyphenatedDigits = [] {
  DigitPlaces at{};
  std::uint8_t place = 0;
  for (std::uint8_t i = 0; i < 32; ++i, ++place) {
    if (i == 8 || i == 12 || i == 16 || i == 20) ++place;
    at[i] = place;
  }
  return at;
}();

// Reads the 32 digits standing at `at` in `p`; false when one is not a hex
// digit. One table look-up per digit and a single test at the end.
bool read_digits(const char* p, const DigitPlaces& at, std::array<std::uint8_t, 16>& bytes) {
  int bad = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = kHexDigitValues[static_cast<unsigned char>(p[at[2 * i]])];
    int lo = kHexDigitValues[static_cast<unsigned char>(p[at[2 * i + 1]])];
    bad |= hi | lo;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return bad >= 0;
}

// The four well-formed spellings, read without allocating. Anything else
// (nullopt) goes to the slower reading below, which names the fault.
std::optional<Uuid> parse_well_formed(std::string_view text) {
  std::array<std::uint8_t, 16> bytes;
  const char* hyphenated = nullptr;
  switch (text.size()) {
    case 32:
      if (read_digits(text.data(), kSimpleDigits, bytes)) return Uuid(bytes);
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
      read_digits(hyphenated, kHyphenatedDigits, bytes))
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
  if (read_digits(text.data(), kSimpleDigits, bytes)) return Uuid(bytes);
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
  read_digits(text.data(), kHyphenatedDigits, bytes);  // every character was checked above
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

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0xF]);
  }
  return out;
}

}  // namespace orvo
