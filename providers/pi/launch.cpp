/*
 * Plans a launch, starts the agent and connects the threads that serve it. The plan checks the
 * options and settles arguments and environment first, so a refused request starts no agent. The
 * driver and the event reader then share the input, the pending requests and the turn ledger,
 * while the returned handle holds the sending end of the command channel. Error lines from the
 * agent become events, and the latest one is kept for the exit report.
 */
#include "providers/pi/launch.hpp"

#include <thread>

#include "base/unicode.hpp"
#include "messages/lookup.hpp"
#include "providers/common/command_env.hpp"
#include "providers/common/driver_child.hpp"
#include "providers/common/driver_factory.hpp"
#include "providers/common/driver_teardown.hpp"
#include "providers/common/driver_threads.hpp"
#include "providers/common/help_probe.hpp"
#include "providers/common/pipe_lines.hpp"
#include "providers/pi/reader.hpp"

namespace orvo::providers::pi {

namespace rt = protocol::runtime_event;

namespace {

// The result of the send is dropped on purpose: a thread goes on with its work even if nobody
// receives events any more.
void emit(const protocol::RuntimeEventSender& events, protocol::RuntimeEvent event) {
  (void)events.send(std::move(event));
}

// The cursor's variant index picks the entry, so this list must follow the order of the variant's
// alternatives: index 2 gives Codex's name. Adding or moving an alternative there needs the same
// change here, as a wrong order still compiles.
std::string_view cursor_provider_name(const protocol::ProviderResumeCursor& cursor) {
  static constexpr std::array<protocol::ProviderKind, 11> kinds{
      protocol::ProviderKind::amp,   protocol::ProviderKind::claude,    protocol::ProviderKind::codex,
      protocol::ProviderKind::cursor, protocol::ProviderKind::open_code, protocol::ProviderKind::deep_seek,
      protocol::ProviderKind::fx,    protocol::ProviderKind::grok,      protocol::ProviderKind::kimi,
      protocol::ProviderKind::oh_my_pi, protocol::ProviderKind::pi};
  return provider_info(kinds[cursor.index()]).display_name;
}

// Takes over both thread handles and the kept error text. The callbacks refer to the local `name`,
// so they are valid only during this call.
void wait_pi_exit(PiVariant variant, std::shared_ptr<platform::Process> child, protocol::RuntimeEventSender events,
                  std::thread reader, std::thread stderr_thread, std::shared_ptr<PiStderrError> last) {
  const std::string name(variant.display_name());
  report_driver_child_exit(
      std::move(child), std::move(events), std::move(reader), std::move(stderr_thread),
      {.explained = stderr_error_kept(last->mutex, last->text),
       .exit_error =
           [&](std::uint32_t code) {
             return messages::message_text("errors.provider_rpc_exited",
                                           {{"provider", name}, {"status", platform::exit_status_text(code)}});
           },
       .unread_status =
           [&](const Error& error) {
             return messages::message_text("errors.read_provider_exit_status",
                                           {{"provider", name + " RPC"}, {"error", error.diagnostic()}});
           }});
}

}  // namespace

void read_pi_stderr(PiVariant variant, protocol::RuntimeEventSender events, std::shared_ptr<PiStderrError> last,
                    platform::UniqueFd error_output) {
  for_each_pipe_line(error_output.get(), [&](std::string_view line) {
    // Matches the word anywhere and in any case, so "TypeError: x" is reported and so is "0
    // errors". Only the copy used for the search is lowered; the message keeps its own case.
    if (to_ascii_lower(line).find("error") == std::string::npos) return;
    std::string message = std::string(variant.display_name()) + ": " + std::string(trim_white_space(line));
    {
      // Stored before the event is sent, because sending moves the message away. The inner block
      // ends the lock first, so the mutex is not held during the send.
      std::lock_guard lock(last->mutex);
      last->text = message;
    }
    emit(events, rt::Error{std::move(message)});
  });
}

Result<PiLaunchPlan> plan_pi_launch(bool oh_my_pi, const std::function<bool()>& lists_approve,
                                    const DriverStartOptions& options, const protocol::RuntimeEventSender& events,
                                    const PiComputerUsePreparer& prepare) {
  PiLaunchPlan plan;
  // `approves` starts as true and stays so for Oh My Pi, which returns early below; for Pi the
  // answer of `lists_approve` replaces it.
  plan.variant = PiVariant{oh_my_pi, true};
  const std::string name(plan.variant.display_name());
  if (options.mode != protocol::RuntimeMode::full_access || options.interaction_mode != protocol::InteractionMode::build)
    return fail(name + " currently supports Build with Full access only");
  if (options.provider_cursor) {
    // Tells two failures apart: a null pointer means the cursor is of another provider, a pointer
    // to an empty optional means the right provider without a session file. It points into
    // `options`, so nothing is copied until the path is known to be there.
    const std::optional<std::filesystem::path>* file = nullptr;
    if (oh_my_pi) {
      if (const auto* own = std::get_if<protocol::OhMyPiResumeCursor>(&*options.provider_cursor))
        file = &own->session_file;
    } else if (const auto* own = std::get_if<protocol::PiResumeCursor>(&*options.provider_cursor)) {
      file = &own->session_file;
    }
    if (file) plan.resume_session_id = protocol::get_resume_cursor_id(*options.provider_cursor);
    if (!file)
      return fail("cannot resume " + name + " from a " +
                  std::string(cursor_provider_name(*options.provider_cursor)) + " cursor");
    if (!*file) return fail("cannot resume " + name + " because its native session file is missing");
    plan.resume_session_file = **file;
  }
  if (options.model) {
    // Split only to check the form, and the parts are dropped. The driver later gets the model
    // text unchanged, so a malformed one fails here, before a process exists.
    if (auto split = split_pi_model_id(*options.model); !split) return fail(std::move(split.error()));
  }
  plan.args = {"--mode", "rpc"};
  // Oh My Pi's plan ends here with "--mode rpc --yolo": no question about "--approve", no added
  // environment and no Computer Use.
  if (oh_my_pi) {
    plan.args.emplace_back("--yolo");
    return plan;
  }
  // Asked only once the options passed: the answer may cost a run of the
  // program.
  plan.variant.approves = lists_approve();
  if (plan.variant.approves) plan.args.emplace_back("--approve");
  plan.env.emplace_back("PI_SKIP_VERSION_CHECK", "1");
  // Without a way to prepare Computer Use the daemon has none to give.
  if (!options.computer_use_enabled || !prepare) return plan;
  // Prepared after the other checks, so a refused launch leaves no runtime behind. A failure here
  // fails the whole plan; the agent is not started without Computer Use instead.
  auto computer_use = ORVO_TRY(prepare(events));
  plan.args.insert(plan.args.end(),
                   {"--extension", computer_use.extension.string(), "--skill", computer_use.skill_file.string()});
  plan.env.emplace_back("ORVO_JS_REPL_SERVER", computer_use.js_repl.string());
  plan.env.emplace_back("ORVO_COMPUTER_USE_SERVER", computer_use.helper.string());
  plan.env.emplace_back("ORVO_COMPUTER_USE_PROCESS_DIRECTORY", computer_use.process_dir.string());
  // Moved last, since the lines above still read its paths. It then passes to the handle, which
  // keeps the runtime alive while the task runs.
  plan.computer_use = std::move(computer_use);
  return plan;
}

Result<std::shared_ptr<PiDriverHandle>> launch_pi(bool oh_my_pi, DriverStartOptions options,
                                                  protocol::RuntimeEventSender events, PiLaunchHooks hooks) {
  // Only a Pi that lists "--approve" is started with it; every published
  // release refuses the option and exits before reading a command.
  auto lists_approve = [&] { return program_lists_option(options.binary, "--approve"); };
  // `lists_approve` refers to the local `options`, so it may be called only while this function
  // runs, as the planning does.
  auto plan = ORVO_TRY(plan_pi_launch(oh_my_pi, lists_approve, options, events, hooks.computer_use));
  const PiVariant variant = plan.variant;
  const std::string name(variant.display_name());

  auto command = new_child_command(options.binary);
  command.args = std::move(plan.args);
  for (auto& [key, value] : plan.env) command.set_env(key, value);
  command.working_dir = options.cwd;
  // The stop callback holds its own copy of the timings, so it does not depend on `hooks`.
  auto launched = ORVO_TRY(start_driver_child(
      std::move(command), "failed to start `" + options.binary.string() + " --mode rpc`", name,
      [timings = hooks.timings](platform::Process& child) { stop_pi_bounded(child, timings); }));
  auto child = launched.process;

  // The receiver goes to the driver thread. The sender stays here until the threads are up,
  // because the shutdown hook below needs it, and only then moves into the handle.
  auto [command_sender, command_receiver] = channel<PiDriverCommand>();
  auto pending = std::make_shared<PiPendingRequests>();
  std::optional<PiForkPointStore> fork_points;
  // The variant selects the product's folder, so Pi and Oh My Pi sessions with equal ids do not
  // share a record. Without a data folder the ledger is given no store.
  if (hooks.data_dir) fork_points = PiForkPointStore{*hooks.data_dir, variant};
  auto turns = std::make_shared<PiTurnLedger>(std::move(fork_points));
  auto shared_input = std::make_shared<PiInput>(std::move(launched.input));

  // Held by a shared pointer so that the thread body can be copied; the body moves the context out
  // when it runs, so it must run only once. The descriptors below are wrapped for the same reason.
  auto driver_context = std::make_shared<PiDriverContext>(PiDriverContext{
      .variant = variant,
      .events = events,
      .commands = std::move(command_receiver),
      .program = options.binary,
      .cwd = options.cwd,
      .resume_session_file = plan.resume_session_file,
      .resume_session_id = plan.resume_session_id,
      .model = options.model,
      .reasoning_effort = options.reasoning_effort,
      .pending = pending,
      .turns = turns,
      .input = shared_input,
      .child = child,
      .timings = hooks.timings,
  });
  auto last = std::make_shared<PiStderrError>();
  auto error_fd = std::make_shared<platform::UniqueFd>(std::move(launched.error_output));
  // The thread bodies own or share what they use, but the `writer_started` and `shutdown` hooks
  // refer to locals of this function, so they must not be called after it returns. Once the writer
  // has started, the guard on the child is released, as the driver then closes the input itself.
  ORVO_TRY_VOID(start_driver_threads({
      .program = "pi",
      .reader = [context = PiReaderContext{variant, shared_input, events, pending, turns},
                 fd = std::make_shared<platform::UniqueFd>(std::move(launched.output))]() mutable {
        read_pi_events(std::move(context), std::move(*fd));
      },
      .writer = [driver_context]() mutable { run_pi_driver(std::move(*driver_context)); },
      .stderr_reader = [variant, events, last, error_fd]() mutable {
        read_pi_stderr(variant, std::move(events), std::move(last), std::move(*error_fd));
      },
      .wait_exit = [variant, child, events, last](std::thread reader, std::thread stderr_reader) mutable {
        wait_pi_exit(variant, std::move(child), std::move(events), std::move(reader), std::move(stderr_reader),
                     std::move(last));
      },
      .writer_started = [&launched] { launched.abandon.release(); },
      .shutdown = [&command_sender] { (void)command_sender.send(pi_command::Shutdown{}); },
  }));
  // The handle's destructor sends the shutdown command, so dropping the last reference to the
  // handle is what ends the driver.
  return std::make_shared<PiDriverHandle>(variant, std::move(command_sender), std::move(plan.computer_use),
                                          hooks.timings.copy_reply_timeout);
}

}  // namespace orvo::providers::pi
