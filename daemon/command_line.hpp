#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace orvo::daemon {

inline constexpr std::string_view kUsageText =
    "usage: orvo-daemon [--bind ADDRESS] [--allow-non-loopback] [--parent-pid PID] "
    "[--allow-origin ORIGIN]...\n";

// The parsed command line; lives only during start-up.
struct DaemonArgs {
  std::string bind = "127.0.0.1:0";
  bool allow_non_loopback = false;
  std::optional<std::uint32_t> parent_pid;
  std::vector<std::string> allow_origins;
};

// `--help` or `-h` was met: the usage text is to be printed.
struct HelpRequested {};

using CommandLine = std::variant<DaemonArgs, HelpRequested>;

// Reads the arguments after the program name, in order; the first error ends
// the parse and later arguments are not examined.
Result<CommandLine> parse_daemon_args(std::span<const std::string_view> args);

// An unsigned 32-bit decimal process id: optional "+", then digits.
Result<std::uint32_t> parse_process_id(std::string_view text);

// The exact origin texts; duplicates collapse.
std::set<std::string> build_origin_allowlist(const std::vector<std::string>& origins);

}  // namespace orvo::daemon
