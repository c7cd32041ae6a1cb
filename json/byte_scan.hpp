#pragma once

// Eight-bytes-at-a-time scanning of string text, shared by the reader and
// the writer so that both agree on which bytes leave the fast path.

#include <cstdint>

namespace orvo::json::detail {

inline constexpr std::uint64_t kByteOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kByteHighBits = 0x8080808080808080ULL;

// The high bit of every byte of `w` that is a quote, a backslash or a control
// character (bytes above the first flagged one may be flagged falsely; the
// lowest flagged byte is always a true one).
inline std::uint64_t quote_backslash_or_control(std::uint64_t w) {
  std::uint64_t quote = w ^ (kByteOnes * '"');
  std::uint64_t slash = w ^ (kByteOnes * '\\');
  std::uint64_t has_quote = (quote - kByteOnes) & ~quote;
  std::uint64_t has_slash = (slash - kByteOnes) & ~slash;
  std::uint64_t has_ctrl = (w - kByteOnes * 0x20) & ~w;
  return (has_quote | has_slash | has_ctrl) & kByteHighBits;
}

}  // namespace orvo::json::detail
