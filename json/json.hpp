#pragma once

// The JSON module's entry points.
//
//   auto v = json::parse(text);                    // Result<Value>
//   auto p = json::read<ComputerPermissions>(text); // a whole document, straight from text
//   auto c = json::read_buffered<Command>(std::move(value)); // a buffered object, consumed
//   auto g = json::read_value<ThreadGoal>(value);  // a parsed value, left as it is
//   auto s = json::to_string(record);              // compact; Result<std::string>
//   auto f = json::to_string_pretty(record);       // indented, for the state files
//
// A record type reaches here through its entry points (ORVO_JSON_DECLARE),
// so this header does not compile its reader; see json/record.hpp.
//
// Errors carry the texts of the reading rules; errors met in text end with
// " at line L column C". An error met in a buffered body read on behalf of a
// document (a union's variant fields) has no position of its own, and a
// top-level one stays without.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/codec.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace orvo::json {

// Reads one T from a whole JSON text; only white space may follow it.
template <class T>
Result<T> read(std::string_view text) {
  TextReader reader(text);
  auto v = Codec<T>::read(reader);
  if (!v) return std::unexpected(std::move(v.error()).to_error());
  if (auto e = reader.end(); !e) return std::unexpected(std::move(e.error()).to_error());
  return std::move(*v);
}

// Reads one T from a buffered object, taking over its strings and values.
template <class T>
Result<T> read_buffered(Value&& value) {
  auto v = Codec<T>::read(ValueIn{value, Source::buffered, true});
  if (!v) return std::unexpected(std::move(v.error()).to_error());
  return std::move(*v);
}

// Reads one T from a parsed value, which stays unchanged.
template <class T>
Result<T> read_value(const Value& value) {
  auto v = Codec<T>::read(ValueIn{const_cast<Value&>(value), Source::parsed, false});
  if (!v) return std::unexpected(std::move(v.error()).to_error());
  return std::move(*v);
}

template <class T>
void write(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

template <class T>
Result<std::string> to_string(const T& value, Style style = Style::compact) {
  Writer w(style);
  Codec<T>::write(w, value);
  return std::move(w).finish();
}

template <class T>
Result<std::string> to_string_pretty(const T& value) {
  return to_string(value, Style::pretty);
}

// The record as an in-memory value, keys in the written order.
template <class T>
Result<Value> to_value(const T& value) {
  auto text = to_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse(*text);
}

}  // namespace orvo::json
