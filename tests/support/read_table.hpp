#pragma once

// The one table harness for readers: (input, source) -> the value, or the
// exact error text. A source is JSON text, a buffered object (consumed) or a
// parsed value (left as it is); the in-memory sources get the input parsed
// into a tree first. Two forms of table share the reading:
//
//   Row{"name", outcome<T>, input, From::text, expected}
//       expected is the value written back compactly, or the exact error
//       (a trailing "..." matches a prefix);
//   check_reads<T>({{input, sources, T{...} or Fails{"message"}}, ...})
//       compares whole values, from every source named, and reads back
//       what it writes.

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/json.hpp"

namespace orvo::test_table {

// Sources, as bits so that a case can name several.
enum Source : unsigned { text = 1, buffered = 2, parsed = 4, in_memory = buffered | parsed, all = 7 };
using From = Source;

inline const char* source_name(unsigned source) {
  return source == text ? "text" : source == buffered ? "buffered" : "parsed";
}

// Reads `input` as R through codec C from one source; from text, only white
// space may follow the value.
template <class R, class C = json::Codec<R>>
Result<R> read_from(unsigned source, std::string_view input) {
  auto finish = [](json::ReadResult<R>&& r) -> Result<R> {
    if (!r) return std::unexpected(std::move(r.error()).to_error());
    return std::move(*r);
  };
  if (source == text) {
    json::TextReader reader(input);
    auto r = C::read(reader);
    if (r) {
      if (auto end = reader.end(); !end) return std::unexpected(std::move(end.error()).to_error());
    }
    return finish(std::move(r));
  }
  auto tree = json::parse(input);
  if (!tree) return std::unexpected(tree.error());
  if (source == buffered) return finish(C::read(json::ValueIn{*tree, json::Source::buffered, true}));
  return finish(C::read(json::ValueIn{*tree, json::Source::parsed, false}));
}

template <class R, class C = json::Codec<R>>
std::string show(const R& value) {
  json::Writer w;
  C::write(w, value);
  auto written = std::move(w).finish();
  return written ? *written : written.error().message();
}

// --- rows: the value written back, or the error ---

template <class T>
std::string outcome(std::string_view input, From from) {
  auto r = read_from<T>(from, input);
  if (!r) return r.error().message();
  return show<T>(*r);
}

struct Row {
  const char* name;
  std::function<std::string(std::string_view, From)> read;
  std::string input;
  From from;
  std::string expected;
};

inline void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

inline void check(const Row& row) {
  std::string got = row.read(row.input, row.from);
  if (row.expected.ends_with("...")) {
    std::string prefix = row.expected.substr(0, row.expected.size() - 3);
    EXPECT_EQ(got.substr(0, prefix.size()), prefix) << row.input << " -> " << got;
  } else {
    EXPECT_EQ(got, row.expected) << row.input;
  }
}

struct RowName {
  std::string operator()(const ::testing::TestParamInfo<Row>& p) const { return p.param.name; }
};

inline std::string nest(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// --- typed cases: the value itself, or the error ---

// An expected failure: the exact outermost message.
struct Fails {
  std::string message;
};

template <class R>
struct ReadCase {
  std::string_view input;
  unsigned sources;
  std::variant<R, Fails> want;
};

template <class R, class C = json::Codec<R>>
void check_reads(std::initializer_list<ReadCase<R>> cases) {
  for (const auto& c : cases) {
    for (unsigned source : {text, buffered, parsed}) {
      if ((c.sources & source) == 0) continue;
      SCOPED_TRACE(std::string(source_name(source)) + ": " + std::string(c.input));
      auto got = read_from<R, C>(source, c.input);
      if (const auto* want = std::get_if<R>(&c.want)) {
        if (!got) {
          ADD_FAILURE() << "failed: " << got.error().message();
          continue;
        }
        EXPECT_TRUE(*got == *want) << "read " << show<R, C>(*got) << ", want " << show<R, C>(*want);
        // Whatever form it came in, the value written reads back the same.
        auto again = read_from<R, C>(source, show<R, C>(*got));
        EXPECT_TRUE(again && *again == *got) << "written as " << show<R, C>(*got);
      } else {
        const auto& message = std::get<Fails>(c.want).message;
        if (got) {
          ADD_FAILURE() << "read " << show<R, C>(*got) << ", want failure " << message;
          continue;
        }
        EXPECT_EQ(got.error().message(), message);
      }
    }
  }
}

// Writes each value, checks the exact text, and reads the text back from
// every source as the same value.
template <class R, class C = json::Codec<R>>
void check_writes(std::initializer_list<std::pair<R, std::string_view>> cases) {
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(std::string(want));
    EXPECT_EQ((show<R, C>(value)), want);
    for (unsigned source : {text, buffered, parsed}) {
      SCOPED_TRACE(source_name(source));
      auto back = read_from<R, C>(source, want);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_TRUE(*back == value) << "read back " << show<R, C>(*back);
    }
  }
}

}  // namespace orvo::test_table
