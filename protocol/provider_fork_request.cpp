/*
 * Gives the JSON form of the request to fork a provider's conversation: one field table per
 * provider, joined by a union on "provider". Keys are snake_case, unlike the camelCase keys of the
 * resume cursors, so the two forms can't stand in for each other.
 */
#include "protocol/provider_fork_request.hpp"

#include "json/define.hpp"

namespace orvo::protocol::fork_request {

// The native conversation's place: the program and folder it runs in.
template <class T>
constexpr auto program_fields() {
  // Needs both members in T. The tuple lets a record table take the two fields as one argument,
  // ahead of its own.
  return std::tuple{json::field("binary", &T::binary), json::field("cwd", &T::cwd)};
}

// Claude has no binary or cwd, so program_fields is not used. The turn count goes through
// json::Usize, as in the other four tables.
constexpr auto json_record(json::Of<Claude>) {
  return json::record("Claude",
                      json::field("session_id", &Claude::session_id),
                      json::field("resume_at", &Claude::resume_at),
                      json::field("turn_count", &Claude::turn_count).with<json::Usize>(),
                      json::field("title", &Claude::title));
}
constexpr auto json_record(json::Of<Amp>) {
  return json::record("Amp", program_fields<Amp>(),
                      json::field("thread_id", &Amp::thread_id),
                      json::field("fork_context", &Amp::fork_context),
                      json::field("turn_count", &Amp::turn_count).with<json::Usize>());
}
// The whole source session nests under "source", which keeps its keys apart from the tag and
// "turn_count".
constexpr auto json_record(json::Of<Cursor>) {
  return json::record("Cursor",
                      json::field("source", &Cursor::source),
                      json::field("turn_count", &Cursor::turn_count).with<json::Usize>());
}
constexpr auto json_record(json::Of<OpenCode>) {
  return json::record("OpenCode", program_fields<OpenCode>(),
                      json::field("session_id", &OpenCode::session_id),
                      json::field("turn_count", &OpenCode::turn_count).with<json::Usize>());
}
constexpr auto json_record(json::Of<Grok>) {
  return json::record("Grok", program_fields<Grok>(),
                      json::field("session_id", &Grok::session_id),
                      json::field("turn_count", &Grok::turn_count).with<json::Usize>());
}

constexpr auto json_union(json::Of<ProviderSessionForkRequest>) {
  return json::union_of("ProviderSessionForkRequest", json::internally_tagged("provider"),
                        json::struct_variant<Claude>("claude"),
                        json::struct_variant<Amp>("amp"),
                        json::struct_variant<Cursor>("cursor"),
                        json::struct_variant<OpenCode>("openCode"),
                        json::struct_variant<Grok>("grok"));
}
// Stands inside fork_request because the header declares the codec in that namespace, beside the
// tables.
ORVO_JSON_DEFINE(ProviderSessionForkRequest);

}  // namespace orvo::protocol::fork_request
