/*
 * Binds the provider enumeration, the resume cursors and the workspace kinds to their JSON names,
 * and turns the raw provider data of a start command into typed values. Each record table stands
 * before the union table that lists it, and ORVO_JSON_DEFINE then follows for each of the three
 * types the header declares. The two readers at the end lean on these tables: one looks a plain
 * name up in the enumeration, the other reads a tagged cursor object. Both hand failure back
 * through Result, and no state is shared.
 */
#include "protocol/provider.hpp"

#include "json/define.hpp"

#include "protocol/protocol_enum.hpp"

namespace orvo::protocol {

// The eleven names here are also the "provider" tags of the cursor union below, so a changed name
// must change in both tables. parse_provider_kind looks its text up here too.
constexpr auto json_enum(json::Of<ProviderKind>) {
  using E = ProviderKind;
  return json::enumeration("ProviderKind",
                           json::enum_value(E::amp, "amp"),
                           json::enum_value(E::claude, "claude"),
                           json::enum_value(E::codex, "codex"),
                           json::enum_value(E::cursor, "cursor"),
                           json::enum_value(E::deep_seek, "deepSeek"),
                           json::enum_value(E::fx, "fx"),
                           json::enum_value(E::open_code, "openCode"),
                           json::enum_value(E::grok, "grok"),
                           json::enum_value(E::kimi, "kimi"),
                           json::enum_value(E::oh_my_pi, "ohMyPi"),
                           json::enum_value(E::pi, "pi"));
}
ORVO_JSON_DEFINE(ProviderKind);

// Optional cursor fields may be left off the end of the array form, and are
// left out of the object when absent.
constexpr auto json_record(json::Of<AmpResumeCursor>) {
  return json::record("AmpResumeCursor",
                      json::field("threadId", &AmpResumeCursor::thread_id),
                      json::field("forkContext", &AmpResumeCursor::fork_context).defaulted().omit_empty());
}

// Without a resume_at the cursor is written as {"provider":"claude","sessionId":"s1"}, and reading
// that text gives back an empty resume_at.
constexpr auto json_record(json::Of<ClaudeResumeCursor>) {
  return json::record("ClaudeResumeCursor",
                      json::field("sessionId", &ClaudeResumeCursor::session_id),
                      json::field("resumeAt", &ClaudeResumeCursor::resume_at).defaulted().omit_empty());
}

// Amp and Codex name their id "threadId" where the other cursors say "sessionId". The field has no
// default, so it must be present.
constexpr auto json_record(json::Of<CodexResumeCursor>) {
  return json::record("CodexResumeCursor",
                      json::field("threadId", &CodexResumeCursor::thread_id));
}

constexpr auto json_record(json::Of<CursorResumeCursor>) {
  return json::record("CursorResumeCursor",
                      json::field("sessionId", &CursorResumeCursor::session_id),
                      json::field("forkContext", &CursorResumeCursor::fork_context).defaulted().omit_empty());
}

constexpr auto json_record(json::Of<OpenCodeResumeCursor>) {
  return json::record("OpenCodeResumeCursor",
                      json::field("sessionId", &OpenCodeResumeCursor::session_id));
}

constexpr auto json_record(json::Of<DeepSeekResumeCursor>) {
  return json::record("DeepSeekResumeCursor",
                      json::field("sessionId", &DeepSeekResumeCursor::session_id));
}

constexpr auto json_record(json::Of<FxResumeCursor>) {
  return json::record("FxResumeCursor",
                      json::field("sessionId", &FxResumeCursor::session_id));
}

constexpr auto json_record(json::Of<GrokResumeCursor>) {
  return json::record("GrokResumeCursor",
                      json::field("sessionId", &GrokResumeCursor::session_id));
}

constexpr auto json_record(json::Of<KimiResumeCursor>) {
  return json::record("KimiResumeCursor",
                      json::field("sessionId", &KimiResumeCursor::session_id));
}

constexpr auto json_record(json::Of<OhMyPiResumeCursor>) {
  return json::record("OhMyPiResumeCursor",
                      json::field("sessionId", &OhMyPiResumeCursor::session_id),
                      json::field("sessionFile", &OhMyPiResumeCursor::session_file).defaulted().omit_empty());
}

// Same keys as the OhMyPi cursor: once read, only the "provider" tag tells the two apart.
constexpr auto json_record(json::Of<PiResumeCursor>) {
  return json::record("PiResumeCursor",
                      json::field("sessionId", &PiResumeCursor::session_id),
                      json::field("sessionFile", &PiResumeCursor::session_file).defaulted().omit_empty());
}

// The tag sits among the record's own keys, as in {"provider":"codex","threadId":"t1"}, so no
// cursor record may have a field called "provider". The variants follow the order of the
// std::variant alternatives, not that of ProviderKind.
constexpr auto json_union(json::Of<ProviderResumeCursor>) {
  return json::union_of("ProviderResumeCursor", json::internally_tagged("provider"),
                        json::struct_variant<AmpResumeCursor>("amp"),
                        json::struct_variant<ClaudeResumeCursor>("claude"),
                        json::struct_variant<CodexResumeCursor>("codex"),
                        json::struct_variant<CursorResumeCursor>("cursor"),
                        json::struct_variant<OpenCodeResumeCursor>("openCode"),
                        json::struct_variant<DeepSeekResumeCursor>("deepSeek"),
                        json::struct_variant<FxResumeCursor>("fx"),
                        json::struct_variant<GrokResumeCursor>("grok"),
                        json::struct_variant<KimiResumeCursor>("kimi"),
                        json::struct_variant<OhMyPiResumeCursor>("ohMyPi"),
                        json::struct_variant<PiResumeCursor>("pi"));
}
ORVO_JSON_DEFINE(ProviderResumeCursor);

// A missing "baseBranch" reads as no branch, so {"kind":"newWorktree"} is complete by itself.
constexpr auto json_record(json::Of<NewWorktreeWorkspace>) {
  return json::record("NewWorktreeWorkspace",
                      json::field("baseBranch", &NewWorktreeWorkspace::base_branch).defaulted().omit_empty());
}

// Neither field has a default: an existing worktree needs both its path and its branch.
constexpr auto json_record(json::Of<WorktreeWorkspace>) {
  return json::record("WorktreeWorkspace",
                      json::field("path", &WorktreeWorkspace::path),
                      json::field("branch", &WorktreeWorkspace::branch));
}

// Local has no data, hence a unit variant: it is written as {"kind":"local"} alone.
constexpr auto json_union(json::Of<SessionWorkspace>) {
  return json::union_of("SessionWorkspace", json::internally_tagged("kind"),
                        json::unit_variant<LocalWorkspace>("local"),
                        json::struct_variant<NewWorktreeWorkspace>("newWorktree"),
                        json::struct_variant<WorktreeWorkspace>("worktree"));
}
ORVO_JSON_DEFINE(SessionWorkspace);

// The spelling must match exactly: "deepSeek" gives deep_seek, while "DeepSeek" or "deep_seek" is
// an error.
Result<ProviderKind> parse_provider_kind(std::string_view text) { return parse_protocol_enum<ProviderKind>(text); }

// The result refers into `cursor` and lives only as long as it does, so don't keep it from a
// temporary. The lambda spells out its reference return type because a deduced one would copy the
// string and leave the caller a dangling reference.
const std::string& get_resume_cursor_id(const ProviderResumeCursor& cursor) {
  return std::visit(
      [](const auto& c) -> const std::string& {
        // Chosen at compile time for each alternative, so the branch naming a missing member is
        // never compiled. A new cursor record must call its id thread_id or session_id, or this
        // stops compiling.
        if constexpr (requires { c.thread_id; }) return c.thread_id;
        else return c.session_id;
      },
      cursor);
}

// An absent cursor is a success holding an empty optional, which callers must tell apart from the
// error of a malformed one.
Result<std::optional<ProviderResumeCursor>> read_start_provider_cursor(const json::Value* value) {
  if (value == nullptr || value->is_null()) return std::optional<ProviderResumeCursor>();
  auto cursor = json::read_value<ProviderResumeCursor>(*value);
  if (!cursor) return std::unexpected(std::move(cursor.error()).context("daemon received an invalid provider cursor"));
  return std::optional<ProviderResumeCursor>(std::move(*cursor));
}

}  // namespace orvo::protocol
