#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "providers/common/provider_transport.hpp"
#include "usage/curl.hpp"

namespace orvo::daemon {

// The ready line written once to standard output, with its line feed.
std::string format_ready_line(std::string_view address, std::uint32_t pid);

// The daemon from start-up to the end of the accept loop. Success means an
// orderly shutdown. After --help it prints the usage and exits the process
// with code 0 instead of returning. Sessions are started through
// `launchers`.
// `curl_program` is the curl of the plan-usage fetches; only the test
// daemon names another one.
Result<void> run_daemon(std::span<const std::string_view> args, providers::ProviderLaunchers launchers,
                        std::filesystem::path curl_program = std::filesystem::path(usage::kSystemCurl));

// The whole process around run_daemon: reports a fatal error, makes sure no
// agent outlives the daemon, and leaves without static destructors.
[[noreturn]] void run_daemon_process(int argc, char** argv, providers::ProviderLaunchers launchers,
                                     std::filesystem::path curl_program = std::filesystem::path(usage::kSystemCurl));

}  // namespace orvo::daemon
