#pragma once

// Grok Build's own methods beside the Agent Client Protocol: the ACP driver
// reads its notifications, and the fork of a Grok session calls its fork
// method. They share one vendor namespace.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace orvo::providers {

inline constexpr std::string_view kGrokVendorNamespace = "_x.ai";
// The copy of a session that Grok's own server makes for a fork.
inline constexpr std::string_view kGrokSessionForkMethod = "_x.ai/session/fork";

// Whether a Grok task's title thread runs, shared by the ACP driver, which
// starts at most one at a time by moving idle to running, and the thread.
enum class GrokTitlePhase : std::uint8_t { idle = 0, running = 1, delivered = 2 };
using GrokTitleState = std::atomic<GrokTitlePhase>;

}  // namespace orvo::providers
