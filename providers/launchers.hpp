#pragma once

#include "providers/common/provider_transport.hpp"

namespace orvo::providers {

// The launcher table of the daemon binary: a row for each driver built.
ProviderLaunchers production_launchers();

}  // namespace orvo::providers
