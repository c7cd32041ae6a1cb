#include "protocol/task_values.hpp"

#include "protocol/protocol_enum.hpp"

namespace orvo::protocol {

Result<RuntimeMode> parse_runtime_mode(std::string_view text) { return parse_protocol_enum<RuntimeMode>(text); }

Result<InteractionMode> parse_interaction_mode(std::string_view text) {
  return parse_protocol_enum<InteractionMode>(text);
}

namespace {

ReportedCommand from_repr(ReportedCommandRepr&& repr) {
  if (auto* name = std::get_if<std::string>(&repr)) return ReportedCommand{std::move(*name), {}};
  return std::get<ReportedCommand>(std::move(repr));
}

template <class Source>
json::ReadResult<ReportedCommand> read_repr(Source&& source) {
  auto repr = json::Codec<ReportedCommandRepr>::read(source);
  if (!repr) return std::unexpected(std::move(repr.error()));
  return from_repr(std::move(*repr));
}

}  // namespace

json::ReadResult<ReportedCommand> ReportedCommandCodec::read(json::TextReader& r) { return read_repr(r); }

json::ReadResult<ReportedCommand> ReportedCommandCodec::read(json::ValueIn in) { return read_repr(in); }

void ReportedCommandCodec::write(json::Writer& w, const ReportedCommand& command) {
  json::Codec<ReportedCommand>::write(w, command);
}

}  // namespace orvo::protocol
