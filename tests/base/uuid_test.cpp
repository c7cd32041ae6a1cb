/*
 * Checks parsing, printing and random creation of UUIDs. The accepted spellings all lead to the
 * same lower-case hyphenated text, and refused input must yield a message that names the fault.
 * Besides fixed tables, one test tries every byte value in every digit place, comparing the parsed
 * bytes with a value worked out separately.
 */
#include "base/uuid.hpp"

#include <cctype>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(Uuid, FiveSpellingsReadEqual) {
  const char* spellings[] = {
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e5504410b1426f9247bb680e5fe0c8",
  };
  for (const char* text : spellings) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << text << ": " << id.error().message();
    // Printing drops the case, braces, prefix or missing hyphens of the input, so equal ids have
    // one text.
    EXPECT_EQ(id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8") << text;
  }
}

TEST(Uuid, FailuresNameTheFault) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Groups are numbered from 0 but character places from 1: the g follows 35 characters and is
  // reported at 36. A prefix or brace counts towards the place, and a character outside ASCII is
  // shown whole, not as a single byte. A hyphen at the end opens a sixth, empty group.
  const Case cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
      {"67e5504410b1426f9247bb680e5fe0c", "UUID parsing failed: invalid length: expected length 32 for simple format, found 31"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "UUID parsing failed: invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "UUID parsing failed: invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 36"},
      {"67e5504410b1426f9247bb680e5fe0cZ",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `Z` at 32"},
      {"", "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c!}",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `!` at 37"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `\xc3\xa9` at 44"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8-", "UUID parsing failed: invalid group count: expected 5, found 6"},
  };
  for (const auto& c : cases) {
    auto id = Uuid::parse(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error().message(), c.message) << c.text;
  }
}

TEST(Uuid, RefusesAnyShapeThatIsNotOneOfTheFourForms) {
  // Each is a near miss: half a pair of braces, the prefix on the form without hyphens, the wrong
  // brackets, a trailing space, a hyphen one group too late.
  const char* texts[] = {
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",  "67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
      "67e55044-10b1-426f-9247-bb680e5fe0c8 ",  "67e55044-10b1-426f-9247-bb68-0e5fe0c8",
  };
  for (const char* text : texts) {
    auto id = Uuid::parse(text);
    ASSERT_FALSE(id) << text;
    EXPECT_TRUE(id.error().message().starts_with("UUID parsing failed: ")) << id.error().message();
  }
}

// Every byte value in every digit place of the simple and hyphenated forms:
// a digit of either case gives its value, anything else is refused.
TEST(Uuid, EveryByteInEveryDigitPlace) {
  const std::string simple = "00000000000000000000000000000000";
  const std::string hyphenated = "00000000-0000-0000-0000-000000000000";
  for (const std::string& form : {simple, hyphenated}) {
    // Counts hex digits only, so it runs behind place after a hyphen: place 9 of the hyphenated
    // form is digit 8.
    std::size_t digit = 0;
    for (std::size_t place = 0; place < form.size(); ++place) {
      if (form[place] == '-') continue;
      for (int byte = 0; byte < 256; ++byte) {
        std::string text = form;
        text[place] = static_cast<char>(byte);
        auto id = Uuid::parse(text);
        // The expected value is computed apart from the parser: for F it is 'f' - 'a' + 10 = 15,
        // and -1 marks a byte that is no digit.
        int value = std::isxdigit(byte) ? (std::isdigit(byte) ? byte - '0' : std::tolower(byte) - 'a' + 10) : -1;
        if (value < 0) {
          EXPECT_FALSE(id) << form << " place " << place << " byte " << byte;
          continue;
        }
        ASSERT_TRUE(id) << form << " place " << place << " byte " << byte;
        // Two digits share a byte, the even one in the high half. Digit 8 is the high half of byte
        // 4, digit 9 its low half.
        int nibble = digit % 2 ? id->bytes()[digit / 2] & 0xF : id->bytes()[digit / 2] >> 4;
        EXPECT_EQ(nibble, value) << form << " place " << place << " byte " << byte;
      }
      ++digit;
    }
  }
}

TEST(Uuid, NewV4HasVersionAndVariantAndDiffers) {
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = Uuid::new_v4();
    // The high half of byte 6 holds the version, 4, and the top two bits of byte 8 hold the
    // variant, binary 10.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] >> 6, 2);
    EXPECT_EQ(*Uuid::parse(id.to_string()), id);
    seen.insert(id);
  }
  // The set drops equal ids, so a full count means that no two were alike.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(Uuid().is_nil());
}

}  // namespace
}  // namespace orvo
