#pragma once

// Notices a `dsh web` process that ends on its own and tells every session
// of its server; a stop by the daemon is not reported.

#include <memory>

#include "base/error.hpp"
#include "json/value.hpp"
#include "providers/deepseek/router.hpp"
#include "providers/deepseek/stream.hpp"

namespace orvo::providers::deepseek {

struct DeepSeekChild;

// The synthetic "orvo/process-exited" server request carrying `message`.
json::Value build_deepseek_process_exit(std::string_view message);

// The body of "orvo-deepseek-process-monitor".
void watch_deepseek_process(std::shared_ptr<DeepSeekStreamRegistry> registry, std::shared_ptr<DeepSeekChild> child,
                            std::shared_ptr<DeepSeekEventRouter> router, DeepSeekTimings timings = {});

}  // namespace orvo::providers::deepseek
