#pragma once

// What a record family's .cpp includes: the whole engine, and
// ORVO_JSON_DEFINE(T), which compiles the entry points that the header's
// ORVO_JSON_DECLARE(T) promised, after T's declaration (json_record,
// json_union or json_enum) in the same namespace.

#include "json/json.hpp"
#include "json/record.hpp"
#include "json/union.hpp"

namespace orvo::json::detail {

// The engine in place for whichever declaration T has.
template <class T>
auto engine_of() {
  if constexpr (RecordType<T>) return RecordCodec<T>{};
  else if constexpr (UnionType<T>) return UnionCodec<T>{};
  else if constexpr (EnumType<T>) return EnumCodec<T>{};
  else static_assert(RecordType<T>, "ORVO_JSON_DEFINE needs a json_record, json_union or json_enum declaration");
}

template <class T>
using EngineOf = decltype(engine_of<T>());

}  // namespace orvo::json::detail

#define ORVO_JSON_DEFINE(T)                                                                        \
  ::orvo::json::ReadResult<T> json_read(::orvo::json::TextReader& reader, ::orvo::json::Of<T>) {  \
    return ::orvo::json::detail::EngineOf<T>::read(reader);                                     \
  }                                                                                              \
  ::orvo::json::ReadResult<T> json_read(::orvo::json::ValueIn in, ::orvo::json::Of<T>) {          \
    return ::orvo::json::detail::EngineOf<T>::read(in);                                         \
  }                                                                                              \
  void json_write(::orvo::json::Writer& writer, const T& value, ::orvo::json::Of<T>) {            \
    ::orvo::json::detail::EngineOf<T>::write(writer, value);                                    \
  }                                                                                              \
  ::orvo::json::ReadResult<::orvo::json::Value> json_buffer(::orvo::json::TextReader& reader,      \
                                                            ::orvo::json::Of<T>) {                \
    return ::orvo::json::detail::buffer_for<::orvo::json::detail::EngineOf<T>>(reader);         \
  }                                                                                              \
  static_assert(true, "")
