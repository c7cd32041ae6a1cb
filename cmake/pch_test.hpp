// Precompiled once per test target: the standard headers and GoogleTest,
// which every test unit includes.
#pragma once

#include "pch_std.hpp"

#include <fstream>
#include <gtest/gtest.h>
