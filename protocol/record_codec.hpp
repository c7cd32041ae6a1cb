#pragma once

// Declares the codec of a record whose field table lives in its family's
// .cpp, so that a file passing the record around does not compile its reader.

#include "json/error.hpp"

namespace orvo::json {
class TextReader;
class Writer;
struct ValueIn;
template <class T>
struct Codec;
template <class T>
struct Record;

// "struct Name", what errors about a record expect.
template <class T>
const std::string& record_expecting() {
  static const std::string text = "struct " + std::string(Record<T>::name);
  return text;
}
}  // namespace orvo::json

#define ORVO_DECLARE_CODEC(T)                                  \
  template <>                                                  \
  struct orvo::json::Codec<T> {                                \
    static orvo::json::ReadResult<T> read(orvo::json::TextReader& r); \
    static orvo::json::ReadResult<T> read(orvo::json::ValueIn in);    \
    static void write(orvo::json::Writer& w, const T& value);         \
  }

// In the family's .cpp, after the Record<T> declaration: the codec declared
// above, through the record engine.
#define ORVO_DEFINE_RECORD_CODEC(T)                                                            \
  namespace orvo::json {                                                                       \
  ReadResult<T> Codec<T>::read(TextReader& r) { return detail::RecordEngine<T>::read_text(r, record_expecting<T>()); } \
  ReadResult<T> Codec<T>::read(ValueIn in) { return detail::RecordEngine<T>::read_value(in, record_expecting<T>()); }  \
  void Codec<T>::write(Writer& w, const T& value) { detail::RecordEngine<T>::write(w, value); }  \
  }

// The same for a union, through the union engine.
#define ORVO_DEFINE_UNION_CODEC(T)                                                      \
  namespace orvo::json {                                                                \
  ReadResult<T> Codec<T>::read(TextReader& r) { return detail::UnionEngine<T>::read(r); } \
  ReadResult<T> Codec<T>::read(ValueIn in) { return detail::UnionEngine<T>::read(in); }   \
  void Codec<T>::write(Writer& w, const T& value) { detail::UnionEngine<T>::write(w, value); } \
  }
