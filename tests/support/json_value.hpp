#pragma once

#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "json/text_reader.hpp"

namespace orvo::test_support {

// The value of a JSON text the test itself wrote; text that does not parse
// fails the test and gives null.
inline json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

}  // namespace orvo::test_support
