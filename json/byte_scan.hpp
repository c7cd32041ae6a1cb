#pragma once

// Scanning of string text many bytes at a time, shared by the reader and the
// writer so that both agree on which bytes leave the fast path.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// How many of the 16 bytes at `p` come before the first that is a quote, a
// backslash, a control character or (with `StopAtHigh`) from 0x80; 16 when
// none is.
template <bool StopAtHigh>
inline std::size_t plain_prefix16(const char* p) {
#if defined(__SSE2__)
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  // A signed compare: bytes from 0x80 count as below the space as well.
  __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  if constexpr (!StopAtHigh) low = _mm_andnot_si128(v, low);  // keep only 0x00-0x1F
  unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(hits, low)));
  return mask == 0 ? 16 : static_cast<std::size_t>(__builtin_ctz(mask));
#else
  for (std::size_t half = 0; half < 16; half += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + half, 8);
    std::uint64_t special = quote_backslash_or_control(w);
    if constexpr (StopAtHigh) special |= w & kByteHighBits;
    if (special != 0) return half + static_cast<std::size_t>(__builtin_ctzll(special) / 8);
  }
  return 16;
#endif
}

// The first byte in [p, end) that is a quote, a backslash or a control
// character, or with `StopAtHigh` also any byte from 0x80 (the start or
// middle of a multi-byte sequence); `end` when there is none.
template <bool StopAtHigh>
inline const char* find_string_special(const char* p, const char* end) {
  while (end - p >= 16) {
    std::size_t plain = plain_prefix16<StopAtHigh>(p);
    if (plain < 16) return p + plain;
    p += 16;
  }
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t special = quote_backslash_or_control(w);
    if constexpr (StopAtHigh) special |= w & kByteHighBits;
    if (special != 0) return p + __builtin_ctzll(special) / 8;
    p += 8;
  }
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (StopAtHigh && c >= 0x80)) return p;
  }
  return end;
}

}  // namespace orvo::json::detail
