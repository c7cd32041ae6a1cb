#pragma once

// What a header needs to declare that a type is read and written as JSON,
// without the toolkit: the entry points of one type, whose bodies one .cpp
// of the type's family compiles (see json/record.hpp for the whole recipe).
//
//   namespace orvo::protocol {
//   struct Prompt { std::string prompt; };
//   ORVO_JSON_DECLARE(Prompt);
//   }
//
// The entry points are found by argument-dependent lookup on json::Of<T>, so
// the macro stands in the namespace of the type (for a std::variant alias,
// the namespace of its alternatives).

#include <expected>

namespace orvo::json {

class TextReader;
class Writer;
class Value;
struct ValueIn;
struct ReadError;

template <class T>
using ReadResult = std::expected<T, ReadError>;

template <class T>
struct Codec;
// A JSON array read element by element through codec C (json/codec.hpp).
template <class T, class C = Codec<T>>
struct SequenceCodec;

// Names a type to the declaration hooks and entry points found by
// argument-dependent lookup: `json_record(Of<T>)`, `json_read(r, Of<T>)`.
template <class T>
struct Of {};

}  // namespace orvo::json

// Declares the entry points of T: read from text, read from a buffered or
// parsed value, write, and buffer (the value ahead as a tree that keeps only
// what a buffered reading of T looks at). ORVO_JSON_DEFINE(T) in the family's .cpp defines them.
#define ORVO_JSON_DECLARE(T)                                                                \
  ::orvo::json::ReadResult<T> json_read(::orvo::json::TextReader& reader, ::orvo::json::Of<T>); \
  ::orvo::json::ReadResult<T> json_read(::orvo::json::ValueIn in, ::orvo::json::Of<T>);         \
  void json_write(::orvo::json::Writer& writer, const T& value, ::orvo::json::Of<T>);                \
  ::orvo::json::ReadResult<::orvo::json::Value> json_buffer(::orvo::json::TextReader& reader, ::orvo::json::Of<T>)
