#pragma once
// base may not use platform, although both are at the bottom.
#include "platform/files.hpp"
