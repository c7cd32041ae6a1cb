#include "base/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace orvo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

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
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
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
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // Padding may only close the final group, at most two symbols long.
      if (i + 2 < text.size() || text.size() % 4 != 0) return invalid_symbol(text, i);
      ++padding;
      continue;
    }
    if (padding > 0 || kDecode[static_cast<unsigned char>(c)] < 0) return invalid_symbol(text, i);
  }
  if (text.size() % 4 != 0) return fail(fmt::format("Invalid input length: {}", text.size()));

  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::uint8_t* at = out.data();
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    std::size_t symbols = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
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
