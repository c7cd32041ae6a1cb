#pragma once
// A header of a low module that includes one of the daemon: the layer check must refuse it.
#include "base/error.hpp"
#include "daemon/connection.hpp"
