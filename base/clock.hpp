#pragma once

#include <cstdint>

namespace orvo {

// Milliseconds since the Unix epoch, the unit of every stored time.
std::uint64_t unix_millis();

}  // namespace orvo
