#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvo {

class Uuid {
 public:
  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

  // Reads 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in
  // braces, or behind "urn:uuid:"; digits in either case, any version.
  // Failures read "UUID parsing failed: " followed by the fault.
  static Result<Uuid> parse(std::string_view text);
  // A random version 4 UUID. Aborts only if the kernel's random source fails.
  static Uuid new_v4();

  bool is_nil() const { return bytes_ == std::array<std::uint8_t, 16>{}; }
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  // Hyphenated lower case.
  std::string to_string() const;
  static constexpr std::size_t kTextSize = 36;
  // The same 36 characters written at `out`, for a writer that builds a
  // larger text.
  void write_text(char* out) const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace orvo

template <>
struct std::hash<orvo::Uuid> {
  std::size_t operator()(const orvo::Uuid& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
