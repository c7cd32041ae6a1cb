#pragma once

// WorkspaceOperationResult: the answer to one workspace operation, written as
// the `result` of the `workspace` reply. Tagged by "type", always the first
// key; every key of every variant is written, an absent value as null. A path
// that is not UTF-8 fails the writing with "path contains invalid UTF-8
// characters".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/declare.hpp"
#include "protocol/checkpoint.hpp"
#include "protocol/workspace_operation.hpp"

namespace orvo::protocol {

// One entry of a folder listing or file tree.
struct FileTreeEntry {
  std::string relative_path;  // relative to the listed root
  std::filesystem::path absolute_path;
  std::string name;
  bool is_dir = false;
  bool expanded = false;  // its own entries follow in the listing
  std::uint64_t depth = 0;
  friend bool operator==(const FileTreeEntry&, const FileTreeEntry&) = default;
};

struct DirectoryListing {
  std::filesystem::path path;
  std::optional<std::filesystem::path> parent;  // none at a file-system root
  std::filesystem::path home;
  std::filesystem::path filesystem_root;
  std::vector<FileTreeEntry> entries;
  friend bool operator==(const DirectoryListing&, const DirectoryListing&) = default;
};

struct ProjectFileEntry {
  std::string path;
  bool is_dir = false;
  friend bool operator==(const ProjectFileEntry&, const ProjectFileEntry&) = default;
};

// Where a slash command comes from.
enum class SlashCommandScope : std::uint8_t { project, user, skill, builtin };

struct SlashCommand {
  std::string name;
  std::string description;
  SlashCommandScope scope = SlashCommandScope::builtin;
  std::optional<std::string> argument_hint;
  std::optional<std::string> template_text;  // written as "template"
  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};

struct BranchEntry {
  std::string name;
  bool checked_out_elsewhere = false;  // by another worktree
  friend bool operator==(const BranchEntry&, const BranchEntry&) = default;
};

// A repository's branches as one snapshot.
struct BranchInspection {
  std::filesystem::path repository;
  std::optional<std::string> current;
  std::optional<std::string> detached_head;
  std::optional<std::string> default_branch;
  std::vector<BranchEntry> branches;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  friend bool operator==(const BranchInspection&, const BranchInspection&) = default;
};

struct CreatedWorktree {
  std::filesystem::path path;
  std::string branch;
  friend bool operator==(const CreatedWorktree&, const CreatedWorktree&) = default;
};

// The working copy's state before a commit.
struct CommitInspection {
  std::string branch;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  std::uint64_t staged_additions = 0;
  std::uint64_t staged_deletions = 0;
  bool has_staged = false;
  bool has_unstaged = false;
  bool can_push = false;
  friend bool operator==(const CommitInspection&, const CommitInspection&) = default;
};

struct ReviewDiff {
  ReviewDiffSource source;  // as the operation named it
  std::string numstat;
  std::string patch;
  bool complete_context = false;  // false: the patch was cut to three lines of context
  friend bool operator==(const ReviewDiff&, const ReviewDiff&) = default;
};

namespace workspace_result {

struct Ack {
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct WorkingTree {
  std::vector<FileTreeEntry> entries;
  friend bool operator==(const WorkingTree&, const WorkingTree&) = default;
};
struct TextFile {
  std::string content;
  friend bool operator==(const TextFile&, const TextFile&) = default;
};
struct ProjectFiles {
  std::vector<ProjectFileEntry> entries;
  friend bool operator==(const ProjectFiles&, const ProjectFiles&) = default;
};
struct SlashCommands {
  std::vector<SlashCommand> commands;
  friend bool operator==(const SlashCommands&, const SlashCommands&) = default;
};
struct ProjectlessWorkspace {
  std::filesystem::path cwd;
  friend bool operator==(const ProjectlessWorkspace&, const ProjectlessWorkspace&) = default;
};
struct Branches {
  std::optional<BranchInspection> snapshot;  // none outside a repository
  friend bool operator==(const Branches&, const Branches&) = default;
};
struct BranchChanged {
  BranchInspection snapshot;
  friend bool operator==(const BranchChanged&, const BranchChanged&) = default;
};
struct WorktreeCreated {
  CreatedWorktree worktree;
  friend bool operator==(const WorktreeCreated&, const WorktreeCreated&) = default;
};
struct CommitSnapshot {
  CommitInspection snapshot;
  friend bool operator==(const CommitSnapshot&, const CommitSnapshot&) = default;
};
struct CommitMessage {
  std::string message;
  friend bool operator==(const CommitMessage&, const CommitMessage&) = default;
};
struct CapturedCheckpoint {
  Checkpoint checkpoint;
  friend bool operator==(const CapturedCheckpoint&, const CapturedCheckpoint&) = default;
};
struct Bool {
  bool value = false;
  friend bool operator==(const Bool&, const Bool&) = default;
};
struct TurnRefs {
  std::vector<std::uint64_t> turn_counts;  // in the order found
  friend bool operator==(const TurnRefs&, const TurnRefs&) = default;
};
struct CollectedReviewDiff {
  ReviewDiff data;
  friend bool operator==(const CollectedReviewDiff&, const CollectedReviewDiff&) = default;
};

}  // namespace workspace_result

// The "directory" variant is the listing's own keys beside "type".
using WorkspaceOperationResult = std::variant<
    workspace_result::Ack,
    workspace_result::WorkingTree,
    DirectoryListing,
    workspace_result::TextFile,
    workspace_result::ProjectFiles,
    workspace_result::SlashCommands,
    workspace_result::ProjectlessWorkspace,
    workspace_result::Branches,
    workspace_result::BranchChanged,
    workspace_result::WorktreeCreated,
    workspace_result::CommitSnapshot,
    workspace_result::CommitMessage,
    workspace_result::CapturedCheckpoint,
    workspace_result::Bool,
    workspace_result::TurnRefs,
    workspace_result::CollectedReviewDiff>;

ORVO_JSON_DECLARE(FileTreeEntry);
ORVO_JSON_DECLARE(ProjectFileEntry);
ORVO_JSON_DECLARE(SlashCommandScope);
ORVO_JSON_DECLARE(SlashCommand);
ORVO_JSON_DECLARE(BranchInspection);
ORVO_JSON_DECLARE(CreatedWorktree);
ORVO_JSON_DECLARE(CommitInspection);
ORVO_JSON_DECLARE(ReviewDiff);

namespace workspace_result {
// Found by argument-dependent lookup through the alternatives' namespace.
ORVO_JSON_DECLARE(WorkspaceOperationResult);
}  // namespace workspace_result

}  // namespace orvo::protocol
