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
#include "json/declare.hpp"
#include "json/value.hpp"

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

ORVO_JSON_DECLARE(ProviderKind);
ORVO_JSON_DECLARE(ProviderResumeCursor);
ORVO_JSON_DECLARE(SessionWorkspace);

}  // namespace orvo::protocol
