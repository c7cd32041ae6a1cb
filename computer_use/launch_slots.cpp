/*
 * Fills the launcher's Computer Use slots with one function each for Codex, Pi, OpenCode and Grok.
 * Nothing is prepared when the slots are made; a slot does its work when called, and hands back
 * its first error instead of a launch. A successful launch carries the runtime's paths along with
 * a shared owner of the runtime, so the runtime lives as long as some copy of that pointer does.
 */
#include "computer_use/launch_slots.hpp"

#include <memory>

#include "computer_use/opencode_config.hpp"
#include "computer_use/resources.hpp"
#include "providers/grok/isolated_home.hpp"

namespace orvo::computer_use {

namespace {

// Fills in the paths alone. The caller still has to set the runtime member, or nothing keeps the
// runtime behind these paths alive.
providers::ComputerUseLaunch launch_with_runtime_paths(const ComputerUsePaths& paths) {
  return providers::ComputerUseLaunch{.helper_executable = paths.helper_executable,
                                      .js_repl = paths.js_repl,
                                      .skill_file = paths.skill_file,
                                      .process_directory = paths.process_directory};
}

providers::ComputerUseLaunch launch_of(ComputerUseRuntime runtime) {
  // The paths must be read first, because the next line moves the runtime away.
  auto launch = launch_with_runtime_paths(runtime.paths());
  launch.runtime = std::make_shared<ComputerUseRuntime>(std::move(runtime));
  return launch;
}

// OpenCode never takes the Grok branch.
struct NoGrokHome {};
// Fills the callback parameter that the OpenCode call has to pass. If it were ever called, its
// error would fail the launch.
Result<NoGrokHome> no_grok_home(const ComputerUsePaths&) { return fail("Grok home is not prepared here"); }

// What a Grok Build session keeps. Members go in reverse order, so the
// runtime is released first: its monitor stops and its process folder,
// the isolated home inside it, is removed.
struct GrokComputerUseState {
  providers::grok::IsolatedGrokHome home;
  ComputerUseRuntime runtime;
};

Result<providers::grok::IsolatedGrokHome> isolated_grok_home_for(const ComputerUsePaths& paths,
                                                                 const platform::EnvLookup& env) {
  return providers::grok::prepare_isolated_grok_home({.helper = paths.helper_executable,
                                                      .js_repl = paths.js_repl,
                                                      .skill_file = paths.skill_file,
                                                      .process_dir = paths.process_directory},
                                                     env);
}

}  // namespace

// Each slot captures its own copy of the lookup, since the slots run after this function has
// returned.
providers::ComputerUseSlots computer_use_launch_slots(platform::EnvLookup env) {
  providers::ComputerUseSlots slots;
  slots.codex = [env](protocol::RuntimeEventSender events) -> Result<providers::ComputerUseLaunch> {
    return launch_of(ORVO_TRY(prepare_computer_use_runtime(std::move(events), env)));
  };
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
    // The setup holds one of several types, and std::get throws if it is not the configuration
    // text. Moving the runtime out above leaves this member untouched.
    launch.opencode_config = std::move(std::get<std::string>(setup.setup));
    return launch;
  };
  slots.grok = [env](protocol::RuntimeEventSender events) -> Result<providers::ComputerUseLaunch> {
    auto setup = ORVO_TRY(apply_opencode_computer_use_config(
        protocol::ProviderKind::grok, std::move(events),
        [&env](const ComputerUsePaths& paths) { return isolated_grok_home_for(paths, env); }, env));
    // A reference into setup, not a copy. The three assignments below copy from it and must come
    // before the state takes the home by move.
    auto& home = std::get<providers::grok::IsolatedGrokHome>(setup.setup);
    // launch_of would make the runtime the sole thing owned; here it has to share an owner with
    // the home, so only the paths are filled in.
    auto launch = launch_with_runtime_paths(setup.runtime.paths());
    launch.grok_home = home.home;
    launch.grok_rules = home.rules;
    launch.grok_auth_path = home.auth_path;
    // One owner for both, so that the home and the runtime are released together in the order the
    // struct sets.
    launch.runtime = std::make_shared<GrokComputerUseState>(
        GrokComputerUseState{.home = std::move(home), .runtime = std::move(setup.runtime)});
    return launch;
  };
  return slots;
}

}  // namespace orvo::computer_use
