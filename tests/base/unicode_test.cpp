#include "base/unicode.hpp"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string text;
    std::optional<std::size_t> error_at;
  };
  const Case cases[] = {
      {"plain", std::nullopt},
      {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80", std::nullopt},
      {"a\xC0\xAF", 1},              // overlong "/"
      {"\xED\xA0\x80", 0},           // encoded surrogate
      {"ab\xF4\x90\x80\x80", 2},     // above U+10FFFF
      {"\xE2\x80", 0},               // truncated
      {"x\x80y", 1},                 // lone continuation byte
      {"\xF8\x88\x80\x80\x80", 0},   // five-byte form
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error_offset(c.text), c.error_at) << c.text;
}

TEST(Utf8, IteratesScalarsAndRoundTrips) {
  std::string text = "a\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80";
  std::u32string scalars;
  for (char32_t c : Utf8Scalars(text)) scalars.push_back(c);
  EXPECT_EQ(scalars, (std::u32string{U'a', 0xE9, 0x2026, 0x1F600}));
  std::string back;
  for (char32_t c : scalars) append_utf8(back, c);
  EXPECT_EQ(back, text);
}

TEST(WhiteSpace, UnicodeSet) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n\v\f"));
  EXPECT_TRUE(is_blank("\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xC2\x85"));  // NBSP, ideographic space, LS, NEL
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // zero-width space is not White_Space
  EXPECT_FALSE(is_blank("  x "));
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 http://a \t"), "http://a");
}

TEST(AsciiCase, FoldsOnlyAscii) {
  EXPECT_EQ(to_ascii_lower("HeLLo \xC3\x89"), "hello \xC3\x89");
  EXPECT_EQ(to_ascii_upper("abc-\xC3\xA9"), "ABC-\xC3\xA9");
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Type", "content-type"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
}  // namespace orvo
