#pragma once

// Amp's thread commands (list, export, new) run once each, with both
// outputs read whole. Each run has a time limit: a hung `amp` would hold a
// title thread or a fork's request thread, and its child, for ever.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace orvo::providers::amp {

struct AmpRunOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::uint32_t code = 0;  // 128 + N for a death by signal N
};

// `binary` with `args` in `cwd`, through the child command every agent
// gets, standard input from the null device. Fails with the start or wait
// error, or "timed out after …" once the limit has passed, when the
// child's process group has been killed.
Result<AmpRunOutput> run_amp_command(const std::filesystem::path& binary, const std::filesystem::path& cwd,
                                     std::vector<std::string> args, std::chrono::milliseconds limit);

// Standard error as text (invalid UTF-8 replaced), trimmed of White_Space.
std::string amp_stderr_text(const AmpRunOutput& output);

}  // namespace orvo::providers::amp
