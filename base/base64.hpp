#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvo {

// Standard base64 (RFC 4648 section 4), padded with "=".
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict decoding: the standard alphabet only, "=" padding to whole
// four-character groups, zero bits beyond the last decoded byte, and no
// white space. The empty text gives no bytes.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace orvo
