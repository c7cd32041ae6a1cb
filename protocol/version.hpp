#pragma once

// The version of the client protocol this daemon speaks: the hello of both
// sides and the ready line carry it.

#include <cstdint>

namespace orvo::protocol {

inline constexpr std::uint32_t kProtocolVersion = 4;

}  // namespace orvo::protocol
