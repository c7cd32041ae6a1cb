#pragma once

// Grok Build names its sessions some time after a turn. One short-lived
// thread per session at a time looks for that name on a fixed schedule.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/runtime_event.hpp"
#include "providers/acp/client.hpp"

namespace orvo::providers::acp {

// The waits before each attempt to read the title.
using GrokTitleSchedule = std::vector<std::chrono::milliseconds>;
// 0, 0.25, 0.75, 1.5, 3, 5, 7.5 and 10 s: about 28 s in all.
GrokTitleSchedule grok_title_schedule();

// The thread's body: waits and reads by the schedule; sends the first
// title found as `autoTitleUpdated` and sets the state to done, or sets it
// back to idle once the schedule is over. Reading Grok Build's session
// files is not part of this driver.
using GrokTitleReader =
    std::function<void(const GrokTitleSchedule& schedule, std::optional<std::filesystem::path> home,
                       std::string session_id, protocol::RuntimeEventSender events,
                       std::shared_ptr<GrokTitleState> state)>;

// The reader of this build: it can read no title, so the state goes back
// to idle at once.
void read_no_grok_title(const GrokTitleSchedule& schedule, std::optional<std::filesystem::path> home,
                        std::string session_id, protocol::RuntimeEventSender events,
                        std::shared_ptr<GrokTitleState> state);

// Starts the thread "orvo-grok-title" when the state is idle; otherwise,
// or when no thread can be started, does nothing (the state stays or goes
// back to idle).
void start_grok_title_thread(std::optional<std::filesystem::path> home, std::string session_id,
                             std::shared_ptr<GrokTitleState> state, protocol::RuntimeEventSender events,
                             GrokTitleSchedule schedule = grok_title_schedule(),
                             GrokTitleReader read = read_no_grok_title);

}  // namespace orvo::providers::acp
