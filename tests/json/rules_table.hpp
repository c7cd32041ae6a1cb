/*
 * Runs a reading case against a type fixed at compile time while keeping the table itself free of
 * that type. A Row carries an instantiation of outcome, which folds reading and writing back into
 * one string, so check compares a success and a failure the same way.
 */
#pragma once

// A table of reading cases: (input, source) -> the record written back
// compactly, or the exact error text (a trailing "..." matches a prefix).

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "json/json.hpp"

namespace orvo::json::testing_table {

enum class From { text, buffered, parsed };

template <class T>
std::string outcome(std::string_view input, From from) {
  Result<T> r = [&]() -> Result<T> {
    if (from == From::text) return read<T>(input);
    auto v = parse(input);
    // Malformed text ends here for both tree sources, with the parser's own error.
    if (!v) return std::unexpected(v.error());
    if (from == From::buffered) return read_buffered<T>(std::move(*v));
    return read_value<T>(*v);
  }();
  if (!r) return r.error().message();
  auto text = to_string(*r);
  return text ? *text : text.error().message();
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
    // Drops the three dots; a shorter result fails the comparison, since substr clamps its length.
    std::string prefix = row.expected.substr(0, row.expected.size() - 3);
    EXPECT_EQ(got.substr(0, prefix.size()), prefix) << row.input << " -> " << got;
  } else {
    EXPECT_EQ(got, row.expected) << row.input;
  }
}

struct RowName {
  // GoogleTest needs these unique within a suite, in letters, digits and underscores.
  std::string operator()(const ::testing::TestParamInfo<Row>& p) const { return p.param.name; }
};

inline std::string nest(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace orvo::json::testing_table
