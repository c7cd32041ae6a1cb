/*
 * Ignores SIGPIPE for the whole process, so one call covers every thread.
 */
#include "platform/signals.hpp"

#include <csignal>

namespace orvo::platform {

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace orvo::platform
