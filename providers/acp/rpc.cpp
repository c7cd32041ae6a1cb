/*
 * Sorts what an agent writes into requests, notifications and answers, and converts ids and errors
 * between JSON and their own types. The text form of read_rpc_message parses a line and hands the
 * value to the JSON form, which finds the known members, decides the kind and moves the parts out.
 * Input that fits no kind gives an empty result. The splitter's append keeps the unfinished line
 * that its feed and finish complete.
 */
#include "providers/acp/rpc.hpp"

#include <cmath>
#include <limits>

#include "json/text_reader.hpp"
#include "json/writer.hpp"

namespace orvo::providers::acp {

RpcId RpcId::number(std::int64_t n) { return RpcId{n}; }

std::optional<RpcId> RpcId::from_json(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null: return RpcId{nullptr};
    case json::Kind::string: return RpcId{value.as_string()};
    case json::Kind::i64: return RpcId{value.as_i64()};
    case json::Kind::u64: {
      // One kind for every number that fits, so that 5 read as unsigned
      // and 5 we numbered ourselves compare equal.
      const auto n = value.as_u64();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return RpcId{static_cast<std::int64_t>(n)};
      // Only numbers above the signed maximum stay unsigned, 9223372036854775808 being the first.
      return RpcId{n};
    }
    default: return std::nullopt;
  }
}

json::Value RpcId::to_json() const {
  return std::visit(
      [](const auto& v) -> json::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          return json::Value(nullptr);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return v < 0 ? json::Value::i64(v) : json::Value(v);
        else
          return json::Value(v);
      },
      value);
}

std::string RpcId::text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          return "null";
        else if constexpr (std::is_same_v<T, std::string>)
          return v;
        else
          return std::to_string(v);
      },
      value);
}

std::string rpc_error_text(const RpcError& error) {
  std::string text = error.message.empty() ? std::to_string(error.code) : error.message;
  if (error.data) {
    text += ": ";
    text += json::to_string(*error.data, json::Style::pretty);
  }
  return text;
}

namespace {

// An error member as the protocol defines it; anything else is not one.
std::optional<RpcError> read_error(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  RpcError error;
  const auto* code = value.find("code");
  // A missing code leaves 0, but one that is there must be a number that fits. A fraction is cut
  // toward zero, so -32000.7 gives -32000. The 9.0e18 bound stays below the signed limit of about
  // 9.22e18, as casting a float beyond that range is undefined.
  if (code && code->is_i64())
    error.code = code->as_i64();
  else if (code && code->is_u64() &&
           code->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    error.code = static_cast<std::int64_t>(code->as_u64());
  else if (code && code->is_f64() && std::isfinite(code->as_f64()) && std::abs(code->as_f64()) < 9.0e18)
    error.code = static_cast<std::int64_t>(code->as_f64());
  else if (code)
    return std::nullopt;
  if (const auto* message = value.find("message"); message && message->is_string())
    error.message = message->as_string();
  if (const auto* data = value.find("data")) error.data = *data;
  return error;
}

}  // namespace

std::optional<RpcMessage> read_rpc_message(json::Value value) {
  if (!value.is_object()) return std::nullopt;
  auto& members = value.as_object();
  json::Value* method = nullptr;
  json::Value* id = nullptr;
  json::Value* params = nullptr;
  json::Value* result = nullptr;
  json::Value* error = nullptr;
  for (auto& member : members) {
    // The first of a repeated key wins, as json::Value::find reads it.
    auto take = [&](json::Value*& slot) {
      if (!slot) slot = &member.value;
    };
    if (member.key == "method")
      take(method);
    else if (member.key == "id")
      take(id);
    else if (member.key == "params")
      take(params);
    else if (member.key == "result")
      take(result);
    else if (member.key == "error")
      take(error);
  }
  // The slots point into `value`, which this function owns, so the parts can be moved out instead
  // of copied.
  json::Value params_value = params ? std::move(*params) : json::Value();
  if (method) {
    if (!method->is_string()) return std::nullopt;
    // An id of null counts as present, so such a message is a request with a null id and not a
    // notification.
    if (!id) return RpcNotification{std::move(method->as_string()), std::move(params_value)};
    auto request_id = RpcId::from_json(*id);
    if (!request_id) return std::nullopt;
    return RpcRequest{std::move(*request_id), std::move(method->as_string()), std::move(params_value)};
  }
  if (!id) return std::nullopt;
  auto answer_id = RpcId::from_json(*id);
  if (!answer_id) return std::nullopt;
  // An error that is not null wins over a result, and an unreadable one discards the whole
  // message. With neither member, the answer is a null result.
  if (error && !error->is_null()) {
    auto read = read_error(*error);
    if (!read) return std::nullopt;
    return RpcAnswer{std::move(*answer_id), std::move(*read)};
  }
  return RpcAnswer{std::move(*answer_id), result ? std::move(*result) : json::Value()};
}

std::optional<RpcMessage> read_rpc_message(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return std::nullopt;
  return read_rpc_message(std::move(*value));
}

RpcLineSplitter::RpcLineSplitter(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

// Once a line is too long, its remaining pieces are dropped here until feed meets the line feed or
// finish ends the stream.
void RpcLineSplitter::append(std::string_view piece) {
  if (skipping_) return;
  // Room for the limit and a carriage return that may yet be dropped.
  if (partial_.size() + piece.size() > max_line_bytes_ + 1) {
    skipping_ = true;
    // Swapping with an empty string gives the memory back, which clear() need not do.
    std::string().swap(partial_);
    return;
  }
  partial_.append(piece);
}

}  // namespace orvo::providers::acp
