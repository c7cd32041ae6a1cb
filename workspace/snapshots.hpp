#pragma once
// Snapshot commits: the working tree recorded as a commit without touching
// the user's branch, HEAD, index or files. Each snapshot builds its tree in
// a temporary index of its own in the git common directory, which is
// deleted (with git's ".lock" beside it) on every path once it is named.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace orvo::workspace {

inline constexpr std::string_view kCheckpointAuthorName = "Orvo";
// .invalid never routes: the address only marks the commits as ours.
inline constexpr std::string_view kCheckpointAuthorEmail = "orvo@checkpoints.invalid";
inline constexpr std::string_view kWorktreeSnapshotMessage = "Orvo worktree snapshot";
inline constexpr std::string_view kTurnStartTipsMessage = "Orvo turn start tips";
// git's empty tree, which every object store knows.
inline constexpr std::string_view kEmptyTreeId = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
inline constexpr std::string_view kTemporaryIndexPrefix = "orvo-checkpoint-index-";
// Most "-p" arguments one commit-tree run gets from a turn start.
inline constexpr std::size_t kMaxSnapshotParents = 1000;

// The working tree over `base` (or over nothing) as a commit with `message`
// and `parents` in order. Failures: "worktree snapshots require a Git
// repository", "git did not return its common directory", "git write-tree
// returned no object id", "git commit-tree returned no object id", git's.
Result<std::string> snapshot_worktree_commit(const std::filesystem::path& cwd, const std::optional<std::string>& base,
                                             std::string_view message, const std::vector<std::string>& parents);

// The working tree over HEAD, as a commit without parents.
Result<std::string> snapshot_worktree(const std::filesystem::path& cwd);

// A commit of `tree` under the checkpoint identity, parentless unless
// `parents` are given.
Result<std::string> commit_tree_snapshot(const std::filesystem::path& cwd, std::string_view tree,
                                         std::string_view message, const std::vector<std::string>& parents = {});

// A direct git run with the temporary index and the checkpoint identity;
// its standard output untrimmed.
Result<std::string> run_git_with_checkpoint_identity(const std::filesystem::path& cwd,
                                                     const std::filesystem::path& index,
                                                     const std::vector<std::string>& args);

// The checked-out branch's full ref name; nothing when HEAD is detached or
// git fails. An unborn branch is still named.
std::optional<std::string> current_branch_ref(const std::filesystem::path& cwd);

// One line of the turn start's ref listing (name, type, id, peeled type,
// peeled id, tab-separated): the name and the commit it leads to, or
// nothing for anything that does not lead to a commit.
std::optional<std::pair<std::string, std::string>> parse_ref_commit_line(std::string_view line);

// Records the start of turn `turn` of a session: a snapshot whose message
// holds HEAD, the branch and every branch, remote and tag tip, and whose
// parents keep every such tip reachable. Writes the turn-start ref, and the
// previous turn's ref when it is missing, in one batch. Outside a
// repository it does nothing.
Result<void> capture_turn_start(const std::filesystem::path& cwd, const Uuid& session, std::uint64_t turn);

}  // namespace orvo::workspace
