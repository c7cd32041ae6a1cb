#pragma once

// WorkspaceOperation: the `operation` of the `workspace` command, one action
// on a folder or git working copy (browse and edit files, branches,
// worktrees, commits, turn checkpoints, review diffs). Internally tagged by
// `type`, 26 variants in a fixed order; the tag may also be the variant's
// index, and the whole operation an array of the tag and the body in
// declaration order. Keys are snake_case, unlike the command around it.
//
// The reader checks only the kinds of the values: paths, ref and branch
// names and counts arrive exactly as sent. Whatever they must not name is
// refused by the operation that runs them, never here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "json/declare.hpp"
#include "protocol/provider.hpp"

namespace orvo::protocol {

// The provider program, model and reasoning effort that write a commit
// message in one run.
struct AgentInvocation {
  ProviderKind provider = ProviderKind::codex;
  std::filesystem::path binary;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;  // free text, passed on as sent
  friend bool operator==(const AgentInvocation&, const AgentInvocation&) = default;
};

// Which two states of a repository a review diff compares. Externally
// tagged: a bare name for the variants without fields, or an object whose
// one key names the variant.
namespace review_diff_source {

// One turn of a task, from its checkpoints. `turn_id` is the front end's id
// of the turn: it finds no ref and only comes back in the answer.
struct LastTurn {
  Uuid session_id;
  Uuid turn_id;
  std::uint64_t turn_count = 0;
  friend bool operator==(const LastTurn&, const LastTurn&) = default;
};
struct Uncommitted {
  friend bool operator==(const Uncommitted&, const Uncommitted&) = default;
};
struct Unstaged {
  friend bool operator==(const Unstaged&, const Unstaged&) = default;
};
struct Staged {
  friend bool operator==(const Staged&, const Staged&) = default;
};
struct Committed {
  friend bool operator==(const Committed&, const Committed&) = default;
};
struct Branch {
  friend bool operator==(const Branch&, const Branch&) = default;
};

}  // namespace review_diff_source

using ReviewDiffSource = std::variant<review_diff_source::LastTurn, review_diff_source::Uncommitted,
                                      review_diff_source::Unstaged, review_diff_source::Staged,
                                      review_diff_source::Committed, review_diff_source::Branch>;

namespace workspace_operation {

struct ListTree {
  std::filesystem::path root;
  std::vector<std::filesystem::path> expanded_paths;
  friend bool operator==(const ListTree&, const ListTree&) = default;
};
struct BrowseDirectory {
  std::optional<std::filesystem::path> path;  // none: the user's home folder
  friend bool operator==(const BrowseDirectory&, const BrowseDirectory&) = default;
};
struct ReadTextFile {
  std::filesystem::path root;
  std::filesystem::path relative_path;
  friend bool operator==(const ReadTextFile&, const ReadTextFile&) = default;
};
struct WriteTextFile {
  std::filesystem::path root;
  std::filesystem::path relative_path;
  std::string content;
  friend bool operator==(const WriteTextFile&, const WriteTextFile&) = default;
};
struct ListProjectFiles {
  std::filesystem::path root;
  std::uint64_t cap = 0;
  friend bool operator==(const ListProjectFiles&, const ListProjectFiles&) = default;
};
struct DiscoverSlashCommands {
  ProviderKind provider = ProviderKind::codex;
  std::filesystem::path project_root;
  std::optional<std::string> binary_override;
  friend bool operator==(const DiscoverSlashCommands&, const DiscoverSlashCommands&) = default;
};
struct CreateProjectlessWorkspace {
  std::optional<std::string> prompt;
  friend bool operator==(const CreateProjectlessWorkspace&, const CreateProjectlessWorkspace&) = default;
};
struct MigrateProjectlessWorkspace {
  std::filesystem::path path;
  friend bool operator==(const MigrateProjectlessWorkspace&, const MigrateProjectlessWorkspace&) = default;
};
struct InspectBranches {
  std::filesystem::path cwd;
  friend bool operator==(const InspectBranches&, const InspectBranches&) = default;
};
struct CheckoutBranch {
  std::filesystem::path cwd;
  std::string branch;
  bool create = false;
  friend bool operator==(const CheckoutBranch&, const CheckoutBranch&) = default;
};
struct CreateWorktree {
  std::filesystem::path project_path;
  Uuid project_id;
  Uuid session_id;
  std::string prompt;
  std::optional<std::string> base_branch;  // none or blank: the current branch
  friend bool operator==(const CreateWorktree&, const CreateWorktree&) = default;
};
struct InspectCommit {
  std::filesystem::path cwd;
  friend bool operator==(const InspectCommit&, const InspectCommit&) = default;
};
struct GenerateCommitMessage {
  std::filesystem::path cwd;
  bool include_unstaged = false;
  AgentInvocation invocation;
  friend bool operator==(const GenerateCommitMessage&, const GenerateCommitMessage&) = default;
};
struct Commit {
  std::filesystem::path cwd;
  std::string message;
  bool include_unstaged = false;
  bool push = false;
  friend bool operator==(const Commit&, const Commit&) = default;
};
struct Push {
  std::filesystem::path cwd;
  friend bool operator==(const Push&, const Push&) = default;
};

// Turn checkpoints. `turn_count` is the turn's number n; the refs are built
// from the session id and n by the operation.
struct CaptureTurnStart {
  std::filesystem::path cwd;
  Uuid session_id;
  std::uint64_t turn_count = 0;
  friend bool operator==(const CaptureTurnStart&, const CaptureTurnStart&) = default;
};
struct CaptureTurn {
  std::filesystem::path cwd;
  Uuid session_id;
  std::uint64_t turn_count = 0;
  friend bool operator==(const CaptureTurn&, const CaptureTurn&) = default;
};
// A full ref name, as sent; the operation decides what it may touch.
struct CaptureRef {
  std::filesystem::path cwd;
  std::string git_ref;
  friend bool operator==(const CaptureRef&, const CaptureRef&) = default;
};
struct RestoreRef {
  std::filesystem::path cwd;
  std::string git_ref;
  friend bool operator==(const RestoreRef&, const RestoreRef&) = default;
};
struct HasRef {
  std::filesystem::path cwd;
  std::string git_ref;
  friend bool operator==(const HasRef&, const HasRef&) = default;
};
struct SessionTurnRefs {
  std::filesystem::path cwd;
  Uuid session_id;
  friend bool operator==(const SessionTurnRefs&, const SessionTurnRefs&) = default;
};
struct DeleteRef {
  std::filesystem::path cwd;
  std::string git_ref;
  friend bool operator==(const DeleteRef&, const DeleteRef&) = default;
};
// Both counts arrive unbounded: the operation must visit only the refs that
// exist, never every number in the range.
struct DeleteTurnRefsAfter {
  std::filesystem::path cwd;
  Uuid session_id;
  std::uint64_t retained_turn_count = 0;
  std::uint64_t previous_turn_count = 0;
  friend bool operator==(const DeleteTurnRefsAfter&, const DeleteTurnRefsAfter&) = default;
};
struct DeleteSessionRefs {
  std::filesystem::path cwd;
  Uuid session_id;
  friend bool operator==(const DeleteSessionRefs&, const DeleteSessionRefs&) = default;
};
// The count arrives unbounded, as for DeleteTurnRefsAfter.
struct CopySessionRefs {
  std::filesystem::path cwd;
  Uuid source_session_id;
  Uuid target_session_id;
  std::uint64_t through_turn_count = 0;
  friend bool operator==(const CopySessionRefs&, const CopySessionRefs&) = default;
};
struct CollectReviewDiff {
  std::filesystem::path cwd;
  ReviewDiffSource source;
  friend bool operator==(const CollectReviewDiff&, const CollectReviewDiff&) = default;
};

}  // namespace workspace_operation

using WorkspaceOperation = std::variant<
    workspace_operation::ListTree,
    workspace_operation::BrowseDirectory,
    workspace_operation::ReadTextFile,
    workspace_operation::WriteTextFile,
    workspace_operation::ListProjectFiles,
    workspace_operation::DiscoverSlashCommands,
    workspace_operation::CreateProjectlessWorkspace,
    workspace_operation::MigrateProjectlessWorkspace,
    workspace_operation::InspectBranches,
    workspace_operation::CheckoutBranch,
    workspace_operation::CreateWorktree,
    workspace_operation::InspectCommit,
    workspace_operation::GenerateCommitMessage,
    workspace_operation::Commit,
    workspace_operation::Push,
    workspace_operation::CaptureTurnStart,
    workspace_operation::CaptureTurn,
    workspace_operation::CaptureRef,
    workspace_operation::RestoreRef,
    workspace_operation::HasRef,
    workspace_operation::SessionTurnRefs,
    workspace_operation::DeleteRef,
    workspace_operation::DeleteTurnRefsAfter,
    workspace_operation::DeleteSessionRefs,
    workspace_operation::CopySessionRefs,
    workspace_operation::CollectReviewDiff>;

ORVO_JSON_DECLARE(AgentInvocation);

namespace review_diff_source {
// Found by argument-dependent lookup through the alternatives' namespace.
ORVO_JSON_DECLARE(ReviewDiffSource);
}  // namespace review_diff_source

namespace workspace_operation {
ORVO_JSON_DECLARE(WorkspaceOperation);
}  // namespace workspace_operation

}  // namespace orvo::protocol
