#pragma once

// Which options an installed agent program knows, read from its --help.
// Some agents refuse an option they do not know before they do anything,
// and the daemon must start releases from before and after that option.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::providers {

// What `program --help` wrote on both streams, or nothing when it could not
// run or did not end within `limit` (its group is then killed). Kept for
// the daemon's life per canonical path, size and modification time, so a
// program replaced in place is asked again.
std::optional<std::string> program_help_text(const std::filesystem::path& program,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10));

// What `program args…` wrote on standard output, and on standard error
// too when `keep_stderr` (otherwise it goes to the null device); nothing
// when it could not run or did not end within `limit` (its group is then
// killed). Not cached.
std::optional<std::string> run_probe_command(const std::filesystem::path& program, std::vector<std::string> args,
                                             std::chrono::milliseconds limit, bool keep_stderr);

// Whether `help` lists `option` as a word of its own: no letter, digit or
// "-" right before or after it.
bool help_lists_option(std::string_view help, std::string_view option);

// The two together; false when the help cannot be read.
bool program_lists_option(const std::filesystem::path& program, std::string_view option);

// Tests only: forgets every answer.
void forget_program_help_for_testing();

}  // namespace orvo::providers
