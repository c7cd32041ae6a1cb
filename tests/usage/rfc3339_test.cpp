/*
 * Checks that RFC 3339 text is turned into milliseconds or seconds since 1970, and that malformed
 * or impossible dates give nothing.
 */
#include "usage/rfc3339.hpp"

#include <gtest/gtest.h>

namespace orvo::usage {
namespace {

TEST(Rfc3339, InstantsWithOffsetsAndFractions) {
  // Digits beyond milliseconds are cut, not rounded: .123456789 gives 123. The offset is
  // subtracted, so 19:30 at -04:30 is midnight UTC of the next day. The leap second 23:59:60 reads
  // as the midnight after it. An offset is required and needs its colon, and trailing text is
  // refused.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-02T00:00:00.9Z", 86'400'900},
      {"1970-01-02t00:00:00.123456789z", 86'400'123},
      {"1970-01-02 00:00:00.5Z", 86'400'500},
      {"2025-01-01T00:00:00Z", 1'735'689'600'000},
      {"2025-01-01T09:00:00+09:00", 1'735'689'600'000},
      {"2024-12-31T19:30:00-04:30", 1'735'689'600'000},
      {"2024-02-29T00:00:00Z", 1'709'164'800'000},
      {"1969-12-31T23:59:59.5Z", -500},
      {"2016-12-31T23:59:60Z", 1'483'228'800'000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-01-01T24:00:00Z", std::nullopt},
      {"2025-01-01T00:00:00", std::nullopt},
      {"2025-01-01T00:00:00.Z", std::nullopt},
      {"2025-01-01T00:00:00+0900", std::nullopt},
      {"2025-01-01T00:00:00Z ", std::nullopt},
      {"2025-01-01X00:00:00Z", std::nullopt},
      {"2025-1-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_rfc3339_millis(text), want) << text;
}

TEST(Rfc3339, SecondsDropTheFraction) {
  EXPECT_EQ(parse_rfc3339_seconds("1970-01-02T00:00:00.9Z"), 86'400);
  // Rounds down, not towards zero: -500 ms belongs to second -1.
  EXPECT_EQ(parse_rfc3339_seconds("1969-12-31T23:59:59.5Z"), -1);
  EXPECT_EQ(parse_rfc3339_seconds("not a date"), std::nullopt);
}

}  // namespace
}  // namespace orvo::usage
