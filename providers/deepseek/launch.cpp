/*
 * Opens or resumes a harness session and starts the thread that serves it. The order matters:
 * subscribe, create, read history and commands, apply options, read history again, report the
 * starting state, then spawn the driver. The driver takes over the subscription and the command
 * receiver, while the returned handle keeps the sender; the two share the server, the wake and the
 * list of turn ends. An error at any step ends the opening and is returned to the caller.
 */
#include "providers/deepseek/launch.hpp"

#include <unordered_set>

#include "base/thread.hpp"
#include "base/uuid.hpp"
#include "providers/common/driver_factory.hpp"
#include "providers/common/json_access.hpp"
#include "providers/deepseek/driver.hpp"
#include "providers/deepseek/handle.hpp"
#include "providers/deepseek/history.hpp"
#include "providers/deepseek/options.hpp"
#include "providers/deepseek/router.hpp"
#include "providers/deepseek/rpc.hpp"
#include "providers/deepseek/slash.hpp"

namespace orvo::providers::deepseek {

namespace {
namespace rt = protocol::runtime_event;
}  // namespace

// Without a cursor a fresh id is made here rather than by the server, so that the caller can
// subscribe to it before the session exists. A cursor of another provider, or one with an empty
// id, is an error.
Result<std::string> deepseek_session_id(const std::optional<protocol::ProviderResumeCursor>& cursor) {
  if (!cursor) return Uuid::new_v4().to_string();
  const auto* own = std::get_if<protocol::DeepSeekResumeCursor>(&*cursor);
  if (own == nullptr || own->session_id.empty())
    return fail("cannot resume DeepSeek Harness from a " + std::string(cursor_display_name(*cursor)) + " cursor");
  return own->session_id;
}

Result<std::shared_ptr<ProviderTransport>> open_deepseek_session_on(std::shared_ptr<PooledDeepSeekServer> server,
                                                                    std::string session_id, bool resumed,
                                                                    DriverStartOptions options,
                                                                    protocol::RuntimeEventSender events) {
  // Subscribed before the session exists, so none of its events is missed.
  // On any failure below the subscription leaves the router and the server
  // is released on the way out.
  auto subscription = subscribe_deepseek_events(server->router(), session_id);
  const auto port = server->port();

  // A requested preset is sent only for a new session. On resume it is left out, and the preset
  // the server answers with, if any, is used from then on.
  std::optional<std::string> preset = resumed ? std::nullopt : options.agent_preset;
  auto created = context(call_deepseek_rpc(port, "session.create",
                                           build_deepseek_session_params(options.cwd, session_id, preset)),
                         "could not open a DeepSeek Harness session");
  if (!created) return std::unexpected(std::move(created.error()));
  const auto* answered_id = string_at(&*created, "sessionId");
  if (!answered_id) return fail("DeepSeek Harness returned no session ID");
  // The subscription was made under the requested id, so a session with another id would not match
  // it.
  if (*answered_id != session_id) return fail("DeepSeek Harness returned a different session ID than requested");
  if (const auto* answered_preset = string_at(&*created, "agentPreset")) preset = *answered_preset;

  // This first read supplies the projections that the options call below takes; the driver's
  // starting values come from the second read.
  auto first = ORVO_TRY(context(read_deepseek_history(port, session_id), "could not read DeepSeek Harness session history"));
  auto listed = ORVO_TRY(context(list_deepseek_commands(port, session_id), "could not read DeepSeek Harness commands"));
  std::unordered_set<std::string> names;
  // Names are copied, not moved, because listed is still needed for the AvailableCommands report.
  for (const auto& command : listed) names.insert(command.name);

  const SessionOptions session_options{.mode = options.mode,
                                       .interaction_mode = options.interaction_mode,
                                       .model = options.model,
                                       .reasoning_effort = options.reasoning_effort,
                                       .service_tier = options.service_tier,
                                       .context_window = std::nullopt};
  ORVO_TRY_VOID(context(apply_deepseek_session_options(port, session_id, session_options,
                                                       first.projections ? &*first.projections : nullptr, names),
                        "could not configure the DeepSeek Harness session"));
  // Read again because applying the options may have added events or changed projections. Events
  // already waiting in the subscription may be in this history too; last_seq marks where the new
  // ones begin.
  auto history =
      ORVO_TRY(context(read_deepseek_history(port, session_id), "could not refresh DeepSeek Harness session history"));

  (void)events.send(rt::Connected{protocol::DeepSeekResumeCursor{session_id}});
  (void)events.send(rt::AgentPresetSelected{preset});
  rt::AvailableCommands reported;
  for (auto& command : listed) reported.commands.push_back({std::move(command.name), std::move(command.description)});
  (void)events.send(std::move(reported));
  if (history.projections) apply_deepseek_projections(*history.projections, events);
  // A turn already open when the session is resumed has its start in the history, so it is
  // announced here and passed on as turn_running.
  if (history.turn_running) (void)events.send(rt::TurnStarted{});

  // Seeded with the turns found in the history, so that fork can also cut at turns finished before
  // this opening.
  auto turn_ends = std::make_shared<DeepSeekTurnEnds>(std::move(history.turn_end_seqs));
  auto runtime_mode = std::make_shared<DeepSeekRuntimeModeCell>(options.mode);
  auto [command_sender, command_receiver] = channel<DeepSeekDriverCommand>();
  auto wake = std::make_shared<DeepSeekDriverWake>();

  auto driver = std::make_shared<DeepSeekDriverContext>(DeepSeekDriverContext{
      .link = {.server = server, .session_id = session_id, .events = events, .runtime_mode = runtime_mode},
      .commands = std::move(command_receiver),
      .subscription = std::move(subscription),
      .wake = wake,
      .command_names = std::move(names),
      .turn_ends = turn_ends,
      .last_seq = history.last_seq,
      .turn_running = history.turn_running});
  // Started after the reports above, so Connected and the other opening events precede anything
  // the driver sends. The lambda holds one shared pointer and moves the context out of it, which
  // leaves the thread as its owner.
  ORVO_TRY_VOID(spawn_thread("orvo-deepseek-driver", [driver] { run_deepseek_driver(std::move(*driver)); }));

  // session_id and the shared pointers can be moved now, since the driver context got its own
  // copies.
  return std::make_shared<DeepSeekDriverHandle>(std::move(command_sender), std::move(wake), std::move(session_id),
                                                std::move(options.cwd), std::move(preset), std::move(turn_ends),
                                                std::move(server));
}

Result<std::shared_ptr<ProviderTransport>> open_deepseek_session(DriverStartOptions options,
                                                                 protocol::RuntimeEventSender events) {
  // The cursor is checked before a server is acquired, so an unusable one fails without involving
  // a server.
  auto session_id = ORVO_TRY(deepseek_session_id(options.provider_cursor));
  // Taken before options is moved into the call below.
  const bool resumed = options.provider_cursor.has_value();
  auto server = ORVO_TRY(acquire_deepseek_server(options.binary));
  return open_deepseek_session_on(std::move(server), std::move(session_id), resumed, std::move(options),
                                  std::move(events));
}

}  // namespace orvo::providers::deepseek
