#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "providers/common/provider_transport.hpp"

namespace orvo::daemon {

// The ready line written once to standard output, with its line feed.
std::string format_ready_line(std::string_view address, std::uint32_t pid);

// The daemon from start-up to the end of the accept loop. Success means an
// orderly shutdown. After --help it prints the usage and exits the process
// with code 0 instead of returning. Sessions are started through
// `launchers`.
Result<void> run_daemon(std::span<const std::string_view> args, providers::ProviderLaunchers launchers);

// The whole process around run_daemon: reports a fatal error, makes sure no
// agent outlives the daemon, and leaves without static destructors.
[[noreturn]] void run_daemon_process(int argc, char** argv, providers::ProviderLaunchers launchers);

}  // namespace orvo::daemon
