#pragma once

#include <span>
#include <string_view>

namespace orvo::messages {

// One message key with its text in each locale. Every member views a
// string literal, so the rows can be referred to for the whole run.
struct MessageRow {
  std::string_view key;
  std::string_view en;
  std::string_view ja;
  std::string_view zh_cn;
};

// The rows of every key the daemon looks up, sorted by key in byte order,
// keys unique. The "_version" entry is not a row: the fill adds it.
std::span<const MessageRow> message_rows();

}  // namespace orvo::messages
