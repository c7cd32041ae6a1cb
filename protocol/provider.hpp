#pragma once

// The provider vocabulary: which agent program runs a task (ProviderKind),
// the program's own handle on a task's conversation (ProviderResumeCursor)
// and where a task works (SessionWorkspace).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "json/json.hpp"

namespace orvo::protocol {

enum class ProviderKind : std::uint8_t {
  amp,
  claude,
  codex,
  cursor,
  deep_seek,
  fx,
  open_code,
  grok,
  kimi,
  oh_my_pi,
  pi,
};

// The provider text of a start command: an unknown name fails with
// "invalid protocol enum value \"X\"" over the unknown-variant error.
Result<ProviderKind> parse_provider_kind(std::string_view text);

// One record per cursor variant. The ids are opaque texts of the provider.
struct AmpResumeCursor {
  std::string thread_id;
  std::optional<std::string> fork_context;
  friend bool operator==(const AmpResumeCursor&, const AmpResumeCursor&) = default;
};
struct ClaudeResumeCursor {
  std::string session_id;
  std::optional<std::string> resume_at;
  friend bool operator==(const ClaudeResumeCursor&, const ClaudeResumeCursor&) = default;
};
struct CodexResumeCursor {
  std::string thread_id;
  friend bool operator==(const CodexResumeCursor&, const CodexResumeCursor&) = default;
};
struct CursorResumeCursor {
  std::string session_id;
  std::optional<std::string> fork_context;
  friend bool operator==(const CursorResumeCursor&, const CursorResumeCursor&) = default;
};
struct OpenCodeResumeCursor {
  std::string session_id;
  friend bool operator==(const OpenCodeResumeCursor&, const OpenCodeResumeCursor&) = default;
};
struct DeepSeekResumeCursor {
  std::string session_id;
  friend bool operator==(const DeepSeekResumeCursor&, const DeepSeekResumeCursor&) = default;
};
struct FxResumeCursor {
  std::string session_id;
  friend bool operator==(const FxResumeCursor&, const FxResumeCursor&) = default;
};
struct GrokResumeCursor {
  std::string session_id;
  friend bool operator==(const GrokResumeCursor&, const GrokResumeCursor&) = default;
};
struct KimiResumeCursor {
  std::string session_id;
  friend bool operator==(const KimiResumeCursor&, const KimiResumeCursor&) = default;
};
struct OhMyPiResumeCursor {
  std::string session_id;
  std::optional<std::filesystem::path> session_file;
  friend bool operator==(const OhMyPiResumeCursor&, const OhMyPiResumeCursor&) = default;
};
struct PiResumeCursor {
  std::string session_id;
  std::optional<std::filesystem::path> session_file;
  friend bool operator==(const PiResumeCursor&, const PiResumeCursor&) = default;
};

// Tagged by "provider". The alternatives stand in the cursor's own order,
// which differs from ProviderKind's: openCode comes before deepSeek and fx.
using ProviderResumeCursor =
    std::variant<AmpResumeCursor, ClaudeResumeCursor, CodexResumeCursor, CursorResumeCursor, OpenCodeResumeCursor,
                 DeepSeekResumeCursor, FxResumeCursor, GrokResumeCursor, KimiResumeCursor, OhMyPiResumeCursor,
                 PiResumeCursor>;

// The thread id of amp and codex cursors, the session id of the others.
const std::string& get_resume_cursor_id(const ProviderResumeCursor& cursor);

// The start command's "providerCursor": absent or null is no cursor; any
// other value must be a cursor, or the command fails with "daemon received
// an invalid provider cursor" over the reader's error.
Result<std::optional<ProviderResumeCursor>> read_start_provider_cursor(const json::Value* value);

struct LocalWorkspace {
  friend bool operator==(const LocalWorkspace&, const LocalWorkspace&) = default;
};
struct NewWorktreeWorkspace {
  std::optional<std::string> base_branch;
  friend bool operator==(const NewWorktreeWorkspace&, const NewWorktreeWorkspace&) = default;
};
struct WorktreeWorkspace {
  std::filesystem::path path;
  std::string branch;
  friend bool operator==(const WorktreeWorkspace&, const WorktreeWorkspace&) = default;
};

// Tagged by "kind"; the default is local.
using SessionWorkspace = std::variant<LocalWorkspace, NewWorktreeWorkspace, WorktreeWorkspace>;

}  // namespace orvo::protocol

template <>
struct orvo::json::Enum<orvo::protocol::ProviderKind> {
  using E = orvo::protocol::ProviderKind;
  static constexpr std::string_view name = "ProviderKind";
  static constexpr std::array values = {
      json::enum_value(E::amp, "amp"),           json::enum_value(E::claude, "claude"),
      json::enum_value(E::codex, "codex"),       json::enum_value(E::cursor, "cursor"),
      json::enum_value(E::deep_seek, "deepSeek"), json::enum_value(E::fx, "fx"),
      json::enum_value(E::open_code, "openCode"), json::enum_value(E::grok, "grok"),
      json::enum_value(E::kimi, "kimi"),         json::enum_value(E::oh_my_pi, "ohMyPi"),
      json::enum_value(E::pi, "pi"),
  };
};

// Optional cursor fields may be left off the end of the array form, and are
// left out of the object when absent.
template <>
struct orvo::json::Record<orvo::protocol::AmpResumeCursor> {
  using T = orvo::protocol::AmpResumeCursor;
  static constexpr std::string_view name = "AmpResumeCursor";
  static inline const auto fields = std::tuple{
      json::field("threadId", &T::thread_id),
      json::field("forkContext", &T::fork_context).defaulted().omit_empty(),
  };
};
template <>
struct orvo::json::Record<orvo::protocol::ClaudeResumeCursor> {
  using T = orvo::protocol::ClaudeResumeCursor;
  static constexpr std::string_view name = "ClaudeResumeCursor";
  static inline const auto fields = std::tuple{
      json::field("sessionId", &T::session_id),
      json::field("resumeAt", &T::resume_at).defaulted().omit_empty(),
  };
};
template <>
struct orvo::json::Record<orvo::protocol::CodexResumeCursor> {
  using T = orvo::protocol::CodexResumeCursor;
  static constexpr std::string_view name = "CodexResumeCursor";
  static inline const auto fields = std::tuple{json::field("threadId", &T::thread_id)};
};
template <>
struct orvo::json::Record<orvo::protocol::CursorResumeCursor> {
  using T = orvo::protocol::CursorResumeCursor;
  static constexpr std::string_view name = "CursorResumeCursor";
  static inline const auto fields = std::tuple{
      json::field("sessionId", &T::session_id),
      json::field("forkContext", &T::fork_context).defaulted().omit_empty(),
  };
};
template <>
struct orvo::json::Record<orvo::protocol::OpenCodeResumeCursor> {
  using T = orvo::protocol::OpenCodeResumeCursor;
  static constexpr std::string_view name = "OpenCodeResumeCursor";
  static inline const auto fields = std::tuple{json::field("sessionId", &T::session_id)};
};
template <>
struct orvo::json::Record<orvo::protocol::DeepSeekResumeCursor> {
  using T = orvo::protocol::DeepSeekResumeCursor;
  static constexpr std::string_view name = "DeepSeekResumeCursor";
  static inline const auto fields = std::tuple{json::field("sessionId", &T::session_id)};
};
template <>
struct orvo::json::Record<orvo::protocol::FxResumeCursor> {
  using T = orvo::protocol::FxResumeCursor;
  static constexpr std::string_view name = "FxResumeCursor";
  static inline const auto fields = std::tuple{json::field("sessionId", &T::session_id)};
};
template <>
struct orvo::json::Record<orvo::protocol::GrokResumeCursor> {
  using T = orvo::protocol::GrokResumeCursor;
  static constexpr std::string_view name = "GrokResumeCursor";
  static inline const auto fields = std::tuple{json::field("sessionId", &T::session_id)};
};
template <>
struct orvo::json::Record<orvo::protocol::KimiResumeCursor> {
  using T = orvo::protocol::KimiResumeCursor;
  static constexpr std::string_view name = "KimiResumeCursor";
  static inline const auto fields = std::tuple{json::field("sessionId", &T::session_id)};
};
template <>
struct orvo::json::Record<orvo::protocol::OhMyPiResumeCursor> {
  using T = orvo::protocol::OhMyPiResumeCursor;
  static constexpr std::string_view name = "OhMyPiResumeCursor";
  static inline const auto fields = std::tuple{
      json::field("sessionId", &T::session_id),
      json::field("sessionFile", &T::session_file).defaulted().omit_empty(),
  };
};
template <>
struct orvo::json::Record<orvo::protocol::PiResumeCursor> {
  using T = orvo::protocol::PiResumeCursor;
  static constexpr std::string_view name = "PiResumeCursor";
  static inline const auto fields = std::tuple{
      json::field("sessionId", &T::session_id),
      json::field("sessionFile", &T::session_file).defaulted().omit_empty(),
  };
};

template <>
struct orvo::json::Union<orvo::protocol::ProviderResumeCursor> {
  static constexpr std::string_view name = "ProviderResumeCursor";
  static constexpr auto tagging = json::internally_tagged("provider");
  static constexpr auto variants = std::tuple{
      json::struct_variant<orvo::protocol::AmpResumeCursor>("amp", "Amp"),
      json::struct_variant<orvo::protocol::ClaudeResumeCursor>("claude", "Claude"),
      json::struct_variant<orvo::protocol::CodexResumeCursor>("codex", "Codex"),
      json::struct_variant<orvo::protocol::CursorResumeCursor>("cursor", "Cursor"),
      json::struct_variant<orvo::protocol::OpenCodeResumeCursor>("openCode", "OpenCode"),
      json::struct_variant<orvo::protocol::DeepSeekResumeCursor>("deepSeek", "DeepSeek"),
      json::struct_variant<orvo::protocol::FxResumeCursor>("fx", "Fx"),
      json::struct_variant<orvo::protocol::GrokResumeCursor>("grok", "Grok"),
      json::struct_variant<orvo::protocol::KimiResumeCursor>("kimi", "Kimi"),
      json::struct_variant<orvo::protocol::OhMyPiResumeCursor>("ohMyPi", "OhMyPi"),
      json::struct_variant<orvo::protocol::PiResumeCursor>("pi", "Pi"),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::NewWorktreeWorkspace> {
  using T = orvo::protocol::NewWorktreeWorkspace;
  static constexpr std::string_view name = "NewWorktreeWorkspace";
  static inline const auto fields = std::tuple{
      json::field("baseBranch", &T::base_branch).defaulted().omit_empty(),
  };
};
template <>
struct orvo::json::Record<orvo::protocol::WorktreeWorkspace> {
  using T = orvo::protocol::WorktreeWorkspace;
  static constexpr std::string_view name = "WorktreeWorkspace";
  static inline const auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("branch", &T::branch),
  };
};

template <>
struct orvo::json::Union<orvo::protocol::SessionWorkspace> {
  static constexpr std::string_view name = "SessionWorkspace";
  static constexpr auto tagging = json::internally_tagged("kind");
  static constexpr auto variants = std::tuple{
      json::unit_variant<orvo::protocol::LocalWorkspace>("local", "Local"),
      json::struct_variant<orvo::protocol::NewWorktreeWorkspace>("newWorktree", "NewWorktree"),
      json::struct_variant<orvo::protocol::WorktreeWorkspace>("worktree", "Worktree"),
  };
};
