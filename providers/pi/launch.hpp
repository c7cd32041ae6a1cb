#pragma once

// Starting one Pi or Oh My Pi process in its RPC mode for a task, with its
// four threads: the event reader, the driver thread, the standard-error
// watcher and the exit watcher, which reports the exit last.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "providers/common/provider_transport.hpp"
#include "providers/pi/driver.hpp"
#include "providers/pi/handle.hpp"

namespace orvo::providers::pi {

// Prepares Computer Use for one Pi launch. The launcher table passes it in:
// Computer Use lives above the drivers.
using PiComputerUsePreparer = std::function<Result<PiComputerUse>(protocol::RuntimeEventSender events)>;

struct PiLaunchHooks {
  PiComputerUsePreparer computer_use;
  PiTimings timings;
  // The daemon's data folder, where each session's fork points are kept
  // for later runs; without it they live only as long as the process.
  std::optional<std::filesystem::path> data_dir;
};

// The last error line the standard-error watcher reported.
struct PiStderrError {
  std::mutex mutex;
  std::optional<std::string> text;
};

// What a launch decides before it starts anything: the arguments and the
// environment added.
struct PiLaunchPlan {
  PiVariant variant;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> resume_session_file;
  // The id the resumed session must come back with.
  std::optional<std::string> resume_session_id;
  std::optional<PiComputerUse> computer_use;
};

// The checks in order (access, cursor, model), then Computer Use for Pi.
// `lists_approve` says whether the installed Pi lists "--approve"; it is
// asked for Pi only, and only once the checks passed.
Result<PiLaunchPlan> plan_pi_launch(bool oh_my_pi, const std::function<bool()>& lists_approve,
                                    const DriverStartOptions& options, const protocol::RuntimeEventSender& events,
                                    const PiComputerUsePreparer& prepare);

Result<std::shared_ptr<PiDriverHandle>> launch_pi(bool oh_my_pi, DriverStartOptions options,
                                                  protocol::RuntimeEventSender events, PiLaunchHooks hooks = {});

// The thread bodies, public for tests that drive them over their own pipes.
void read_pi_stderr(PiVariant variant, protocol::RuntimeEventSender events, std::shared_ptr<PiStderrError> last,
                    platform::UniqueFd error_output);

}  // namespace orvo::providers::pi
