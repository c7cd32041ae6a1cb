// The workspace-operation family: the 26 bodies and the union that holds
// them. Bodies follow the usual reading rules; the one body with a field
// that may be left off the array form is DiscoverSlashCommands.

#include "protocol/workspace_operation.hpp"

#include "json/define.hpp"

namespace orvo::protocol::workspace_operation {

namespace {

// Layouts that several checkpoint operations share.
template <class T>
constexpr auto turn_fields() {
  // The tuple stands in for single fields in json::record, so the operations that use it cannot
  // drift apart. The word template is required because the type of the field depends on T; without
  // it the compiler would read the "<" after with as a comparison. The records below name concrete
  // types and do without it.
  return std::tuple{json::field("cwd", &T::cwd), json::field("session_id", &T::session_id),
                    json::field("turn_count", &T::turn_count).template with<json::Usize>()};
}
// T must have members called cwd and git_ref; a body that lacks one fails to compile where it uses
// this helper.
template <class T>
constexpr auto ref_fields() {
  return std::tuple{json::field("cwd", &T::cwd), json::field("git_ref", &T::git_ref)};
}
// The same first two fields as turn_fields, without the count, so a record can add counts of its
// own after them.
template <class T>
constexpr auto session_fields() {
  return std::tuple{json::field("cwd", &T::cwd), json::field("session_id", &T::session_id)};
}

}  // namespace

// Field keys in these bodies are snake_case, while the operation names in the union below are
// camelCase. Both are part of the message format, so neither can be changed to match the other
// without breaking its senders.
constexpr auto json_record(json::Of<ListTree>) {
  return json::record("ListTree",
                      json::field("root", &ListTree::root),
                      json::field("expanded_paths", &ListTree::expanded_paths));
}

constexpr auto json_record(json::Of<BrowseDirectory>) {
  return json::record("BrowseDirectory", json::field("path", &BrowseDirectory::path));
}

// The two parts of the path stay separate fields; the layout does not join them.
constexpr auto json_record(json::Of<ReadTextFile>) {
  return json::record("ReadTextFile",
                      json::field("root", &ReadTextFile::root),
                      json::field("relative_path", &ReadTextFile::relative_path));
}

constexpr auto json_record(json::Of<WriteTextFile>) {
  return json::record("WriteTextFile",
                      json::field("root", &WriteTextFile::root),
                      json::field("relative_path", &WriteTextFile::relative_path),
                      json::field("content", &WriteTextFile::content));
}

// The cap is read and written through json::Usize, as are the turn counts of the checkpoint
// operations.
constexpr auto json_record(json::Of<ListProjectFiles>) {
  return json::record("ListProjectFiles",
                      json::field("root", &ListProjectFiles::root),
                      json::field("cap", &ListProjectFiles::cap).with<json::Usize>());
}

// The field marked defaulted stands last on purpose of the array form: two values, provider and
// project_root, are then enough. A required field added after it would mean that binary_override
// had to be given as well.
constexpr auto json_record(json::Of<DiscoverSlashCommands>) {
  return json::record("DiscoverSlashCommands",
                      json::field("provider", &DiscoverSlashCommands::provider),
                      json::field("project_root", &DiscoverSlashCommands::project_root),
                      json::field("binary_override", &DiscoverSlashCommands::binary_override).defaulted());
}

constexpr auto json_record(json::Of<CreateProjectlessWorkspace>) {
  return json::record("CreateProjectlessWorkspace", json::field("prompt", &CreateProjectlessWorkspace::prompt));
}

constexpr auto json_record(json::Of<MigrateProjectlessWorkspace>) {
  return json::record("MigrateProjectlessWorkspace", json::field("path", &MigrateProjectlessWorkspace::path));
}

// InspectBranches, InspectCommit and Push all consist of cwd alone, so only the operation name
// tells them apart.
constexpr auto json_record(json::Of<InspectBranches>) {
  return json::record("InspectBranches", json::field("cwd", &InspectBranches::cwd));
}

// The create flag is not marked defaulted, so the array form has to give it even when no branch is
// to be created.
constexpr auto json_record(json::Of<CheckoutBranch>) {
  return json::record("CheckoutBranch",
                      json::field("cwd", &CheckoutBranch::cwd),
                      json::field("branch", &CheckoutBranch::branch),
                      json::field("create", &CheckoutBranch::create));
}

// This body names its directory project_path, not cwd, so the shared field helpers do not fit it.
constexpr auto json_record(json::Of<CreateWorktree>) {
  return json::record("CreateWorktree",
                      json::field("project_path", &CreateWorktree::project_path),
                      json::field("project_id", &CreateWorktree::project_id),
                      json::field("session_id", &CreateWorktree::session_id),
                      json::field("prompt", &CreateWorktree::prompt),
                      json::field("base_branch", &CreateWorktree::base_branch));
}

constexpr auto json_record(json::Of<InspectCommit>) {
  return json::record("InspectCommit", json::field("cwd", &InspectCommit::cwd));
}

constexpr auto json_record(json::Of<GenerateCommitMessage>) {
  return json::record("GenerateCommitMessage",
                      json::field("cwd", &GenerateCommitMessage::cwd),
                      json::field("include_unstaged", &GenerateCommitMessage::include_unstaged),
                      json::field("invocation", &GenerateCommitMessage::invocation));
}

// In the array form include_unstaged is the third value here but the second in
// GenerateCommitMessage, because message comes before it. Keep the order of each body as it
// stands: moving a field changes what an array means.
constexpr auto json_record(json::Of<Commit>) {
  return json::record("Commit",
                      json::field("cwd", &Commit::cwd),
                      json::field("message", &Commit::message),
                      json::field("include_unstaged", &Commit::include_unstaged),
                      json::field("push", &Commit::push));
}

constexpr auto json_record(json::Of<Push>) { return json::record("Push", json::field("cwd", &Push::cwd)); }

// The fields are exactly those of CaptureTurnStart's sibling CaptureTurn. The body alone cannot
// show which was meant; the operation name decides.
constexpr auto json_record(json::Of<CaptureTurnStart>) {
  return json::record("CaptureTurnStart", turn_fields<CaptureTurnStart>());
}
constexpr auto json_record(json::Of<CaptureTurn>) { return json::record("CaptureTurn", turn_fields<CaptureTurn>()); }
// CaptureRef, RestoreRef, HasRef and DeleteRef share one layout. The same cwd and git_ref are
// valid for all four, so a mistaken name still reads without an error, as a different operation.
constexpr auto json_record(json::Of<CaptureRef>) { return json::record("CaptureRef", ref_fields<CaptureRef>()); }
constexpr auto json_record(json::Of<RestoreRef>) { return json::record("RestoreRef", ref_fields<RestoreRef>()); }
constexpr auto json_record(json::Of<HasRef>) { return json::record("HasRef", ref_fields<HasRef>()); }
constexpr auto json_record(json::Of<SessionTurnRefs>) {
  return json::record("SessionTurnRefs", session_fields<SessionTurnRefs>());
}
constexpr auto json_record(json::Of<DeleteRef>) { return json::record("DeleteRef", ref_fields<DeleteRef>()); }

// A helper's tuple and single fields can be mixed in one record; the order is cwd, session_id,
// retained_turn_count, previous_turn_count. The two counts have the same form, so an array that
// swaps them reads without complaint.
constexpr auto json_record(json::Of<DeleteTurnRefsAfter>) {
  return json::record("DeleteTurnRefsAfter",
                      session_fields<DeleteTurnRefsAfter>(),
                      json::field("retained_turn_count", &DeleteTurnRefsAfter::retained_turn_count).with<json::Usize>(),
                      json::field("previous_turn_count", &DeleteTurnRefsAfter::previous_turn_count).with<json::Usize>());
}

constexpr auto json_record(json::Of<DeleteSessionRefs>) {
  return json::record("DeleteSessionRefs", session_fields<DeleteSessionRefs>());
}

// Two sessions are involved, each with its own key, so session_fields, which expects a single
// session_id, cannot be used.
constexpr auto json_record(json::Of<CopySessionRefs>) {
  return json::record("CopySessionRefs",
                      json::field("cwd", &CopySessionRefs::cwd),
                      json::field("source_session_id", &CopySessionRefs::source_session_id),
                      json::field("target_session_id", &CopySessionRefs::target_session_id),
                      json::field("through_turn_count", &CopySessionRefs::through_turn_count).with<json::Usize>());
}

// The source has its own key, so whatever it contains stays one level below the operation's own
// fields.
constexpr auto json_record(json::Of<CollectReviewDiff>) {
  return json::record("CollectReviewDiff",
                      json::field("cwd", &CollectReviewDiff::cwd),
                      json::field("source", &CollectReviewDiff::source));
}

// The operation name sits in the same object as the body's fields: a readTextFile message holds
// type, root and relative_path side by side. No body may therefore have a field called type. A
// commit message can still hold a push field, because the name push is a value of type and not a
// key.
constexpr auto json_union(json::Of<WorkspaceOperation>) {
  return json::union_of("WorkspaceOperation", json::internally_tagged("type"),
                        json::struct_variant<ListTree>("listTree"),
                        json::struct_variant<BrowseDirectory>("browseDirectory"),
                        json::struct_variant<ReadTextFile>("readTextFile"),
                        json::struct_variant<WriteTextFile>("writeTextFile"),
                        json::struct_variant<ListProjectFiles>("listProjectFiles"),
                        json::struct_variant<DiscoverSlashCommands>("discoverSlashCommands"),
                        json::struct_variant<CreateProjectlessWorkspace>("createProjectlessWorkspace"),
                        json::struct_variant<MigrateProjectlessWorkspace>("migrateProjectlessWorkspace"),
                        json::struct_variant<InspectBranches>("inspectBranches"),
                        json::struct_variant<CheckoutBranch>("checkoutBranch"),
                        json::struct_variant<CreateWorktree>("createWorktree"),
                        json::struct_variant<InspectCommit>("inspectCommit"),
                        json::struct_variant<GenerateCommitMessage>("generateCommitMessage"),
                        json::struct_variant<Commit>("commit"),
                        json::struct_variant<Push>("push"),
                        json::struct_variant<CaptureTurnStart>("captureTurnStart"),
                        json::struct_variant<CaptureTurn>("captureTurn"),
                        json::struct_variant<CaptureRef>("captureRef"),
                        json::struct_variant<RestoreRef>("restoreRef"),
                        json::struct_variant<HasRef>("hasRef"),
                        json::struct_variant<SessionTurnRefs>("sessionTurnRefs"),
                        json::struct_variant<DeleteRef>("deleteRef"),
                        json::struct_variant<DeleteTurnRefsAfter>("deleteTurnRefsAfter"),
                        json::struct_variant<DeleteSessionRefs>("deleteSessionRefs"),
                        json::struct_variant<CopySessionRefs>("copySessionRefs"),
                        json::struct_variant<CollectReviewDiff>("collectReviewDiff"));
}
// Stands after the union and all the records, as their deduced return types must be known before
// they are used. A new operation needs a record above, an entry in the union and its type in
// WorkspaceOperation.
ORVO_JSON_DEFINE(WorkspaceOperation);

}  // namespace orvo::protocol::workspace_operation
