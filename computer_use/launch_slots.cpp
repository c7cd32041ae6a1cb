#include "computer_use/launch_slots.hpp"

#include <memory>

#include "computer_use/opencode_config.hpp"
#include "computer_use/resources.hpp"

namespace orvo::computer_use {

namespace {

providers::ComputerUseLaunch launch_of(ComputerUseRuntime runtime) {
  const ComputerUsePaths paths = runtime.paths();
  return providers::ComputerUseLaunch{.helper_executable = paths.helper_executable,
                                      .js_repl = paths.js_repl,
                                      .skill_file = paths.skill_file,
                                      .process_directory = paths.process_directory,
                                      .runtime = std::make_shared<ComputerUseRuntime>(std::move(runtime))};
}

// OpenCode never takes the Grok branch.
struct NoGrokHome {};
Result<NoGrokHome> no_grok_home(const ComputerUsePaths&) { return fail("Grok home is not prepared here"); }

}  // namespace

providers::ComputerUseSlots computer_use_launch_slots(platform::EnvLookup env) {
  providers::ComputerUseSlots slots;
  slots.pi = [env](protocol::RuntimeEventSender events) -> Result<providers::ComputerUseLaunch> {
    auto runtime = ORVO_TRY(prepare_computer_use_runtime(std::move(events), env));
    // A missing extension releases the runtime prepared for it.
    auto extension = ORVO_TRY(locate_pi_computer_use_extension(env));
    auto launch = launch_of(std::move(runtime));
    launch.pi_extension = std::move(extension);
    return launch;
  };
  slots.opencode = [env](protocol::RuntimeEventSender events) -> Result<providers::ComputerUseLaunch> {
    auto setup = ORVO_TRY(
        apply_opencode_computer_use_config(protocol::ProviderKind::open_code, std::move(events), no_grok_home, env));
    auto launch = launch_of(std::move(setup.runtime));
    launch.opencode_config = std::move(std::get<std::string>(setup.setup));
    return launch;
  };
  return slots;
}

}  // namespace orvo::computer_use
