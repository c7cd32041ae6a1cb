#include "providers/common/driver_factory.hpp"
#include "providers/claude/driver.hpp"
