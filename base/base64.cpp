#include "base/base64.hpp"

#include <fmt/format.h>

namespace orvo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable {
  std::int8_t value[256];
};
constexpr DecodeTable make_decode_table() {
  DecodeTable table{};
  for (auto& v : table.value) v = -1;
  for (int i = 0; i < 64; ++i) table.value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
// A plain array read through pointers below: attachments run to tens of
// megabytes, and an unoptimised build would call an accessor per symbol.
constexpr DecodeTable kDecodeTable = make_decode_table();
constexpr const std::int8_t* kDecode = kDecodeTable.value;

std::unexpected<Error> invalid_symbol(std::string_view text, std::size_t offset) {
  return fail(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[offset])),
                          offset));
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Written through a pointer into a buffer of the final size: attachments
  // run to tens of megabytes, and a per-symbol append costs several times more.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* at = out.data();
  const std::uint8_t* const in = bytes.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    at[0] = kAlphabet[v >> 18 & 63];
    at[1] = kAlphabet[v >> 12 & 63];
    at[2] = kAlphabet[v >> 6 & 63];
    at[3] = kAlphabet[v & 63];
    at += 4;
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    at[0] = kAlphabet[v >> 18 & 63];
    at[1] = kAlphabet[v >> 12 & 63];
    at[2] = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    at[3] = '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Name a bad symbol before judging the length, so "AA E=" reports the space.
  std::size_t padding = 0;
  const char* const symbols_at = text.data();
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size; ++i) {
    char c = symbols_at[i];
    if (c == '=') {
      // Padding may only close the final group, at most two symbols long.
      if (i + 2 < size || size % 4 != 0) return invalid_symbol(text, i);
      ++padding;
      continue;
    }
    if (padding > 0 || kDecode[static_cast<unsigned char>(c)] < 0) return invalid_symbol(text, i);
  }
  if (size % 4 != 0) return fail(fmt::format("Invalid input length: {}", size));

  std::vector<std::uint8_t> out(size / 4 * 3);
  std::uint8_t* at = out.data();
  for (std::size_t i = 0; i < size; i += 4) {
    std::uint32_t v = 0;
    std::size_t symbols = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = symbols_at[i + k];
      if (c == '=') break;
      v |= static_cast<std::uint32_t>(kDecode[static_cast<unsigned char>(c)]) << (18 - 6 * k);
      ++symbols;
    }
    if (symbols < 2) return fail("Invalid padding");
    std::size_t bytes = symbols - 1;  // 4 symbols -> 3 bytes, 3 -> 2, 2 -> 1
    // Bits of the last symbol beyond the decoded bytes must be zero.
    std::uint32_t unused_mask = (1u << (24 - 8 * bytes)) - 1;
    if (v & unused_mask) {
      std::size_t last = i + symbols - 1;
      return fail(fmt::format("Invalid last symbol {}, offset {}.",
                              static_cast<unsigned>(static_cast<unsigned char>(text[last])), last));
    }
    at[0] = static_cast<std::uint8_t>(v >> 16);
    if (bytes > 1) at[1] = static_cast<std::uint8_t>(v >> 8);
    if (bytes > 2) at[2] = static_cast<std::uint8_t>(v);
    at += bytes;
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
  return out;
}

}  // namespace orvo
