#pragma once

// Commands built from their records and replies read back into records,
// for the end-to-end tests that speak in whole tasks.

#include <string>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "protocol/command.hpp"

namespace orvo::e2e {

inline std::string command_text(protocol::Command command) {
  auto text = json::to_string(command);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

template <class T>
T read_as(const json::Value* value) {
  EXPECT_NE(value, nullptr);
  if (value == nullptr) return T{};
  auto read = json::read_value<T>(*value);
  EXPECT_TRUE(read) << read.error().message();
  return read ? std::move(*read) : T{};
}

}  // namespace orvo::e2e
