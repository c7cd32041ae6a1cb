#pragma once
// store and providers stand beside each other.
#include "protocol/task_values.hpp"
#include "providers/common/provider_transport.hpp"
