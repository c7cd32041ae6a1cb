#pragma once

// The driver thread of one Pi or Oh My Pi process: the only writer of its
// input. It brings the session into the state the task asks for, then runs
// the handle's commands one at a time.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/pi/commands.hpp"
#include "providers/pi/rpc.hpp"
#include "providers/pi/turn_ledger.hpp"

namespace orvo::providers::pi {

// The waits of one driver; tests shorten them.
struct PiTimings {
  std::chrono::milliseconds rpc_timeout{10000};
  // The handle's wait for a fork or rollback.
  std::chrono::milliseconds copy_reply_timeout{60000};
  // Oh My Pi's whole-session copy helper.
  std::chrono::milliseconds clone_timeout{30000};
  // After input is closed: how long the agent may take to end on its own
  // before its group gets SIGTERM, and then how long before SIGKILL.
  std::chrono::milliseconds term_after{2000};
  std::chrono::milliseconds kill_after{3000};
};

struct PiDriverContext {
  PiVariant variant;
  protocol::RuntimeEventSender events;
  PiCommandReceiver commands;
  std::filesystem::path program;
  std::filesystem::path cwd;
  std::optional<std::filesystem::path> resume_session_file;
  // The resumed cursor's session id, which the agent must report back.
  std::optional<std::string> resume_session_id;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::shared_ptr<PiPendingRequests> pending;
  // Kept by the event reader; never empty.
  std::shared_ptr<PiTurnLedger> turns;
  // Shared with the event reader; closed by the driver when it ends.
  std::shared_ptr<PiInput> input;
  // The agent, for the bounded stop once input is closed; tests driving
  // the thread over their own pipes leave it empty.
  std::shared_ptr<platform::Process> child;
  PiTimings timings;
};

// The thread body. Closes the agent's input exactly once on every way out.
void run_pi_driver(PiDriverContext context);

// After input is closed: SIGTERM to the agent's group once `term_after`
// passed without its exit, SIGKILL `kill_after` later.
void stop_pi_bounded(platform::Process& child, const PiTimings& timings);

}  // namespace orvo::providers::pi
