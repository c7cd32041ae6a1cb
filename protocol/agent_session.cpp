/*
 * Defines the JSON form of an agent session and a second writer for the stored form, which has no
 * messages. Both are put together from the same field descriptions, so a key's name and its rules
 * for defaults and omission are set in one place. They differ in which of the last four keys they
 * write and in what order.
 */
#include "protocol/agent_session.hpp"

#include <tuple>
#include <variant>

#include "json/define.hpp"

namespace orvo::protocol {
namespace {

// The workspace key is left out for a local workspace.
struct WorkspaceCodec : json::Codec<SessionWorkspace> {
  // Works with omit_empty on the workspace field: any alternative other than the local one is
  // written out.
  static bool is_empty(const SessionWorkspace& w) { return std::holds_alternative<LocalWorkspace>(w); }
};

using T = AgentSession;

// Every key before "messages"; the stored form writes these unchanged.
constexpr auto head_fields() {
  // The order here gives the key order in both written forms and the positions in the array form,
  // so a key put in the middle shifts those after it. An absent `interaction_mode` reads as build,
  // but the key is written even then.
  return std::tuple{
      json::field("id", &T::id),
      json::field("title", &T::title),
      json::field("auto_title", &T::auto_title).defaulted().omit_empty(),
      json::field("project_id", &T::project_id),
      json::field("workspace", &T::workspace).with<WorkspaceCodec>().defaulted().omit_empty(),
      json::field("provider", &T::provider),
      json::field("model", &T::model).defaulted().omit_empty(),
      json::field("runtime_mode", &T::runtime_mode),
      json::field("interaction_mode", &T::interaction_mode).defaulted(InteractionMode::build),
      json::field("reasoning_effort", &T::reasoning_effort).defaulted().omit_empty(),
      json::field("service_tier", &T::service_tier).defaulted().omit_empty(),
      json::field("context_window", &T::context_window).defaulted().omit_empty(),
      json::field("agent_preset", &T::agent_preset).defaulted().omit_empty(),
      json::field("status", &T::status),
      json::field("created_at", &T::created_at),
      json::field("updated_at", &T::updated_at),
      json::field("last_reply_at", &T::last_reply_at).defaulted().omit_empty(),
      json::field("provider_cursor", &T::provider_cursor).defaulted(),
      json::field("available_commands", &T::available_commands)
          .with<AvailableCommandsCodec>()
          .defaulted()
          .omit_empty(),
      json::field("thread_goal", &T::thread_goal).defaulted().omit_empty(),
      json::field("context_usage", &T::context_usage).defaulted().omit_empty(),
      json::field("runtime_event_cursor", &T::runtime_event_cursor).defaulted().omit_empty(),
      json::field("provider_session_id", &T::provider_session_id).defaulted().read_only()};
}

constexpr auto messages_field() { return json::field("messages", &T::messages).defaulted(); }
constexpr auto transcript_blocks_field() { return json::field("transcript_blocks", &T::transcript_blocks).defaulted(); }
constexpr auto turns_field() { return json::field("turns", &T::turns).defaulted(); }
constexpr auto queued_messages_field() {
  return json::field("queued_messages", &T::queued_messages).defaulted().omit_empty();
}

}  // namespace

// Eight keys are required; null is none only for the optional values. The
// array form holds all 27 keys, "provider_session_id" included, and may stop
// after "updated_at".
constexpr auto json_record(json::Of<AgentSession>) {
  // `details_loaded` has no key, so its value does not travel with the JSON.
  return json::record("AgentSession", head_fields(), messages_field(), transcript_blocks_field(), turns_field(),
                      queued_messages_field())
      .leaves_out(&T::details_loaded);
}
ORVO_JSON_DEFINE(AgentSession);

// The full order ends in messages, transcript_blocks, turns, queued_messages. Without the first,
// and with the last in its place, it ends in queued_messages, transcript_blocks, turns; when
// nothing is queued, turns is last and moves up instead. Since messages is defaulted, its absence
// does not stop the result from being read as a session.
Result<std::string> write_stored_agent_session(const AgentSession& session) {
  json::Writer w;
  w.begin_object();
  json::detail::write_field_list(w, session, head_fields());
  // "messages" is dropped and the last member moves into its place.
  if (session.queued_messages.empty())
    json::detail::write_field_list(w, session, std::tuple{turns_field(), transcript_blocks_field()});
  else
    json::detail::write_field_list(w, session,
                                   std::tuple{queued_messages_field(), transcript_blocks_field(), turns_field()});
  w.end_object();
  // Finishing gives a result, so a failure to write reaches the caller as an error.
  return std::move(w).finish();
}

}  // namespace orvo::protocol
