#pragma once
// SipHash with a configurable number of compression and finalisation
// rounds, fed incrementally. The skills catalogue keys its rows with
// SipHash-1-3 under zero keys, so that a key is the same in every run.
#include <cstdint>
#include <string_view>

namespace orvo::catalogs {

template <int CompressionRounds, int FinalRounds>
class SipHasher {
 public:
  explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0)
      : v0_(0x736f6d6570736575ULL ^ k0),
        v1_(0x646f72616e646f6dULL ^ k1),
        v2_(0x6c7967656e657261ULL ^ k0),
        v3_(0x7465646279746573ULL ^ k1) {}

  void write(std::string_view bytes) {
    for (const char c : bytes) write_u8(static_cast<std::uint8_t>(c));
  }
  void write_u8(std::uint8_t byte) {
    tail_ |= static_cast<std::uint64_t>(byte) << (8 * (length_ & 7));
    ++length_;
    if ((length_ & 7) == 0) {
      absorb(tail_);
      tail_ = 0;
    }
  }
  void write_u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) write_u8(static_cast<std::uint8_t>(value >> (8 * i)));
  }

  // The 64-bit digest of everything written; the hasher is left unchanged.
  std::uint64_t finish() const {
    SipHasher copy = *this;
    const std::uint64_t last = copy.tail_ | (static_cast<std::uint64_t>(copy.length_) << 56);
    copy.absorb(last);
    copy.v2_ ^= 0xff;
    for (int i = 0; i < FinalRounds; ++i) copy.round();
    return copy.v0_ ^ copy.v1_ ^ copy.v2_ ^ copy.v3_;
  }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void absorb(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < CompressionRounds; ++i) round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

}  // namespace orvo::catalogs
