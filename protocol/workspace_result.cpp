// The answers to workspace operations and the records they carry. Only
// written by the daemon; every key always stands, absent values as null.

#include "protocol/workspace_result.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

constexpr auto json_record(json::Of<FileTreeEntry>) {
  return json::record("FileTreeEntry",
                      json::field("relativePath", &FileTreeEntry::relative_path),
                      json::field("absolutePath", &FileTreeEntry::absolute_path),
                      json::field("name", &FileTreeEntry::name),
                      json::field("isDir", &FileTreeEntry::is_dir),
                      json::field("expanded", &FileTreeEntry::expanded),
                      json::field("depth", &FileTreeEntry::depth));
}

constexpr auto json_record(json::Of<DirectoryListing>) {
  return json::record("DirectoryListing",
                      json::field("path", &DirectoryListing::path),
                      json::field("parent", &DirectoryListing::parent),
                      json::field("home", &DirectoryListing::home),
                      json::field("filesystem_root", &DirectoryListing::filesystem_root),
                      json::field("entries", &DirectoryListing::entries));
}

constexpr auto json_record(json::Of<ProjectFileEntry>) {
  return json::record("ProjectFileEntry",
                      json::field("path", &ProjectFileEntry::path),
                      json::field("is_dir", &ProjectFileEntry::is_dir));
}

constexpr auto json_enum(json::Of<SlashCommandScope>) {
  using E = SlashCommandScope;
  return json::enumeration("SlashCommandScope",
                           json::enum_value(E::project, "Project"),
                           json::enum_value(E::user, "User"),
                           json::enum_value(E::skill, "Skill"),
                           json::enum_value(E::builtin, "Builtin"));
}
ORVO_JSON_DEFINE(SlashCommandScope);

constexpr auto json_record(json::Of<SlashCommand>) {
  return json::record("SlashCommand",
                      json::field("name", &SlashCommand::name),
                      json::field("description", &SlashCommand::description),
                      json::field("scope", &SlashCommand::scope),
                      json::field("argument_hint", &SlashCommand::argument_hint),
                      json::field("template", &SlashCommand::template_text));
}
ORVO_JSON_DEFINE(SlashCommand);

constexpr auto json_record(json::Of<BranchEntry>) {
  return json::record("BranchEntry",
                      json::field("name", &BranchEntry::name),
                      json::field("checked_out_elsewhere", &BranchEntry::checked_out_elsewhere));
}

constexpr auto json_record(json::Of<BranchInspection>) {
  return json::record("BranchInspection",
                      json::field("repository", &BranchInspection::repository),
                      json::field("current", &BranchInspection::current),
                      json::field("detached_head", &BranchInspection::detached_head),
                      json::field("default_branch", &BranchInspection::default_branch),
                      json::field("branches", &BranchInspection::branches),
                      json::field("additions", &BranchInspection::additions),
                      json::field("deletions", &BranchInspection::deletions));
}
ORVO_JSON_DEFINE(BranchInspection);

constexpr auto json_record(json::Of<CreatedWorktree>) {
  return json::record("CreatedWorktree",
                      json::field("path", &CreatedWorktree::path),
                      json::field("branch", &CreatedWorktree::branch));
}

constexpr auto json_record(json::Of<CommitInspection>) {
  using T = CommitInspection;
  return json::record("CommitInspection",
                      json::field("branch", &T::branch),
                      json::field("additions", &T::additions),
                      json::field("deletions", &T::deletions),
                      json::field("staged_additions", &T::staged_additions),
                      json::field("staged_deletions", &T::staged_deletions),
                      json::field("has_staged", &T::has_staged),
                      json::field("has_unstaged", &T::has_unstaged),
                      json::field("can_push", &T::can_push));
}

constexpr auto json_record(json::Of<ReviewDiff>) {
  return json::record("ReviewDiff",
                      json::field("source", &ReviewDiff::source),
                      json::field("numstat", &ReviewDiff::numstat),
                      json::field("patch", &ReviewDiff::patch),
                      json::field("completeContext", &ReviewDiff::complete_context));
}

namespace workspace_result {

constexpr auto json_record(json::Of<WorkingTree>) {
  return json::record("WorkingTree", json::field("entries", &WorkingTree::entries));
}
constexpr auto json_record(json::Of<TextFile>) {
  return json::record("TextFile", json::field("content", &TextFile::content));
}
constexpr auto json_record(json::Of<ProjectFiles>) {
  return json::record("ProjectFiles", json::field("entries", &ProjectFiles::entries));
}
constexpr auto json_record(json::Of<SlashCommands>) {
  return json::record("SlashCommands", json::field("commands", &SlashCommands::commands));
}
constexpr auto json_record(json::Of<ProjectlessWorkspace>) {
  return json::record("ProjectlessWorkspace", json::field("cwd", &ProjectlessWorkspace::cwd));
}
constexpr auto json_record(json::Of<Branches>) {
  return json::record("Branches", json::field("snapshot", &Branches::snapshot));
}
constexpr auto json_record(json::Of<BranchChanged>) {
  return json::record("BranchChanged", json::field("snapshot", &BranchChanged::snapshot));
}
constexpr auto json_record(json::Of<WorktreeCreated>) {
  return json::record("WorktreeCreated", json::field("worktree", &WorktreeCreated::worktree));
}
constexpr auto json_record(json::Of<CommitSnapshot>) {
  return json::record("CommitSnapshot", json::field("snapshot", &CommitSnapshot::snapshot));
}
constexpr auto json_record(json::Of<CommitMessage>) {
  return json::record("CommitMessage", json::field("message", &CommitMessage::message));
}
constexpr auto json_record(json::Of<CapturedCheckpoint>) {
  return json::record("CapturedCheckpoint", json::field("checkpoint", &CapturedCheckpoint::checkpoint));
}
constexpr auto json_record(json::Of<Bool>) { return json::record("Bool", json::field("value", &Bool::value)); }
constexpr auto json_record(json::Of<TurnRefs>) {
  return json::record("TurnRefs", json::field("turn_counts", &TurnRefs::turn_counts));
}
constexpr auto json_record(json::Of<CollectedReviewDiff>) {
  return json::record("CollectedReviewDiff", json::field("data", &CollectedReviewDiff::data));
}

constexpr auto json_union(json::Of<WorkspaceOperationResult>) {
  return json::union_of("WorkspaceOperationResult", json::internally_tagged("type"),
                        json::unit_variant<Ack>("ack"),
                        json::struct_variant<WorkingTree>("workingTree"),
                        json::struct_variant<DirectoryListing>("directory"),
                        json::struct_variant<TextFile>("textFile"),
                        json::struct_variant<ProjectFiles>("projectFiles"),
                        json::struct_variant<SlashCommands>("slashCommands"),
                        json::struct_variant<ProjectlessWorkspace>("projectlessWorkspace"),
                        json::struct_variant<Branches>("branches"),
                        json::struct_variant<BranchChanged>("branchChanged"),
                        json::struct_variant<WorktreeCreated>("worktreeCreated"),
                        json::struct_variant<CommitSnapshot>("commitSnapshot"),
                        json::struct_variant<CommitMessage>("commitMessage"),
                        json::struct_variant<CapturedCheckpoint>("checkpoint"),
                        json::struct_variant<Bool>("bool"),
                        json::struct_variant<TurnRefs>("turnRefs"),
                        json::struct_variant<CollectedReviewDiff>("reviewDiff"));
}
ORVO_JSON_DEFINE(WorkspaceOperationResult);

}  // namespace workspace_result

}  // namespace orvo::protocol
