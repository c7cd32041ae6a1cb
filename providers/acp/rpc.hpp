#pragma once

// JSON-RPC 2.0 as an agent speaks it on its standard streams: one message
// per line. This is the reading half: splitting the agent's output into
// lines and telling requests, notifications and answers apart.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"

namespace orvo::providers::acp {

// A request id: null, a whole number or a string. Two ids are equal only
// when they are of the same kind with the same value.
struct RpcId {
  std::variant<std::nullptr_t, std::int64_t, std::uint64_t, std::string> value;

  static RpcId number(std::int64_t n);
  // Nothing for a value that cannot be an id (a fraction, an object, …).
  static std::optional<RpcId> from_json(const json::Value& value);
  json::Value to_json() const;
  // As the front end sees it: a string unchanged, a number in decimal,
  // null as "null".
  std::string text() const;

  friend bool operator==(const RpcId&, const RpcId&) = default;
};

// An error answer, ours or the agent's.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInternalError = -32603;

// The message, or the code when the message is empty, then ": " and the
// data written as JSON indented by two blanks per level when there is data.
std::string rpc_error_text(const RpcError& error);

struct RpcRequest {
  RpcId id;
  std::string method;
  json::Value params;  // null when absent
};
struct RpcNotification {
  std::string method;
  json::Value params;
};
// An answer to one of our requests: a result or an error.
struct RpcAnswer {
  RpcId id;
  std::variant<json::Value, RpcError> outcome;
};
using RpcMessage = std::variant<RpcRequest, RpcNotification, RpcAnswer>;

// A message with `method` and `id` is a request of the agent, with `method`
// alone a notification, with `id` and no `method` an answer. Anything else,
// a line that is not JSON included, is nothing.
std::optional<RpcMessage> read_rpc_message(std::string_view line);
std::optional<RpcMessage> read_rpc_message(json::Value value);

// Splits bytes as they arrive into lines: the line feed ends a line and a
// carriage return before it is dropped. A line over `max_line_bytes` is
// skipped as it arrives, so memory stays bounded whatever the agent writes.
class RpcLineSplitter {
 public:
  explicit RpcLineSplitter(std::size_t max_line_bytes);

  // Hands every complete line in `bytes` to `on_line`.
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      const auto end = bytes.find('\n');
      if (end == std::string_view::npos) {
        append(bytes);
        return;
      }
      if (partial_.empty() && !skipping_) {
        if (end <= max_line_bytes_ + 1) {
          const auto line = strip_cr(bytes.substr(0, end));
          if (line.size() <= max_line_bytes_) on_line(line);
        }
      } else {
        append(bytes.substr(0, end));
        if (!skipping_) {
          const auto line = strip_cr(partial_);
          if (line.size() <= max_line_bytes_) on_line(line);
        }
        partial_.clear();
        skipping_ = false;
      }
      bytes.remove_prefix(end + 1);
    }
  }
  // The end of the stream: a last line without a line feed still counts.
  template <class OnLine>
  void finish(OnLine&& on_line) {
    if (!partial_.empty() && !skipping_) {
      const auto line = strip_cr(partial_);
      if (line.size() <= max_line_bytes_) on_line(line);
    }
    partial_.clear();
    skipping_ = false;
  }

 private:
  static std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  void append(std::string_view piece);

  std::size_t max_line_bytes_;
  std::string partial_;
  bool skipping_ = false;
};

}  // namespace orvo::providers::acp
