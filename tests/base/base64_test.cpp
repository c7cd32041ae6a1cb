/*
 * Checks that base64 decoding accepts exactly one spelling for each byte string and that encoding
 * produces that spelling. A table pins accepted and refused texts, a second test pins the wording
 * of the faults, and a round trip feeds the encoder's output back to the decoder. Both directions
 * use the standard alphabet with padding.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;  // nothing: refused
  };
  // "+/8=" reaches the last two symbols of the alphabet: 62, 63 and 60 are 111110 111111 111100,
  // which gives fb ff and two zero bits left over.
  const Case cases[] = {
      {"", std::vector<std::uint8_t>{}},
      {"AAE=", std::vector<std::uint8_t>{0, 1}},
      {"AA==", std::vector<std::uint8_t>{0}},
      {"AAAA", std::vector<std::uint8_t>{0, 0, 0}},
      {"+/8=", std::vector<std::uint8_t>{0xfb, 0xff}},
      {"AAF=", std::nullopt},   // non-zero bits after the last byte
      {"AB==", std::nullopt},   // likewise, one-byte group
      {"AAE", std::nullopt},    // padding missing
      {"AA E=", std::nullopt},  // white space
      {"AAE=\n", std::nullopt},
      {"A===", std::nullopt},
      {"AA=A", std::nullopt},
      {"AAE=AAE=", std::nullopt},  // padding in the middle
      {"-_8=", std::nullopt},      // URL-safe alphabet
      {"====", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    } else {
      EXPECT_FALSE(decoded) << c.text;
    }
  }
}

TEST(Base64, FaultMessages) {
  // Symbols are given as their byte value and offsets count from zero: the space is 32, and the F
  // in the next case is 70. F stands for 000101, whose last two bits belong to no byte and must be
  // zero.
  EXPECT_EQ(base64_decode("AA E=").error().message(), "Invalid symbol 32, offset 2.");
  EXPECT_EQ(base64_decode("AAF=").error().message(), "Invalid last symbol 70, offset 2.");
  EXPECT_EQ(base64_decode("AAE").error().message(), "Invalid input length: 3");
}

TEST(Base64, EncodeRoundTripsEveryLength) {
  std::vector<std::uint8_t> bytes;
  // The bytes grow at the end of each round, so lengths 0 to 299 are tried, the empty input first.
  for (int n = 0; n < 300; ++n) {
    auto text = base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes);
    // The cast wraps at 256, and as 37 is odd the first 256 rounds append every byte value once.
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
}

}  // namespace
}  // namespace orvo
