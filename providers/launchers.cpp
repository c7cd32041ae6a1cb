/*
 * Fills the table through which provider sessions are started and forked. A row calls its
 * provider's launch function and hands the handle back as a ProviderTransport, while a native fork
 * entry turns a fork request into the cursor of the new session. Computer Use slots are copied
 * into the lambdas, so the table does not depend on the caller's ComputerUseSlots staying alive.
 * For ACP, Pi and OpenCode a filled slot is wrapped in a hook that maps the common launch record
 * onto the fields that driver takes, and the preparation runs only when the hook is called. Errors
 * of a launch, a fork or a preparation are passed on as the Result.
 */
#include "providers/launchers.hpp"

#include "platform/folders.hpp"
#include "providers/acp/launch.hpp"
#include "providers/acp/title.hpp"
#include "providers/amp/branch.hpp"
#include "providers/amp/driver.hpp"
#include "providers/claude/driver.hpp"
#include "providers/claude/fork.hpp"
#include "providers/codex/driver.hpp"
#include "providers/common/driver_factory.hpp"
#include "providers/grok/fork.hpp"
#include "providers/grok/session_files.hpp"
#include "providers/kimi/wire_log.hpp"
#include "providers/deepseek/launch.hpp"
#include "providers/pi/launch.hpp"
#include "providers/opencode/fork.hpp"
#include "providers/opencode/handle.hpp"

namespace orvo::providers {

namespace {

// The ACP driver reaches Grok's and Kimi's own session files, and Grok's
// Computer Use, only through these services.
acp::AcpServices acp_services(const ComputerUsePreparer& grok_computer_use) {
  // The defaults come first and only the services assigned below are replaced; the others stay as
  // the ACP driver set them.
  auto services = acp::default_acp_services();
  // Without the slot, the driver's own refusal stands.
  if (grok_computer_use) {
    // The closure holds its own copy of the preparer, since the parameter is only a reference and
    // the services are used after this function has returned.
    services.prepare_grok_computer_use = [grok_computer_use](protocol::RuntimeEventSender events)
        -> Result<acp::AcpComputerUse> {
      auto launch = ORVO_TRY(grok_computer_use(std::move(events)));
      // Only the fields the ACP driver takes are moved over; the rest of the launch record is
      // dropped with `launch`. Designated initializers must follow the order in which the struct
      // declares its fields.
      return acp::AcpComputerUse{.helper = std::move(launch.helper_executable),
                                 .process_directory = std::move(launch.process_directory),
                                 .grok_home = std::move(launch.grok_home),
                                 .rules = std::move(launch.grok_rules),
                                 .auth_path = std::move(launch.grok_auth_path),
                                 .runtime = std::move(launch.runtime)};
    };
  }
  // The lambda lets the default environment argument apply, and it is evaluated at each call, so a
  // later change of the Kimi home is seen. The size returned here serves as the `start` of the
  // failure lookup below.
  services.kimi_wire_log_size = [](std::string_view session_id) { return kimi::find_kimi_wire_log(session_id); };
  // Blocks the calling thread while it polls, up to the default limit of one second plus the last
  // pass when no failure turns up.
  services.kimi_turn_failure = [](std::string_view session_id, std::uint64_t start) {
    return kimi::poll_kimi_wire_log(session_id, start);
  };
  services.start_grok_title_thread = [](std::optional<std::filesystem::path> home, std::string session_id,
                                        std::shared_ptr<GrokTitleState> state, protocol::RuntimeEventSender events) {
    // The ACP side starts the thread and gets its body as a callback, which is where
    // read_grok_title is tied in. The argument orders differ: the service takes the state before
    // the events, the callback the events before the state.
    acp::start_grok_title_thread(
        std::move(home), std::move(session_id), std::move(state), std::move(events), acp::grok_title_schedule(),
        [](const acp::GrokTitleSchedule& schedule, std::optional<std::filesystem::path> title_home,
           std::string title_session_id, protocol::RuntimeEventSender title_events,
           std::shared_ptr<GrokTitleState> title_state) {
          // The schedule comes as a const reference and is copied into the request, which then
          // owns all it needs on its thread; the other arguments are moved. One attempt is made
          // for each delay in it.
          grok::read_grok_title({.session_id = std::move(title_session_id),
                                 .grok_home = std::move(title_home),
                                 .events = std::move(title_events),
                                 .state = std::move(title_state),
                                 .delays = schedule});
        });
  };
  return services;
}

}  // namespace

ProviderLaunchers production_launchers(const ComputerUseSlots& computer_use) {
  ProviderLaunchers launchers;
  // Rows are indexed by the numeric value of the provider kind, so the table has to be large
  // enough for each kind assigned here. Claude's launch takes no Computer Use slot.
  launchers.rows[static_cast<std::size_t>(protocol::ProviderKind::claude)] =
      [](DriverStartOptions options,
         protocol::RuntimeEventSender events) -> Result<std::shared_ptr<ProviderTransport>> {
    auto handle = ORVO_TRY(providers::claude::launch_claude_code(std::move(options), std::move(events)));
    return std::shared_ptr<ProviderTransport>(std::move(handle));
  };
  // One launcher serves the agents that speak this protocol; the kind reaches it as an argument
  // and is passed on to the driver.
  install_agent_protocol_launcher(
      launchers, [prepare = computer_use.grok](protocol::ProviderKind kind, DriverStartOptions options,
                                               protocol::RuntimeEventSender events)
                     -> Result<std::shared_ptr<ProviderTransport>> {
        // The services are built anew for each launch, so sessions do not share one set of
        // closures.
        auto handle = ORVO_TRY(
            providers::acp::launch_acp_agent(kind, std::move(options), std::move(events), acp_services(prepare)));
        return std::shared_ptr<ProviderTransport>(std::move(handle));
      });
  // Codex takes the slot as it is, without a hook around it; an empty slot is passed on too and
  // left for the driver to handle.
  launchers.rows[static_cast<std::size_t>(protocol::ProviderKind::codex)] =
      [prepare = computer_use.codex](DriverStartOptions options,
                                     protocol::RuntimeEventSender events) -> Result<std::shared_ptr<ProviderTransport>> {
    auto handle = ORVO_TRY(
        providers::codex::launch_codex_app_server(std::move(options), std::move(events), {}, prepare));
    return std::shared_ptr<ProviderTransport>(std::move(handle));
  };
  // Of the forks here, only this one also fills in the message ids and the source's resume point;
  // the others leave both empty and return just a cursor.
  launchers.native_forks.claude =
      [](protocol::fork_request::Claude request) -> Result<protocol::ProviderSessionForkResult> {
    auto fork = ORVO_TRY(providers::claude::fork_claude_session(request.session_id, request.title, request.resume_at, request.turn_count));
    return protocol::ProviderSessionForkResult{.cursor = std::move(fork.cursor),
                                               .message_ids = std::move(fork.message_ids),
                                               .source_resume_at = std::move(fork.source_resume_at)};
  };
  // Cursor's branch is made from the `source` in the request and the turn count, by a function
  // that lives in the claude namespace.
  launchers.native_forks.cursor =
      [](protocol::fork_request::Cursor request) -> Result<protocol::ProviderSessionForkResult> {
    auto cursor = ORVO_TRY(providers::claude::build_cursor_branch_context(request.source, request.turn_count));
    return protocol::ProviderSessionForkResult{.cursor = std::move(cursor), .message_ids = {}, .source_resume_at = {}};
  };
  launchers.rows[static_cast<std::size_t>(protocol::ProviderKind::amp)] =
      [](DriverStartOptions options,
         protocol::RuntimeEventSender events) -> Result<std::shared_ptr<ProviderTransport>> {
    auto handle = ORVO_TRY(providers::amp::launch_amp(std::move(options), std::move(events)));
    return std::shared_ptr<ProviderTransport>(std::move(handle));
  };
  // Amp's fork is given the binary and working folder as well as the thread, so the request has to
  // carry them.
  launchers.native_forks.amp = [](protocol::fork_request::Amp request) -> Result<protocol::ProviderSessionForkResult> {
    auto cursor = ORVO_TRY(providers::amp::create_amp_branch_thread(request.binary, request.cwd, request.thread_id,
                                                                    request.fork_context, request.turn_count));
    return protocol::ProviderSessionForkResult{.cursor = std::move(cursor), .message_ids = {}, .source_resume_at = {}};
  };
  // One launcher covers both flavours of Pi, told apart by the `oh_my_pi` flag.
  install_pi_launcher(launchers, [prepare = computer_use.pi](bool oh_my_pi, DriverStartOptions options,
                                                             protocol::RuntimeEventSender events)
                                     -> Result<std::shared_ptr<ProviderTransport>> {
    // The hooks are filled per launch. When no data folder can be found, `data_dir` keeps its
    // default and the launch still goes ahead.
    providers::pi::PiLaunchHooks hooks;
    // Each session's fork points are kept where the daemon keeps its tasks.
    if (auto data = platform::data_dir()) hooks.data_dir = std::move(*data);
    // Tested before wrapping: a lambda around an empty slot would itself count as a set hook, and
    // the driver could no longer tell that Computer Use is absent.
    if (prepare) {
      hooks.computer_use = [prepare](protocol::RuntimeEventSender sender) -> Result<providers::pi::PiComputerUse> {
        // The sender is the one given to the hook when it is called, as the launch's own `events`
        // is moved into launch_pi.
        auto launch = ORVO_TRY(prepare(std::move(sender)));
        return providers::pi::PiComputerUse{.extension = std::move(launch.pi_extension),
                                            .skill_file = std::move(launch.skill_file),
                                            .js_repl = std::move(launch.js_repl),
                                            .helper = std::move(launch.helper_executable),
                                            .process_dir = std::move(launch.process_directory),
                                            .runtime = std::move(launch.runtime)};
      };
    }
    auto handle = ORVO_TRY(providers::pi::launch_pi(oh_my_pi, std::move(options), std::move(events), std::move(hooks)));
    return std::shared_ptr<ProviderTransport>(std::move(handle));
  });
  // Without a Computer Use slot, a Computer Use start fails before any
  // server is touched.
  launchers.rows[static_cast<std::size_t>(protocol::ProviderKind::open_code)] =
      [prepare = computer_use.opencode](DriverStartOptions options,
                                        protocol::RuntimeEventSender events) -> Result<std::shared_ptr<ProviderTransport>> {
    providers::opencode::OpenCodeLaunchContext context;
    // As for Pi, the hook stays unset without a slot, which is what makes the driver refuse a
    // Computer Use start early.
    if (prepare) {
      context.computer_use = [prepare](protocol::RuntimeEventSender sender)
          -> Result<providers::opencode::OpenCodeComputerUse> {
        auto launch = ORVO_TRY(prepare(std::move(sender)));
        return providers::opencode::OpenCodeComputerUse{.config_text = std::move(launch.opencode_config),
                                                        .helper = std::move(launch.helper_executable),
                                                        .process_dir = std::move(launch.process_directory),
                                                        .runtime = std::move(launch.runtime)};
      };
    }
    auto handle = ORVO_TRY(providers::opencode::launch_opencode(std::move(options), std::move(events), context));
    return std::shared_ptr<ProviderTransport>(std::move(handle));
  };
  launchers.native_forks.open_code =
      [](protocol::fork_request::OpenCode request) -> Result<protocol::ProviderSessionForkResult> {
    auto cursor = ORVO_TRY(providers::opencode::fork_opencode_session(request.binary, request.cwd, request.session_id,
                                                                      request.turn_count));
    return protocol::ProviderSessionForkResult{.cursor = std::move(cursor), .message_ids = {}, .source_resume_at = {}};
  };
  // Grok's fork gets the whole request rather than single fields of it.
  launchers.native_forks.grok = [](protocol::fork_request::Grok request) -> Result<protocol::ProviderSessionForkResult> {
    auto cursor = ORVO_TRY(providers::grok::fork_grok_session(request));
    return protocol::ProviderSessionForkResult{.cursor = std::move(cursor), .message_ids = {}, .source_resume_at = {}};
  };
  // This function already has the shape of a row, so it is stored without a lambda; no Computer
  // Use slot reaches it.
  launchers.rows[static_cast<std::size_t>(protocol::ProviderKind::deep_seek)] = providers::deepseek::open_deepseek_session;
  return launchers;
}

}  // namespace orvo::providers
