// What every driver shares names no driver.
#include "providers/pi/launch.hpp"
