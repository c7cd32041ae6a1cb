/*
 * Keeps title lookups to one at a time per shared state: the starter moves the state from idle to
 * running, then hands it to a reader on a new thread, which must set it again before it ends.
 */
#include "providers/acp/title.hpp"

#include "base/thread.hpp"

namespace orvo::providers::acp {

using std::chrono::milliseconds;

GrokTitleSchedule grok_title_schedule() {
  return {milliseconds(0),    milliseconds(250),  milliseconds(750),  milliseconds(1500),
          milliseconds(3000), milliseconds(5000), milliseconds(7500), milliseconds(10000)};
}

void read_no_grok_title(const GrokTitleSchedule&, std::optional<std::filesystem::path>, std::string,
                        protocol::RuntimeEventSender, std::shared_ptr<GrokTitleState> state) {
  state->store(kGrokTitleIdle);
}

void start_grok_title_thread(std::optional<std::filesystem::path> home, std::string session_id,
                             std::shared_ptr<GrokTitleState> state, protocol::RuntimeEventSender events,
                             GrokTitleSchedule schedule, GrokTitleReader read) {
  auto expected = kGrokTitleIdle;
  // Checks and claims in one atomic step, so of two callers at once only one starts a thread.
  if (!state->compare_exchange_strong(expected, kGrokTitleRunning)) return;
  auto started = spawn_thread("orvo-grok-title", [home = std::move(home), session_id = std::move(session_id),
                                                  state, events = std::move(events), schedule = std::move(schedule),
                                                  read = std::move(read)]() mutable {
    read(schedule, std::move(home), std::move(session_id), std::move(events), std::move(state));
  });
  // Gives the claim back, or every later call would return at the exchange above. The lambda
  // copies `state` instead of moving it, so it is still usable here.
  if (!started) state->store(kGrokTitleIdle);
}

}  // namespace orvo::providers::acp
