/*
 * Gives the small values of a task record their JSON form and turns mode names into enumerators.
 * Most types need only a description and its ORVO_JSON_DEFINE. Reported commands take a longer way
 * in: ReportedCommandCodec reads the two-form variant and folds it into one struct, but writes
 * that struct directly. Both mode parsers go through parse_protocol_enum, so they accept the same
 * texts as the stored record.
 */
#include "protocol/task_values.hpp"

#include "json/define.hpp"

#include "protocol/protocol_enum.hpp"

namespace orvo::protocol {

constexpr auto json_enum(json::Of<SessionStatus>) {
  using E = SessionStatus;
  return json::enumeration("SessionStatus",
                           json::enum_value(E::idle, "idle"),
                           json::enum_value(E::connecting, "connecting"),
                           json::enum_value(E::working, "working"),
                           json::enum_value(E::waiting, "waiting"),
                           json::enum_value(E::failed, "failed"));
}
ORVO_JSON_DEFINE(SessionStatus);

// The enumerator auto_ has its underscore because auto is a C++ keyword; the text has none. The
// texts are in camel case, so autoAcceptEdits is a mode name and auto_accept_edits is not.
constexpr auto json_enum(json::Of<RuntimeMode>) {
  using E = RuntimeMode;
  return json::enumeration("RuntimeMode",
                           json::enum_value(E::plan, "plan"),
                           json::enum_value(E::ask, "ask"),
                           json::enum_value(E::auto_accept_edits, "autoAcceptEdits"),
                           json::enum_value(E::auto_, "auto"),
                           json::enum_value(E::full_access, "fullAccess"));
}
ORVO_JSON_DEFINE(RuntimeMode);

constexpr auto json_enum(json::Of<InteractionMode>) {
  using E = InteractionMode;
  return json::enumeration("InteractionMode",
                           json::enum_value(E::build, "build"),
                           json::enum_value(E::plan, "plan"));
}
ORVO_JSON_DEFINE(InteractionMode);

// The object form only: an array is no ReportedCommand.
constexpr auto json_record(json::Of<ReportedCommand>) {
  return json::record("ReportedCommand",
                      json::field("name", &ReportedCommand::name),
                      json::field("description", &ReportedCommand::description).defaulted().omit_empty()).object_only();
}
ORVO_JSON_DEFINE(ReportedCommand);

// With no tag, the shape of the value decides: a string fits the first variant and an object with
// a name the second. The two shapes cannot be confused, so no input fits both.
constexpr auto json_union(json::Of<ReportedCommandRepr>) {
  return json::union_of("ReportedCommandRepr", json::untagged(),
                        json::newtype_variant<std::string>("name"),
                        json::struct_variant<ReportedCommand>("full"));
}

// An unknown window leaves its key out, which keeps it apart from a window of 0.
constexpr auto json_record(json::Of<ContextUsage>) {
  return json::record("ContextUsage",
                      json::field("tokens", &ContextUsage::tokens),
                      json::field("window", &ContextUsage::window).defaulted().omit_empty());
}
ORVO_JSON_DEFINE(ContextUsage);

// All three keys are required, so a cursor without a sequence fails to read instead of starting at
// the struct's 0.
constexpr auto json_record(json::Of<RuntimeEventCursor>) {
  return json::record("RuntimeEventCursor",
                      json::field("runtime_id", &RuntimeEventCursor::runtime_id),
                      json::field("epoch", &RuntimeEventCursor::epoch),
                      json::field("sequence", &RuntimeEventCursor::sequence));
}
ORVO_JSON_DEFINE(RuntimeEventCursor);

Result<RuntimeMode> parse_runtime_mode(std::string_view text) { return parse_protocol_enum<RuntimeMode>(text); }

Result<InteractionMode> parse_interaction_mode(std::string_view text) {
  return parse_protocol_enum<InteractionMode>(text);
}

namespace {

// The bare name "review" becomes a command with that name and an empty description. Once the
// string form is ruled out, the variant can only hold the struct, so std::get finds it. The text
// is moved out, so the argument is spent.
ReportedCommand from_repr(ReportedCommandRepr&& repr) {
  if (auto* name = std::get_if<std::string>(&repr)) return ReportedCommand{std::move(*name), {}};
  return std::get<ReportedCommand>(std::move(repr));
}

// One body for both sources, streamed text and a buffered value, so that the two accept the same
// forms. A read error is passed on unchanged.
template <class Source>
json::ReadResult<ReportedCommand> read_repr(Source&& source) {
  auto repr = json::Codec<ReportedCommandRepr>::read(source);
  if (!repr) return std::unexpected(std::move(repr.error()));
  return from_repr(std::move(*repr));
}

}  // namespace

json::ReadResult<ReportedCommand> ReportedCommandCodec::read(json::TextReader& r) { return read_repr(r); }

json::ReadResult<ReportedCommand> ReportedCommandCodec::read(json::ValueIn in) { return read_repr(in); }

// Skips the variant, so a command read as "review" is written back as an object with only a name.
void ReportedCommandCodec::write(json::Writer& w, const ReportedCommand& command) {
  json::Codec<ReportedCommand>::write(w, command);
}

}  // namespace orvo::protocol
