#pragma once

// Table-driven checks of record readers over the three sources a record can
// come from: JSON text, a buffered object and a parsed value. Every row that
// reads is also written and read back.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"

namespace orvo::protocol::testing {

enum Source : unsigned { text = 1, buffered = 2, parsed = 4, in_memory = buffered | parsed, all = 7 };

inline const char* source_name(unsigned source) {
  return source == text ? "text" : source == buffered ? "buffered" : "parsed";
}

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

// Reads `input` as R through codec C from one source. The in-memory sources
// get the input parsed into a tree first.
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
  if (!tree) return fail("test input does not parse: " + tree.error().message());
  if (source == buffered) return finish(C::read(json::ValueIn{*tree, json::Source::buffered, true}));
  return finish(C::read(json::ValueIn{*tree, json::Source::parsed, false}));
}

template <class R, class C = json::Codec<R>>
std::string show(const R& record) {
  json::Writer w;
  C::write(w, record);
  auto text = std::move(w).finish();
  return text ? *text : "<unwritable: " + text.error().message() + ">";
}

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
        // Whatever form it came in, the record written reads back the same.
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

// Writes each record, checks the exact text, and reads the text back from
// every source as the same record.
template <class R, class C = json::Codec<R>>
void check_writes(std::initializer_list<std::pair<R, std::string_view>> cases) {
  for (const auto& [record, want] : cases) {
    SCOPED_TRACE(std::string(want));
    EXPECT_EQ((show<R, C>(record)), want);
    for (unsigned source : {text, buffered, parsed}) {
      SCOPED_TRACE(source_name(source));
      auto back = read_from<R, C>(source, want);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_TRUE(*back == record) << "read back " << show<R, C>(*back);
    }
  }
}

}  // namespace orvo::protocol::testing
