// Strings are scanned and checked as UTF-8 a block at a time; these cases put
// faults and multi-byte sequences at every place around the block edges and
// next to escapes, and hold the reader to a byte-by-byte model of the rules.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "json/text_reader.hpp"

namespace orvo::json {
namespace {

// Well-formed UTF-8 as the Unicode standard's table of byte sequences gives
// it: the length of the sequence at s[i], or 0 when it is malformed.
std::size_t model_sequence(const std::string& s, std::size_t i) {
  auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100u; };
  unsigned c = at(i);
  auto in = [&](std::size_t k, unsigned lo, unsigned hi) { return at(k) >= lo && at(k) <= hi; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return in(i + 1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return in(i + 1, 0x90, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3)
    return in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return in(i + 1, 0x80, 0x8F) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// What reading ["<body>"] must give for a body of plain text and raw bytes
// (no escapes): the value, or the error of the first malformed sequence.
struct Expected {
  bool ok;
  std::string error;
};
Expected model(const std::string& body) {
  for (std::size_t i = 0; i < body.size();) {
    std::size_t len = model_sequence(body, i);
    if (len == 0) return {false, "invalid unicode code point at line 1 column " + std::to_string(i + 3)};
    i += len;
  }
  return {true, ""};
}

void expect_model(const std::string& body) {
  std::string doc = "[\"" + body + "\"]";
  auto v = parse(doc);
  Expected want = model(body);
  ASSERT_EQ(v.has_value(), want.ok) << testing::PrintToString(body);
  if (want.ok) {
    ASSERT_EQ(v->as_array().at(0).as_string(), body);
  } else {
    ASSERT_EQ(v.error().message(), want.error) << testing::PrintToString(body);
  }
}

// Second and later bytes worth trying: each edge of every range the rules use.
const std::vector<unsigned char> kEdges = {0x00 + 'a', 0x7F, 0x80, 0x81, 0x8F, 0x90, 0x9F, 0xA0,
                                           0xBF,       0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xF4, 0xFF};

TEST(StringScan, EveryLeadWithEdgeContinuationsAtBlockEdges) {
  // Offsets put the sequence inside a block, across the 16- and 32-byte
  // edges, and ending right at them.
  for (std::size_t offset : {0, 13, 14, 15, 16, 29, 30, 31, 32, 47, 61, 62, 63}) {
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
      for (unsigned char b1 : kEdges) {
        for (unsigned char b2 : kEdges) {
          std::string seq{static_cast<char>(lead), static_cast<char>(b1), static_cast<char>(b2)};
          expect_model(std::string(offset, 'a') + seq + "xyz");
          if (lead >= 0xF0) {
            for (unsigned char b3 : {0x80, 0xBF, 0xC0}) expect_model(std::string(offset, 'a') + seq + static_cast<char>(b3));
          }
        }
      }
    }
  }
}

TEST(StringScan, SequenceCutByTheClosingQuoteOrTheEnd) {
  for (std::size_t pad = 0; pad <= 70; ++pad) {
    for (std::string seq : {"\xC3", "\xE2\x82", "\xF0\x9F\x98"}) expect_model(std::string(pad, 'a') + seq);
    // No closing quote: the cut sequence is reported, not the end of the text.
    for (std::string seq : {"\xC3", "\xE2\x82", "\xF0\x9F\x98"}) {
      auto v = parse("\"" + std::string(pad, 'a') + seq);
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), "invalid unicode code point at line 1 column " + std::to_string(pad + 2));
    }
    auto v = parse("\"" + std::string(pad, 'a') + "\xC3\xA9");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "EOF while parsing a string at line 1 column " + std::to_string(pad + 3));
  }
}

TEST(StringScan, ValidTextOfEveryLengthReadsBack) {
  const char* chars[] = {"a", "\xC3\xA9", "\xE6\x97\xA5", "b", "\xF0\x9F\x98\x80", "\xC3\xA9"};
  std::string text;
  for (std::size_t i = 0; text.size() < 200; ++i) {
    expect_model(text);
    text += chars[i % std::size(chars)];
  }
}

// A key is read by the rules of a string value, with faults at the same
// columns, however near its end and the end of the text stand.
TEST(StringScan, KeysReadAsStringValuesDo) {
  std::vector<std::string> bodies;
  for (std::size_t n = 0; n <= 20; ++n) bodies.push_back(std::string(n, 'k'));
  for (std::size_t at : {0u, 7u, 14u, 15u, 16u}) {
    for (std::string inner : {"\\n", "\x01", "\xC3\xA9", "\xC3(", "\\q", "\\u00e9"}) {
      std::string b(at, 'k');
      b += inner;
      b += "tail";
      bodies.push_back(b);
    }
  }
  for (const auto& body : bodies) {
    for (std::size_t pad = 0; pad <= 20; ++pad) {
      std::string spaces(pad, ' ');
      auto as_key = parse("{\"" + body + "\":1}" + spaces);
      auto as_value = parse("[\"" + body + "\"]" + spaces);
      SCOPED_TRACE(testing::Message() << "body " << testing::PrintToString(body) << " pad " << pad);
      ASSERT_EQ(as_key.has_value(), as_value.has_value());
      if (as_key) {
        ASSERT_EQ(as_key->as_object().size(), 1u);
        EXPECT_EQ(as_key->as_object()[0].key, as_value->as_array()[0].as_string());
      } else {
        EXPECT_EQ(as_key.error().message(), as_value.error().message());
      }
    }
  }
}

// Long text with escapes every few bytes: each run between two escapes
// starts at every place in the blocks that are scanned once and reused, and
// enough text follows the string for the reader to keep its long stride.
// The value must read back escape for escape, and a fault placed after any
// run must be met at its own column.
TEST(StringScan, RunsBetweenManyEscapesAtEveryOffset) {
  struct Escape {
    std::string text;
    std::string gives;
  };
  const std::vector<Escape> escapes = {{"\\n", "\n"}, {"\\\"", "\""}, {"\\\\", "\\"}, {"\\u00e9", "\xC3\xA9"},
                                       {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"}, {"\\/", "/"}};
  const std::string after(100, ' ');
  for (std::size_t gap = 0; gap <= 70; ++gap) {
    std::string raw;
    std::string want;
    for (std::size_t k = 0; k < 12; ++k) {
      // Runs of plain and multi-byte text alike, of lengths around `gap`.
      std::string run(gap + k % 3, 'a');
      if (k % 4 == 1 && !run.empty()) run.replace(run.size() / 2, 1, "\xC3\xA9");
      raw += run + escapes[k % escapes.size()].text;
      want += run + escapes[k % escapes.size()].gives;
    }
    SCOPED_TRACE(testing::Message() << "gap " << gap);
    auto v = parse("[\"" + raw + "\"]" + after);
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_EQ(v->as_array().at(0).as_string(), want);

    // A fault after the escapes: the column counts from the start of the text.
    struct Fault {
      std::string text;
      std::string error;
    };
    const std::vector<Fault> faults = {
        {"\x01", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\x80", "invalid unicode code point"},
        {"\xE2\x82(", "invalid unicode code point"},
        {"\\q", "invalid escape"},
        {"\\ud800x", "unexpected end of hex escape"}};
    for (const auto& fault : faults) {
      for (std::size_t lead : {0u, 1u, 31u, 32u, 63u, 64u, 65u}) {
        std::string doc = "[\"" + raw + std::string(lead, 'z') + fault.text + "tail\"]" + after;
        auto bad = parse(doc);
        ASSERT_FALSE(bad) << testing::PrintToString(doc);
        // The column of the fault's first byte (1-based) for the bytes taken
        // as a whole: a malformed sequence and a control byte sit at their
        // first byte, an escape at the byte it went wrong on.
        std::size_t first = 2 + raw.size() + lead + 1;
        std::size_t column = first;
        if (fault.text == "\\q") column = first + 1;
        if (fault.text == "\\ud800x") column = first + 6;
        EXPECT_EQ(bad.error().message(), fault.error + " at line 1 column " + std::to_string(column))
            << "lead " << lead << " fault " << testing::PrintToString(fault.text);
      }
    }
  }
}

// Escapes split the string into runs; the first fault in text order wins,
// whether it is a malformed sequence, a bad escape or a control byte.
struct EscapedCase {
  const char* name;
  std::string before;  // after the padding
  std::string after;   // after the escape
  std::string error;   // with {} for the column of the fault
  std::size_t fault;   // the fault's offset from the padding's end
  friend void PrintTo(const EscapedCase& c, std::ostream* os) { *os << c.name; }
};

class EscapedRuns : public testing::TestWithParam<EscapedCase> {};

TEST_P(EscapedRuns, FirstFaultWins) {
  const EscapedCase& c = GetParam();
  for (std::size_t pad = 0; pad <= 40; ++pad) {
    std::string doc = "[\"" + std::string(pad, 'a') + c.before + "\\n" + c.after + "\"]";
    auto v = parse(doc);
    std::string col = std::to_string(pad + c.fault + 3);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << v.error().message();
      continue;
    }
    ASSERT_FALSE(v) << testing::PrintToString(doc);
    std::string want = c.error;
    want.replace(want.find("{}"), 2, col);
    EXPECT_EQ(v.error().message(), want) << testing::PrintToString(doc);
  }
}

INSTANTIATE_TEST_SUITE_P(
    StringScan, EscapedRuns,
    testing::Values(
        EscapedCase{"valid_both_sides", "\xC3\xA9", "\xE2\x82\xAC", "", 0},
        EscapedCase{"bad_before_escape", "x\xFFy", "ok", "invalid unicode code point at line 1 column {}", 1},
        EscapedCase{"cut_by_backslash", "\xE2\x82", "ok", "invalid unicode code point at line 1 column {}", 0},
        EscapedCase{"bad_after_escape", "ok", std::string(20, 'b') + "\xED\xA0\x80",
                    "invalid unicode code point at line 1 column {}", 24},
        EscapedCase{"bad_before_bad_escape", "\xC0\xAF", "\\q", "invalid unicode code point at line 1 column {}", 0},
        EscapedCase{"bad_before_control", "\xF5\x80\x80\x80", "\t", "invalid unicode code point at line 1 column {}", 0},
        EscapedCase{"bad_between_escapes", "ok", "z\x80\\tz", "invalid unicode code point at line 1 column {}", 5},
        EscapedCase{"bad_then_bad_escape", "ok", "z\x80\\q", "invalid unicode code point at line 1 column {}", 5},
        EscapedCase{"bad_escape_after_valid", "\xC3\xA9", "\\x",
                    "invalid escape at line 1 column {}", 5},
        EscapedCase{"control_after_valid", "\xC3\xA9", std::string(33, 'c') + "\x01",
                    "control character (\\u0000-\\u001F) found while parsing a string at line 1 column {}", 37}),
    [](const testing::TestParamInfo<EscapedCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace orvo::json
