// Starts one app-server child and its four threads.

#include <thread>

#include "base/thread.hpp"
#include "messages/lookup.hpp"
#include "providers/codex/driver.hpp"
#include "providers/codex/incoming.hpp"
#include "providers/codex/probe.hpp"
#include "providers/codex/values.hpp"
#include "providers/common/command_env.hpp"
#include "providers/common/driver_child.hpp"
#include "providers/common/driver_factory.hpp"
#include "providers/common/driver_teardown.hpp"

namespace orvo::providers::codex {

namespace rt = protocol::runtime_event;

namespace {

// Codex's own documentation server; switched off right after it is named.
constexpr std::string_view kDocsServerUrl = "https://developers.openai.com/mcp";

// Body of the process thread. Both threads come in by value because the exit report takes them
// over, and stderr_state stays in this frame so that the mutex and last_error handed to
// stderr_error_kept outlive the call. The callbacks cover both endings: codex_exit_message turns a
// known exit code into text, while unread_status words the case where the status itself could not
// be read.
void wait_codex_exit(std::shared_ptr<platform::Process> child, protocol::RuntimeEventSender events,
                     std::thread reader, std::thread stderr_thread, std::shared_ptr<CodexStderrState> stderr_state) {
  report_driver_child_exit(std::move(child), std::move(events), std::move(reader), std::move(stderr_thread),
                           {.explained = stderr_error_kept(stderr_state->mutex, stderr_state->last_error),
                            .exit_error = codex_exit_message,
                            .unread_status = [](const Error& error) {
                              return messages::message_text(
                                  "errors.read_provider_exit_status",
                                  {{"provider", "Codex app-server"}, {"error", error.diagnostic()}});
                            }});
}

}  // namespace

// Each server gets a command or URL besides enabled=false, so its entry is whole even where the
// user's own configuration lacks it. A setting is a pair of arguments, -c and key=value, and text
// values keep their inner quotes.
std::vector<std::string> codex_config_overrides() {
  return {"-c", R"(mcp_servers.node_repl.command="/usr/bin/true")",
          "-c", "mcp_servers.node_repl.enabled=false",
          "-c", "mcp_servers.openaiDeveloperDocs.url=" + json_quote_path(kDocsServerUrl),
          "-c", "mcp_servers.openaiDeveloperDocs.enabled=false"};
}

// Appended after codex_config_overrides, whose node_repl command the enabled=false here still
// relies on. The bundled plugin, its server and its skill are switched off, and orvo_js_repl is
// set up instead; that server gets the helper and the process directory through its own env table.
std::vector<std::string> codex_computer_use_overrides(const std::filesystem::path& helper,
                                                      const std::filesystem::path& js_repl,
                                                      const std::filesystem::path& process_dir) {
  return {"-c", "plugins.computer-use@openai-bundled.enabled=false",
          "-c", R"(mcp_servers.computer-use.command="/usr/bin/true")",
          "-c", "mcp_servers.computer-use.enabled=false",
          "-c", R"(skills.config=[{name="computer-use:computer-use",enabled=false}])",
          "-c", "mcp_servers.node_repl.enabled=false",
          "-c", "mcp_servers.orvo_js_repl.command=" + json_quote_path(js_repl.string()),
          "-c", "mcp_servers.orvo_js_repl.args=[]",
          "-c", "mcp_servers.orvo_js_repl.env.ORVO_COMPUTER_USE_SERVER=" + json_quote_path(helper.string()),
          "-c", "mcp_servers.orvo_js_repl.env.ORVO_COMPUTER_USE_PROCESS_DIRECTORY=" +
                    json_quote_path(process_dir.string())};
}

// The threads start in a fixed order: writer, reader, stderr, process. The writer comes first
// because it is the one that can stop the child, so a later failure can send it Shutdown. The
// process thread comes last because it takes over the reader and stderr threads.
Result<std::shared_ptr<CodexDriverHandle>> launch_codex_app_server(DriverStartOptions options,
                                                                   protocol::RuntimeEventSender events,
                                                                   CodexTimings timings,
                                                                   ComputerUsePreparer computer_use) {
  std::optional<std::string> resume_thread_id;
  // Checked before anything is prepared or started, so a cursor of another provider fails with
  // nothing to undo. get_if gives null for the other alternatives of the variant.
  if (options.provider_cursor) {
    const auto* codex = std::get_if<protocol::CodexResumeCursor>(&*options.provider_cursor);
    if (!codex)
      return fail("cannot resume Codex from a " + std::string(cursor_display_name(*options.provider_cursor)) +
                  " cursor");
    resume_thread_id = codex->thread_id;
  }
  // A failed launch below releases the prepared runtime with this value.
  std::optional<ComputerUseLaunch> prepared;
  if (options.computer_use_enabled) {
    if (!computer_use) return fail("Computer Use helper is missing from this Orvo build");
    prepared = ORVO_TRY(computer_use(events));
  }

  auto command = new_child_command(options.binary);
  prepend_tool_dirs_to_path(command);
  // This assignment replaces the argument list, so it has to come before the overrides are pushed.
  // The first start of a binary may wait here up to about probe_bound while its help is read; once
  // there is an answer, later starts use it.
  command.args = codex_app_server_args(options.binary, timings.probe_bound);
  for (auto& argument : codex_config_overrides()) command.args.push_back(std::move(argument));
  // Stays empty without Computer Use. With a skill file at /r/cu/SKILL.md the two parent steps
  // give /r.
  std::optional<std::string> skills_root;
  if (prepared) {
    for (auto& argument :
         codex_computer_use_overrides(prepared->helper_executable, prepared->js_repl, prepared->process_directory))
      command.args.push_back(std::move(argument));
    // The same two variables as in the orvo_js_repl overrides, set here on the app-server process
    // itself.
    command.set_env("ORVO_COMPUTER_USE_SERVER", prepared->helper_executable.string());
    command.set_env("ORVO_COMPUTER_USE_PROCESS_DIRECTORY", prepared->process_directory.string());
    // The skill file sits in its own folder below the root Codex is given.
    skills_root = prepared->skill_file.parent_path().parent_path().string();
  }
  command.working_dir = options.cwd;
  auto launched = ORVO_TRY(start_driver_child(
      std::move(command), "failed to start `codex app-server`", "Codex",
      [timings](platform::Process& child) { stop_codex_child(child, timings); }));
  auto child = launched.process;

  auto [command_sender, command_receiver] = channel<CodexDriverCommand>();
  auto shared = std::make_shared<CodexShared>();
  // Only a new thread wants a title; a resumed one leaves the flag false.
  shared->title_request.wanted = !resume_thread_id;
  // Filled by the stderr thread and read by the process thread for the exit report.
  auto stderr_state = std::make_shared<CodexStderrState>();

  const auto interaction_mode = options.interaction_mode;
  const auto mode = options.mode;
  auto inputs = std::make_shared<CodexWriterInputs>(CodexWriterInputs{
      .events = events,
      .cwd = options.cwd.string(),
      .skills_root = std::move(skills_root),
      .model = std::move(options.model),
      .reasoning_effort = std::move(options.reasoning_effort),
      .service_tier = std::move(options.service_tier),
      .resume_thread_id = std::move(resume_thread_id),
      .shared = shared,
      .input = std::move(launched.input),
      .interaction_mode = interaction_mode,
      .mode = mode,
      .child = child,
      .timings = timings,
  });
  auto receiver = std::make_shared<Receiver<CodexDriverCommand>>(std::move(command_receiver));
  // The lambda holds shared pointers so that it stays copyable; the values behind them are moved
  // out once, when the thread runs.
  auto writer = spawn_thread("orvo-codex-writer", [inputs, receiver]() mutable {
    run_codex_driver(std::move(*inputs), std::move(*receiver));
  });
  if (!writer) return fail(std::move(writer.error()));
  // From here the writer owns the child's input and its bounded stop; a
  // failure below ends it through Shutdown.
  launched.abandon.release();
  auto stop_writer = [&] { (void)command_sender.send(codex_command::Shutdown{}); };

  auto output_fd = std::make_shared<platform::UniqueFd>(std::move(launched.output));
  auto reader = spawn_joinable_thread(
      "orvo-codex-reader",
      [context = CodexReaderContext{events, command_sender, shared, options.binary, options.cwd, timings},
       output_fd]() mutable {
        read_codex_stdout(std::move(context), std::move(*output_fd));
      });
  if (!reader) {
    // The writer stops the child; nothing reports its end.
    stop_writer();
    note_driver_child_ended();
    return fail(std::move(reader.error()));
  }
  auto error_fd = std::make_shared<platform::UniqueFd>(std::move(launched.error_output));
  // This thread needs a command sender of its own: a read that fails with message_size makes
  // classify_codex_stderr send Shutdown.
  auto stderr_thread = spawn_joinable_thread(
      "orvo-codex-stderr",
      [events, stderr_state, error_fd, commands = command_sender, max = timings.max_line_bytes]() mutable {
        classify_codex_stderr(std::move(events), std::move(stderr_state), std::move(*error_fd), std::move(commands),
                              max);
      });
  if (!stderr_thread) {
    stop_writer();
    // A joinable std::thread ends the program when destroyed, so the running reader is detached
    // before the return.
    reader->detach();
    note_driver_child_ended();
    return fail(std::move(stderr_thread.error()));
  }
  // Kept outside the lambda through a shared pointer, so that when spawn_thread fails the two
  // threads can still be detached below instead of being destroyed while joinable.
  auto threads = std::make_shared<std::pair<std::thread, std::thread>>(std::move(*reader), std::move(*stderr_thread));
  auto process = spawn_thread("orvo-codex-process", [child, events = std::move(events), threads,
                                                     stderr_state]() mutable {
    wait_codex_exit(std::move(child), std::move(events), std::move(threads->first), std::move(threads->second),
                    std::move(stderr_state));
  });
  if (!process) {
    // The writer still stops the child; nothing reports its end.
    stop_writer();
    threads->first.detach();
    threads->second.detach();
    note_driver_child_ended();
    return fail(std::move(process.error()));
  }
  auto handle = std::make_shared<CodexDriverHandle>(std::move(command_sender), interaction_mode, mode,
                                                    timings.reply_wait, timings.release_wait);
  // The runtime changes owner only here, past the last failure, since an early return above has to
  // release it through prepared.
  if (prepared)
    handle->attach_computer_use({.runtime = std::move(prepared->runtime),
                                 .process_dir = std::move(prepared->process_directory),
                                 .helper = std::move(prepared->helper_executable)});
  return handle;
}

}  // namespace orvo::providers::codex
