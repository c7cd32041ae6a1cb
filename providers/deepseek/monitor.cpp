/*
 * Polls the child's exit status until the registry is closed or the process is found to have
 * ended, then routes one synthetic event and finishes. The event's payload has no sessionId, so
 * route_deepseek_event hands it to the subscribers of every session. A failed status query ends
 * the watch the same way as an exit and differs only in the message.
 */
#include "providers/deepseek/monitor.hpp"

#include <thread>

#include "base/uuid.hpp"
#include "providers/deepseek/server.hpp"

namespace orvo::providers::deepseek {

json::Value build_deepseek_process_exit(std::string_view message) {
  json::Value payload{json::Object{}};
  payload.insert("type", "orvo/process-exited");
  payload.insert("message", message);
  json::Value event{json::Object{}};
  event.insert("type", "server-request");
  event.insert("rpcId", "orvo-process-" + Uuid::new_v4().to_string());
  event.insert("method", "orvo/process-exited");
  event.insert("payload", std::move(payload));
  return event;
}

void watch_deepseek_process(std::shared_ptr<DeepSeekStreamRegistry> registry, std::shared_ptr<DeepSeekChild> child,
                            std::shared_ptr<DeepSeekEventRouter> router, DeepSeekTimings timings) {
  while (!registry->closed.load()) {
    // Declared outside the locked block so that routing and sleeping happen with the child's mutex
    // free; a stop needs that mutex to end the process.
    Result<std::optional<platform::ExitStatus>> status;
    {
      std::lock_guard lock(child->mutex);
      // The stop may have reaped it while this thread slept.
      if (registry->closed.load()) return;
      status = child->process.try_wait();
    }
    if (!status) {
      route_deepseek_event(*router,
                           build_deepseek_process_exit("could not observe DeepSeek Harness: " + status.error().message()));
      return;
    }
    if (*status) {
      route_deepseek_event(*router, build_deepseek_process_exit("DeepSeek Harness exited (" +
                                                                platform::exit_status_text(**status) + ")"));
      return;
    }
    std::this_thread::sleep_for(timings.monitor_period);
  }
}

}  // namespace orvo::providers::deepseek
