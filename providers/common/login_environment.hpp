#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvo::providers {

// (name, value) pairs in their captured order.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The user's login environment, captured at most once per daemon run. It
// is absent until the capture stores it and never changes afterwards.

// A copy of the captured pairs; empty when nothing was captured.
EnvPairs captured_shell_environment();

// The value of the captured entry named exactly "PATH", if any.
std::optional<std::string> captured_path();

// Stores the capture when none is stored yet; true when this call stored it.
bool store_captured_environment(EnvPairs pairs);

// Tests only: replaces or clears the stored capture.
void replace_captured_environment_for_testing(std::optional<EnvPairs> pairs);

}  // namespace orvo::providers
