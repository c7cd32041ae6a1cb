#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// Decodes one scalar value at `pos`, advancing `pos` past it. Returns
// nothing for an ill-formed sequence (overlong forms, surrogates, values
// above U+10FFFF, truncation) and leaves `pos` unchanged then.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

// The offset of the first ill-formed byte, or nothing when `text` is valid UTF-8.
std::optional<std::size_t> utf8_error_offset(std::string_view text);
inline bool is_valid_utf8(std::string_view text) { return !utf8_error_offset(text); }

void append_utf8(std::string& out, char32_t scalar);

// `bytes` as text: each maximal ill-formed subsequence (as the Unicode
// standard defines it) becomes one U+FFFD, so output of another encoding
// never fails to decode.
std::string utf8_lossy(std::string_view bytes);

// The full Unicode lower-case mapping of the root locale (so "İ" gives
// "i̇" and "ẞ" gives "ß"), for sorting names as people read them. Ill-formed
// input is decoded as by utf8_lossy first.
std::string to_unicode_lower(std::string_view text);
// The full Unicode upper-case mapping of the root locale ("ß" gives "SS").
std::string to_unicode_upper(std::string_view text);
// The full upper-case mapping of one character, which may be several
// ("ŉ" gives "ʼN"); display names capitalise only their first letter.
std::string to_unicode_upper_char(char32_t c);

// Character counts for display limits: a scalar value counts one, and so does
// each byte of an ill-formed sequence.
std::size_t utf8_char_count(std::string_view text);
// The byte length of the first `max_chars` characters of `text`, counted as above.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t max_chars);

// Iterates the scalar values of text already known to be valid UTF-8.
class Utf8Scalars {
 public:
  explicit Utf8Scalars(std::string_view text) : text_(text) {}
  class iterator {
   public:
    iterator(std::string_view text, std::size_t pos) : text_(text), pos_(pos) { load(); }
    char32_t operator*() const { return current_; }
    iterator& operator++() {
      pos_ = next_;
      load();
      return *this;
    }
    bool operator==(const iterator& other) const { return pos_ == other.pos_; }

   private:
    void load() {
      next_ = pos_;
      if (pos_ >= text_.size()) return;
      auto scalar = decode_utf8(text_, next_);
      // Invalid input: yield U+FFFD for one byte rather than stall.
      if (!scalar) {
        current_ = 0xFFFD;
        next_ = pos_ + 1;
      } else {
        current_ = *scalar;
      }
    }
    std::string_view text_;
    std::size_t pos_;
    std::size_t next_ = 0;
    char32_t current_ = 0;
  };
  iterator begin() const { return {text_, 0}; }
  iterator end() const { return {text_, text_.size()}; }

 private:
  std::string_view text_;
};

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// True when `text` is empty or holds only White_Space characters.
bool is_blank(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// The first `max_runs` maximal runs of ASCII letters and digits, ASCII
// letters lowered, joined by "-"; every other byte (so every non-ASCII
// character) only separates runs. Folder and branch names are made so.
std::string join_ascii_word_runs(std::string_view text, std::size_t max_runs);

// The value of each byte read as an ASCII hexadecimal digit of either case,
// or -1. A table, so that readers of many digits can OR the values together
// and test for a bad one once.
inline constexpr std::array<std::int8_t, 256> kHexDigitValues = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::int8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<std::int8_t>(10 + c);
  return t;
}();

// The value of an ASCII hexadecimal digit of either case, or -1.
inline int hex_digit_value(char c) { return kHexDigitValues[static_cast<unsigned char>(c)]; }

// ASCII-only case folding; other bytes pass unchanged.
char ascii_lower(char c);
char ascii_upper(char c);
std::string to_ascii_lower(std::string_view text);
std::string to_ascii_upper(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace orvo
