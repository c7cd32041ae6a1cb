// The answers to workspace operations. Only written by the daemon; every key
// always stands, absent values as null. The records they carry compile in
// workspace_result_records.cpp, except the directory listing, whose keys
// stand beside the tag.

#include "protocol/workspace_result.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

// Lives in this namespace, not in workspace_result, because DirectoryListing is declared here. The
// union below takes this record as its "directory" variant, so these keys land at the top level of
// the answer next to "type"; a field keyed "type" added here would collide with the tag. At a
// file-system root `parent` is written as null.
constexpr auto json_record(json::Of<DirectoryListing>) {
  return json::record("DirectoryListing",
                      json::field("path", &DirectoryListing::path),
                      json::field("parent", &DirectoryListing::parent),
                      json::field("home", &DirectoryListing::home),
                      json::field("filesystem_root", &DirectoryListing::filesystem_root),
                      json::field("entries", &DirectoryListing::entries));
}

namespace workspace_result {

// The tree travels as one flat array, in which the entries of an expanded folder follow it, so the
// vector's order carries the nesting and must be kept.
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
// Outside a repository the snapshot is empty and the answer is
// {"type":"branches","snapshot":null}; the key itself stays.
constexpr auto json_record(json::Of<Branches>) {
  return json::record("Branches", json::field("snapshot", &Branches::snapshot));
}
// Same key and record as Branches, but the member is not optional, so a reader finds an object
// here and never null.
constexpr auto json_record(json::Of<BranchChanged>) {
  return json::record("BranchChanged", json::field("snapshot", &BranchChanged::snapshot));
}
constexpr auto json_record(json::Of<WorktreeCreated>) {
  return json::record("WorktreeCreated", json::field("worktree", &WorktreeCreated::worktree));
}
// The key is "snapshot" once more, yet it holds a CommitInspection rather than a BranchInspection:
// only the tag tells a reader which of the two to expect.
constexpr auto json_record(json::Of<CommitSnapshot>) {
  return json::record("CommitSnapshot", json::field("snapshot", &CommitSnapshot::snapshot));
}
constexpr auto json_record(json::Of<CommitMessage>) {
  return json::record("CommitMessage", json::field("message", &CommitMessage::message));
}
// Tag and key share a word, giving {"type":"checkpoint","checkpoint":...}.
constexpr auto json_record(json::Of<CapturedCheckpoint>) {
  return json::record("CapturedCheckpoint", json::field("checkpoint", &CapturedCheckpoint::checkpoint));
}
constexpr auto json_record(json::Of<Bool>) { return json::record("Bool", json::field("value", &Bool::value)); }
// The counts keep the order in which they were found, so {3, 1} is written as [3,1] and a reader
// must not take the list as sorted.
constexpr auto json_record(json::Of<TurnRefs>) {
  return json::record("TurnRefs", json::field("turn_counts", &TurnRefs::turn_counts));
}
// The diff sits whole under "data", unlike the directory listing, whose fields are spread beside
// the tag.
constexpr auto json_record(json::Of<CollectedReviewDiff>) {
  return json::record("CollectedReviewDiff", json::field("data", &CollectedReviewDiff::data));
}

// Lists the alternatives in the same order as the WorkspaceOperationResult variant; a new answer
// needs its place in both. The tags are wire names of their own and do not all follow the type
// names: DirectoryListing is "directory", CapturedCheckpoint "checkpoint" and CollectedReviewDiff
// "reviewDiff". Ack has no fields and therefore no record above, so it is written as
// {"type":"ack"}, while a true Bool becomes {"type":"bool","value":true}.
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
// The only entry point defined here, matching the one declaration inside workspace_result in the
// header; the wrapper records above are reached through the union alone.
ORVO_JSON_DEFINE(WorkspaceOperationResult);

}  // namespace workspace_result

}  // namespace orvo::protocol
