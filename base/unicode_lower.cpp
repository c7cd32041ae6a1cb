#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <optional>
#include <vector>

#include "base/unicode.hpp"

namespace orvo {

namespace {

// UTF-8 to UTF-16 and back through ICU; `text` is already well-formed.
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char32_t c : Utf8Scalars(text)) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  return out;
}

std::string from_utf16(const char16_t* text, std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

using CaseMapping = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// The full mapping of `text` through ICU; nothing when ICU fails, which it
// does only for lack of memory.
std::optional<std::string> map_case(std::string_view text, CaseMapping mapping) {
  const std::u16string wide = to_utf16(is_valid_utf8(text) ? std::string(text) : utf8_lossy(text));
  // The full mapping may grow a string (U+0130 gives two units); ICU says
  // how much room it needs when the first guess is short.
  std::vector<UChar> out(wide.size() + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = mapping(out.data(), static_cast<int32_t>(out.size()),
                             reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()), "",
                             &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length) + 1);
      continue;
    }
    if (U_FAILURE(status)) break;
    return from_utf16(reinterpret_cast<const char16_t*>(out.data()), static_cast<std::size_t>(length));
  }
  return std::nullopt;
}

bool is_ascii(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  return ascii;
}

}  // namespace

std::string to_unicode_lower(std::string_view text) {
  if (is_ascii(text)) return to_ascii_lower(text);
  // The ASCII mapping keeps sorts usable should ICU fail.
  return map_case(text, u_strToLower).value_or(to_ascii_lower(text));
}

std::string to_unicode_upper(std::string_view text) {
  if (is_ascii(text)) return to_ascii_upper(text);
  return map_case(text, u_strToUpper).value_or(to_ascii_upper(text));
}

std::string to_unicode_upper_char(char32_t c) {
  std::string one;
  append_utf8(one, c);
  return to_unicode_upper(one);
}

}  // namespace orvo
