#pragma once

// Worktrees of a task's own: a git worktree on a new branch "orvo/" + name,
// under ~/.tindlewharf/worktrees/<project id>/<name>, named after the
// task's prompt. Worktrees are only ever created here, never removed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "platform/folders.hpp"
#include "protocol/workspace_result.hpp"

namespace orvo::workspace {

// The prompt's ASCII letters lower-cased, its first six runs of ASCII
// letters and digits joined by "-", cut to 48 characters; "new-worktree"
// when nothing is left.
std::string worktree_name_from_prompt(std::string_view prompt);

// Creates the worktree and its branch from the base (the trimmed
// `base_branch`, else origin's HEAD, preferring the local branch of the
// same name, else the current branch, else HEAD), and gives the project's
// folder inside it (ending in "/" when the project is the repository root)
// and the branch. A base that begins with "-" is refused before git runs,
// since git would read it as an option.
Result<protocol::CreatedWorktree> create_worktree(const std::filesystem::path& project_path, const Uuid& project_id,
                                                  const Uuid& session_id, std::string_view prompt,
                                                  const std::optional<std::string>& base_branch,
                                                  const platform::EnvLookup& env = platform::process_env());

}  // namespace orvo::workspace
