#pragma once

// The Computer Use slots of the launcher table. Computer Use is prepared by
// a module above the drivers, so the daemon hands its functions to the
// launcher table, which passes them to the drivers that take Computer Use.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
  // Grok Build's launch only: its isolated home (GROK_HOME), the skill's
  // text for "--rules=", and the credentials file (GROK_AUTH_PATH).
  std::filesystem::path grok_home;
  std::string grok_rules;
  std::optional<std::filesystem::path> grok_auth_path;
  // The prepared runtime (for Grok Build with its isolated home), kept for
  // the life of the session: releasing the last share stops its preview
  // monitor and removes its process folder.
  std::shared_ptr<void> runtime;
};

using ComputerUsePreparer = std::function<Result<ComputerUseLaunch>(protocol::RuntimeEventSender events)>;

// An empty slot leaves the driver's own answer (no Computer Use to give).
struct ComputerUseSlots {
  ComputerUsePreparer codex;
  ComputerUsePreparer pi;
  ComputerUsePreparer opencode;
  ComputerUsePreparer grok;
};

}  // namespace orvo::providers
