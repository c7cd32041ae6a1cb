#include "base/unicode.hpp"

#include <random>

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
      // Faults past whole words of ASCII, and ASCII after a sequence.
      {"sixteen ascii by\x80tes", 16},
      {"0123456789\xC3\xA9" "abcdefgh\xE2\x80", 20},
      {"0123456789\xC3\xA9" "abcdefghijklmnop", std::nullopt},
      {std::string(40, 'a') + "\xC3\xA9" + std::string(40, 'b') + "\xE2\x80", 82},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error_offset(c.text), c.error_at) << c.text;
}

// The bytes of the first N characters: a stray byte counts as one, and a
// cut never splits a sequence, wherever the ASCII words around it fall.
TEST(Utf8, PrefixOfCharacters) {
  struct Case {
    std::string text;
    std::size_t chars;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"", 3, 0},
      {"abc", 0, 0},
      {"plain ascii text of some length", 5, 5},
      {"abcdefghij", 8, 8},
      {"abcdefghij", 9, 9},
      {"abcdefghijklmnop", 100, 16},
      {"abcdefg\xC3\xA9hij", 8, 9},
      {"0123456789\xE2\x80\xA6xyz", 11, 13},
      {"0123456789\xE2\x80\xA6xyz", 12, 14},
      {"abcdefgh\x80ijklmnopq", 10, 10},
      {"\xF0\x9F\x98\x80" "abcdefgh", 5, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix_bytes(c.text, c.chars), c.bytes) << c.text << " " << c.chars;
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

// The end of the trimmed text is found from the back; it must agree with a
// reading from the front, also around invalid and truncated sequences.
std::string_view trim_reading_forward(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t pos = start;
    auto c = decode_utf8(text, pos);
    if (!c || !is_unicode_white_space(*c)) break;
    start = pos;
  }
  std::size_t end = start;
  for (std::size_t pos = start; pos < text.size();) {
    auto c = decode_utf8(text, pos);
    if (!c) {
      end = ++pos;
    } else if (!is_unicode_white_space(*c)) {
      end = pos;
    }
  }
  return text.substr(start, end - start);
}

TEST(WhiteSpace, TrimmingFromTheBackAgreesWithReadingForward) {
  const std::string_view cases[] = {
      "",
      "   ",
      "a \xC2\xA0",               // NBSP at the end goes
      "a\x80 ",                   // a stray continuation byte stays
      "a\xE3\x80 ",               // a truncated sequence stays
      "a\xC2 ",                   // a lone lead byte stays
      "\xE3\x80\x80",             // only an ideographic space
      "x\x80\x80\x80\x80\xC2\xA0",  // continuation bytes before white space
      "x\xC0\xA0 ",               // an overlong space is not white space
      "\xED\xA0\x80 ",            // a surrogate is invalid
  };
  for (std::string_view text : cases) {
    EXPECT_EQ(trim_white_space(text), trim_reading_forward(text)) << testing::PrintToString(std::string(text));
  }
  // Random texts built from white space, letters and the bytes that make
  // sequences, valid or not.
  const std::string_view pieces[] = {" ", "\t", "a", "\xC2\xA0", "\xE3\x80\x80", "\x80", "\xC2", "\xE3", "\xF0\x9F", "\x98\x80"};
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = static_cast<int>(random() % 8); n > 0; --n) text += pieces[random() % std::size(pieces)];
    ASSERT_EQ(trim_white_space(text), trim_reading_forward(text)) << testing::PrintToString(text);
  }
}

TEST(AsciiCase, FoldsOnlyAscii) {
  EXPECT_EQ(to_ascii_lower("HeLLo \xC3\x89"), "hello \xC3\x89");
  EXPECT_EQ(to_ascii_upper("abc-\xC3\xA9"), "ABC-\xC3\xA9");
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Type", "content-type"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
TEST(Utf8Lossy, ReplacesEachMaximalIllFormedPartOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xc3\xa9", "plain \xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                       // a truncated sequence is one
      {"\xe2\x82x", "\xef\xbf\xbdx"},
      {"\xf0\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // F0 80: never well-formed
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                // overlong
      // Well-formed text on either side of a replacement survives whole.
      {"\xff\xc3\xa9z\xe2\x82\xac", "\xef\xbf\xbd\xc3\xa9z\xe2\x82\xac"},
      {"x\xc3\xa9\xff\xff", "x\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(utf8_lossy(input), expected) << input;
}

TEST(ToUnicodeLower, FullMappingOfTheRootLocale) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABC.txt", "abc.txt"},
      {"\xc3\x89" "cole", "\xc3\xa9" "cole"},                  // É
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},               // İ grows to i + combining dot
      {"\xce\xa3\xce\x9f\xce\xa3", "\xcf\x83\xce\xbf\xcf\x82"},  // final sigma
      {"\xe1\xba\x9e", "\xc3\x9f"},                        // capital sharp s
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},              // Deseret, outside the BMP
      {"a\xff" "B", "a\xef\xbf\xbd" "b"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(to_unicode_lower(input), expected) << input;
}

}  // namespace orvo
