#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace orvo {

// Fills `out` from the kernel's random source (getrandom), retrying on
// interruption and short reads.
Result<void> fill_random(std::span<std::uint8_t> out);

}  // namespace orvo
