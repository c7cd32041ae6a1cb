#pragma once

#include "core/provider_transport.hpp"

namespace orvo::core::driver {

// The launcher table of the daemon binary: a row for each driver built.
ProviderLaunchers production_launchers();

}  // namespace orvo::core::driver
