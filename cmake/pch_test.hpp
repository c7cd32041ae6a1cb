// Precompiled once per test target: the standard headers and GoogleTest,
// which every test unit includes, and the JSON toolkit where the target
// links it.
#pragma once

#ifdef ORVO_PCH_JSON
#include "pch_json.hpp"
#else
#include "pch_std.hpp"
#endif

#include <fstream>
#include <gtest/gtest.h>
