#pragma once

// Bytes carried as a base64 string, decoded while the value is read: a text
// that does not decode fails with the decoder's own message.

#include <cstdint>
#include <vector>

#include "base/base64.hpp"
#include "json/codec.hpp"

namespace orvo::json {

using Bytes = std::vector<std::uint8_t>;

struct Base64Bytes {
  static ReadResult<Bytes> decode(const std::string& text) {
    auto bytes = base64_decode(text);
    if (!bytes) return read_fail(bytes.error().message());
    return std::move(*bytes);
  }
  static ReadResult<Bytes> read(ValueIn in) {
    if (!in.value.is_string()) return std::unexpected(invalid_type(Unexpected::of(in.value), "a string"));
    return decode(in.value.as_string());
  }
  static ReadResult<Bytes> read(TextReader& r) {
    auto text = Codec<std::string>::read(r);
    if (!text) return std::unexpected(std::move(text.error()));
    auto bytes = decode(*text);
    if (!bytes) return std::unexpected(r.fix(std::move(bytes.error())));
    return bytes;
  }
  static void write(Writer& w, const Bytes& bytes) { w.string(base64_encode(bytes)); }
};

}  // namespace orvo::json
