#pragma once

// The files Computer Use needs that ship with the desktop application, in
// the "Resources" folder of its layout: found from the application's
// executable, which is two folders below the application root. Nothing is
// cached: every call looks again.

#include <filesystem>

#include "base/error.hpp"
#include "platform/folders.hpp"

namespace orvo::computer_use {

// $ORVO_APP_EXECUTABLE taken as it is when set and not empty, else the
// daemon's own executable.
Result<std::filesystem::path> app_executable_path(const platform::EnvLookup& env = platform::process_env());

// The executable's folder and the folder above it, the application root.
struct AppLayout {
  std::filesystem::path executable;
  std::filesystem::path executable_dir;
  std::filesystem::path root;
};
// Fails with "Orvo executable has no parent directory" or "Orvo app bundle
// is malformed" when either parent is missing ("/" and "" have none).
Result<AppLayout> app_layout(const platform::EnvLookup& env = platform::process_env());

// Resources/skills: the skills root that holds orvo-computer-use/SKILL.md.
Result<std::filesystem::path> locate_computer_use_skill(const platform::EnvLookup& env = platform::process_env());
// Resources/computer-use/pi-extension.ts.
Result<std::filesystem::path> locate_pi_computer_use_extension(
    const platform::EnvLookup& env = platform::process_env());
// Resources/orvo_js_repl.
Result<std::filesystem::path> locate_js_repl(const platform::EnvLookup& env = platform::process_env());

// The skill file of a skills root.
std::filesystem::path computer_use_skill_file(const std::filesystem::path& skills_root);

}  // namespace orvo::computer_use
