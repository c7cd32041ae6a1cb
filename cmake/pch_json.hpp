// Precompiled for targets above the JSON module: the standard headers, and
// the error and JSON toolkit headers that nearly all of their units include,
// whose templates clang then instantiates once per target.
#pragma once

#include "pch_std.hpp"

#include "base/error.hpp"
#include "json/json.hpp"
