#pragma once

// The Computer Use slots of the launcher table. Computer Use is prepared by
// a module above the drivers, so the daemon hands its functions to the
// launcher table, which passes them to the drivers that take Computer Use.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "protocol/runtime_event.hpp"

namespace orvo::providers {

// What one launch with Computer Use is given.
struct ComputerUseLaunch {
  std::filesystem::path helper_executable;  // ORVO_COMPUTER_USE_SERVER
  std::filesystem::path js_repl;
  std::filesystem::path skill_file;
  std::filesystem::path process_directory;  // ORVO_COMPUTER_USE_PROCESS_DIRECTORY
  std::filesystem::path pi_extension;       // Pi's launch only
  std::string opencode_config;              // OpenCode's launch only: OPENCODE_CONFIG_CONTENT
  // The prepared runtime, kept for the life of the session: releasing the
  // last share stops its preview monitor and removes its process folder.
  std::shared_ptr<void> runtime;
};

using ComputerUsePreparer = std::function<Result<ComputerUseLaunch>(protocol::RuntimeEventSender events)>;

// An empty slot leaves the driver's own answer (no Computer Use to give).
struct ComputerUseSlots {
  ComputerUsePreparer pi;
  ComputerUsePreparer opencode;
};

}  // namespace orvo::providers
