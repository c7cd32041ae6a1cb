#pragma once
// A header of a low module that includes one of the daemon.
#include "base/error.hpp"
#include "daemon/connection.hpp"
