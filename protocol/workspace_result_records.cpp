// The records that the answers to workspace operations carry, each written
// with every key present.

#include "protocol/workspace_result.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

// Keys are camelCase here, while the listing that carries these entries uses snake_case, as in
// "filesystem_root". Renaming a member is harmless, but changing a key string changes what readers
// receive.
constexpr auto json_record(json::Of<FileTreeEntry>) {
  return json::record("FileTreeEntry",
                      json::field("relativePath", &FileTreeEntry::relative_path),
                      json::field("absolutePath", &FileTreeEntry::absolute_path),
                      json::field("name", &FileTreeEntry::name),
                      json::field("isDir", &FileTreeEntry::is_dir),
                      json::field("expanded", &FileTreeEntry::expanded),
                      json::field("depth", &FileTreeEntry::depth));
}
// Gives the entry its own entry point, since both the directory listing and the working tree carry
// it and their records compile in workspace_result.cpp.
ORVO_JSON_DEFINE(FileTreeEntry);

// The folder flag is "is_dir" here but "isDir" in FileTreeEntry, so the two kinds of entry cannot
// be read by the same code.
constexpr auto json_record(json::Of<ProjectFileEntry>) {
  return json::record("ProjectFileEntry",
                      json::field("path", &ProjectFileEntry::path),
                      json::field("is_dir", &ProjectFileEntry::is_dir));
}
ORVO_JSON_DEFINE(ProjectFileEntry);

// The scope is written as a capitalised name, not as its number: SlashCommandScope::builtin
// becomes "Builtin". A new enumerator needs a line here to have a name on the wire.
constexpr auto json_enum(json::Of<SlashCommandScope>) {
  using E = SlashCommandScope;
  return json::enumeration("SlashCommandScope",
                           json::enum_value(E::project, "Project"),
                           json::enum_value(E::user, "User"),
                           json::enum_value(E::skill, "Skill"),
                           json::enum_value(E::builtin, "Builtin"));
}
ORVO_JSON_DEFINE(SlashCommandScope);

// The last key is "template", a reserved word in C++, which is why the member is called
// template_text. A command without a hint or template still has both keys, each null.
constexpr auto json_record(json::Of<SlashCommand>) {
  return json::record("SlashCommand",
                      json::field("name", &SlashCommand::name),
                      json::field("description", &SlashCommand::description),
                      json::field("scope", &SlashCommand::scope),
                      json::field("argument_hint", &SlashCommand::argument_hint),
                      json::field("template", &SlashCommand::template_text));
}
ORVO_JSON_DEFINE(SlashCommand);

// Has no entry point of its own because only BranchInspection carries it. It must stay above that
// record's entry point: a function with a deduced return type cannot be used before its
// definition.
constexpr auto json_record(json::Of<BranchEntry>) {
  return json::record("BranchEntry",
                      json::field("name", &BranchEntry::name),
                      json::field("checked_out_elsewhere", &BranchEntry::checked_out_elsewhere));
}

// `current`, `detached_head` and `default_branch` are each written as null when empty. That
// differs from the null snapshot of a "branches" answer, which means there is no repository at
// all.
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

// Shared with no other answer: it appears under "worktree" in the "worktreeCreated" variant.
constexpr auto json_record(json::Of<CreatedWorktree>) {
  return json::record("CreatedWorktree",
                      json::field("path", &CreatedWorktree::path),
                      json::field("branch", &CreatedWorktree::branch));
}
ORVO_JSON_DEFINE(CreatedWorktree);

// No member is optional, so no key here is ever null; counts that were not set go out as 0 and
// flags as false.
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
ORVO_JSON_DEFINE(CommitInspection);

// `source` uses the externally tagged form defined in workspace_payloads.cpp: a staged diff gives
// "source":"staged", whereas a turn's diff gives an object with the single key "lastTurn".
// "completeContext" is the one camelCase key that this record adds.
constexpr auto json_record(json::Of<ReviewDiff>) {
  return json::record("ReviewDiff",
                      json::field("source", &ReviewDiff::source),
                      json::field("numstat", &ReviewDiff::numstat),
                      json::field("patch", &ReviewDiff::patch),
                      json::field("completeContext", &ReviewDiff::complete_context));
}
ORVO_JSON_DEFINE(ReviewDiff);

}  // namespace orvo::protocol
