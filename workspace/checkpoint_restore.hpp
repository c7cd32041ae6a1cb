#pragma once
// Pointing a checkpoint ref at a fresh snapshot, putting the working tree
// back to what a ref records, and recovering from a rewind that failed.
#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace orvo::workspace {

// Snapshots the working tree and points `ref` at it. The name must lie
// under refs/orvo/ ("invalid checkpoint ref `NAME`"); outside a repository
// "checkpoints require a Git repository".
Result<void> capture_checkpoint_ref(const std::filesystem::path& cwd, std::string_view ref);

// Makes the working tree (below `cwd`) hold exactly the commit `ref` names,
// plus the ignored files already there, with the index back on HEAD. Any
// revision is taken; one that names no commit fails with "checkpoint `REF`
// is unavailable" before anything changes.
Result<void> restore_checkpoint_ref(const std::filesystem::path& cwd, std::string_view ref);

// Puts back the tree a rewind's safety snapshot recorded after `failure`
// ended the rewind. Always an error: "CONTEXT: FAILURE; the original
// worktree was restored" (the snapshot ref then deleted), or, when that
// restore fails too, "...; restoring the safety snapshot also failed:
// SECOND; snapshot: REF" with the ref kept.
Error restore_safety_snapshot(const std::filesystem::path& cwd, std::string_view snapshot_ref,
                              std::string_view context, Error failure);

}  // namespace orvo::workspace
