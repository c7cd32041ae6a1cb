#pragma once

#include "providers/common/computer_use_slots.hpp"
#include "providers/common/provider_transport.hpp"

namespace orvo::providers {

// The launcher table of the daemon binary: a row for each driver built.
// Drivers that take Computer Use get it through `computer_use`'s slots; an
// empty slot leaves them without.
ProviderLaunchers production_launchers(const ComputerUseSlots& computer_use = {});

}  // namespace orvo::providers
