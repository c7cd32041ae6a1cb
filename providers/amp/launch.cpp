/*
 * Turns a task's start options into a running `amp` child with its threads, and holds the body of
 * the stderr thread. launch_amp plans the arguments first, so a refused option or cursor starts no
 * process; then it starts the child, announces a continued thread and starts the threads. Commands
 * flow from the returned handle through a channel to the writer, while events go out through the
 * caller's sender. AmpShared links the threads for turn ends, titles and the stderr error.
 */
#include <thread>

#include "base/unicode.hpp"
#include "messages/lookup.hpp"
#include "providers/amp/driver.hpp"
#include "providers/amp/reader.hpp"
#include "providers/common/command_env.hpp"
#include "providers/common/driver_child.hpp"
#include "providers/common/driver_factory.hpp"
#include "providers/common/driver_teardown.hpp"
#include "providers/common/driver_threads.hpp"
#include "providers/common/pipe_lines.hpp"
#include "providers/common/provider_text.hpp"

namespace orvo::providers::amp {

namespace rt = protocol::runtime_event;

namespace {

void send(const protocol::RuntimeEventSender& events, protocol::RuntimeEvent event) {
  (void)events.send(std::move(event));
}

}  // namespace

bool is_amp_thread_id(std::string_view id) {
  if (id.size() < 3 || !id.starts_with("T-")) return false;
  for (char c : id.substr(2)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string amp_exit_message(std::uint32_t code) {
  return messages::message_text("errors.provider_exited",
                                {{"provider", "Amp"}, {"status", platform::exit_status_text(code)}});
}

Result<AmpLaunchPlan> plan_amp_launch(const DriverStartOptions& options) {
  // The arguments below include --dangerously-allow-all in every plan, so a stricter mode could
  // not be honoured and is refused here.
  if (options.mode != protocol::RuntimeMode::full_access || options.interaction_mode != protocol::InteractionMode::build)
    return fail("Amp currently supports Build with Full access only");
  AmpLaunchPlan plan;
  if (options.provider_cursor) {
    const auto* amp = std::get_if<protocol::AmpResumeCursor>(&*options.provider_cursor);
    if (!amp) {
      return fail("cannot resume Amp from a " + std::string(cursor_display_name(*options.provider_cursor)) +
                  " cursor");
    }
    // An empty id means a new thread: no `threads continue`, though fork_context is still taken
    // over.
    if (!amp->thread_id.empty()) {
      if (!is_amp_thread_id(amp->thread_id)) return fail("invalid Amp thread ID");
      plan.thread_id = amp->thread_id;
    }
    plan.fork_context = amp->fork_context;
  }
  // The subcommand and its id lead, and the options follow. Thread T-1 with model m and the fast
  // tier gives `threads continue T-1`, the four fixed flags, then `--mode m --fast`.
  if (plan.thread_id) plan.args = {"threads", "continue", *plan.thread_id};
  for (const char* fixed : {"--execute", "--stream-json-thinking", "--stream-json-input", "--dangerously-allow-all"})
    plan.args.emplace_back(fixed);
  if (options.model) {
    // The task's model is Amp's mode.
    plan.args.emplace_back("--mode");
    plan.args.push_back(*options.model);
  }
  if (options.reasoning_effort) {
    plan.args.emplace_back("--effort");
    plan.args.push_back(*options.reasoning_effort);
  }
  if (options.service_tier == "fast") plan.args.emplace_back("--fast");
  return plan;
}

void read_amp_stderr(protocol::RuntimeEventSender events, std::shared_ptr<AmpShared> shared,
                     platform::UniqueFd error_output) {
  // Only the lines the error extraction can use are kept: from the first
  // one mentioning "error", at most as many as it looks at.
  constexpr std::size_t kKeptLines = 6;
  std::vector<std::string> kept;
  for_each_pipe_line(error_output.get(), [&](std::string_view line) {
    // Unwanted lines are dropped but reading goes on, so a chatty child does not block on a full
    // stderr pipe. Blank lines do not use up the six.
    if (is_blank(line) || kept.size() >= kKeptLines) return;
    // Just the first kept line must mention the word, in upper or lower case: `warn`, `Error: x`,
    // `at y` keeps the last two.
    if (kept.empty() && to_ascii_lower(line).find("error") == std::string::npos) return;
    kept.emplace_back(line);
  });
  error_output.reset();
  auto text = extract_stderr_error(kept);
  if (!text) return;
  std::string message = "Amp: " + *text;
  {
    // Stored before this thread ends, because the process watch joins it and then looks here. The
    // send waits until the lock is released.
    std::lock_guard lock(shared->stderr_mutex);
    shared->stderr_error = message;
  }
  send(events, rt::Error{std::move(message)});
}

Result<std::shared_ptr<AmpDriverHandle>> launch_amp(DriverStartOptions options, protocol::RuntimeEventSender events,
                                                    AmpTimings timings) {
  auto plan = ORVO_TRY(plan_amp_launch(options));
  auto command = new_child_command(options.binary);
  command.working_dir = options.cwd;
  command.args = std::move(plan.args);
  // The callback stops the child if the launch is abandoned. writer_started below releases that
  // guard, since from then on the writer does the stopping.
  auto launched = ORVO_TRY(start_driver_child(std::move(command), "failed to start `amp` in streaming-input mode", "Amp",
                                              [timings](platform::Process& child) { stop_amp_child(child, timings); }));
  auto child = launched.process;

  // Before any thread exists, so it precedes every event of this launch.
  if (plan.thread_id) send(events, rt::Connected{protocol::AmpResumeCursor{*plan.thread_id, plan.fork_context}});

  auto [command_sender, command_receiver] = channel<AmpDriverCommand>();
  auto shared = std::make_shared<AmpShared>();

  AmpReaderContext reader_context{events, options.binary, options.cwd, shared, timings};
  // The lambdas hold these through shared pointers and move the contents out when they run, so
  // each of those thread bodies can run just once.
  auto receiver = std::make_shared<Receiver<AmpDriverCommand>>(std::move(command_receiver));
  auto input_fd = std::make_shared<platform::UniqueFd>(std::move(launched.input));
  auto error_fd = std::make_shared<platform::UniqueFd>(std::move(launched.error_output));
  // The writer_started and shutdown callbacks capture locals by reference, so they are valid only
  // during this call.
  ORVO_TRY_VOID(start_driver_threads({
      .program = "amp",
      .reader = [context = std::move(reader_context), id = plan.thread_id,
                 fd = std::make_shared<platform::UniqueFd>(std::move(launched.output))]() mutable {
        read_amp_stream(std::move(context), std::move(id), std::move(*fd));
      },
      .writer = [events, receiver, context = plan.fork_context, shared, input_fd, child, timings]() mutable {
        run_amp_driver(std::move(events), std::move(*receiver), std::move(context), std::move(shared),
                       std::move(*input_fd), std::move(child), std::move(timings));
      },
      .stderr_reader = [events, shared, error_fd]() mutable {
        read_amp_stderr(std::move(events), std::move(shared), std::move(*error_fd));
      },
      .wait_exit = [child, events, shared](std::thread reader, std::thread stderr_reader) mutable {
        report_driver_child_exit(std::move(child), std::move(events), std::move(reader), std::move(stderr_reader),
                                 {.explained = stderr_error_kept(shared->stderr_mutex, shared->stderr_error),
                                  .exit_error = amp_exit_message});
      },
      .writer_started = [&launched] { launched.abandon.release(); },
      .shutdown = [&command_sender] { (void)command_sender.send(amp_command::Shutdown{}); },
  }));
  // The sender moves into the handle last, since the shutdown callback above needs it while the
  // threads are being started.
  return std::make_shared<AmpDriverHandle>(std::move(command_sender));
}

}  // namespace orvo::providers::amp
