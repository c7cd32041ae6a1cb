/*
 * Answers the front end's commands on stored tasks, drafts, blobs and attachments.
 * handle_stored_state_command picks a helper or store call by the command's type and turns its
 * result into a reply. Loading, saving and hydrating tasks hold the task-state lock while they use
 * the shared state. A save takes the longest path: merge_task_state takes in projects and tasks,
 * choose_merge_outcome decides for a known task which copy leads by cursor, status or time, the
 * state is written to the store, and the records as merged go back in the reply.
 */
#include "core/task_state_commands.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "store/attachment_store.hpp"
#include "store/blob_store.hpp"
#include "store/blob_sweep.hpp"
#include "store/message_search.hpp"
#include "workspace/projectless_root.hpp"
#include "store/session_details.hpp"
#include "store/paths.hpp"
#include "store/task_save.hpp"
#include "platform/files.hpp"
#include "protocol/session_normalize.hpp"

namespace orvo::core {

namespace cmd = protocol::command;
using protocol::AgentSession;
using protocol::ResponsePayload;
using protocol::SessionStatus;

namespace {

bool cursor_names(const AgentSession& session, const std::optional<Uuid>& runtime) {
  return runtime && session.runtime_event_cursor && session.runtime_event_cursor->runtime_id == *runtime;
}

MergeOutcome time_rule(const AgentSession& stored, const AgentSession& submitted) {
  // A tie goes to the submitted copy: with stored 10, a submitted 10 is taken and a submitted 9 is
  // not.
  return submitted.updated_at >= stored.updated_at ? MergeOutcome::take_submitted : MergeOutcome::keep_stored;
}

// A task in mid-run keeps its stored copy against one that knows no cursor.
MergeOutcome status_rule(const AgentSession& stored, const AgentSession& submitted) {
  // Reached only when the stored copy has a cursor and the submitted one has none. In these three
  // states updated_at is not looked at, so a submission with a newer time still loses.
  switch (stored.status) {
    case SessionStatus::connecting:
    case SessionStatus::working:
    case SessionStatus::waiting:
      return MergeOutcome::keep_stored;
    default:
      return time_rule(stored, submitted);
  }
}

// Both cursors present: within one runtime and epoch the later sequence wins.
MergeOutcome cursor_rule(const AgentSession& stored, const AgentSession& submitted) {
  // Both dereferences rely on choose_merge_outcome having checked that the two cursors exist; on
  // an empty optional they are undefined.
  const auto& s = *stored.runtime_event_cursor;
  const auto& n = *submitted.runtime_event_cursor;
  if (s.runtime_id == n.runtime_id && s.epoch == n.epoch) {
    // Equal sequences take the submission: a stored 12 gives way to 12 or 13 and is kept against
    // 11.
    return n.sequence < s.sequence ? MergeOutcome::keep_stored : MergeOutcome::take_submitted;
  }
  // Sequences from different runtimes or epochs are not comparable, so a submitted 3 replaces a
  // stored 900 if its time is not older.
  return time_rule(stored, submitted);
}

bool holds_conversation(const AgentSession& session) {
  return !session.messages.empty() || !session.turns.empty() || !session.transcript_blocks.empty() ||
         !session.queued_messages.empty() || session.provider_cursor.has_value();
}

void keep_stored(AgentSession& stored, AgentSession&& submitted) {
  // The stored conversation, status and cursor stay whatever the times say, but title and options
  // go to the newer copy. With a stored sequence 9 at time 10 and a submitted sequence 7 at time
  // 11, the messages stay and the title changes.
  if (stored.updated_at <= submitted.updated_at) {
    stored.title = std::move(submitted.title);
    stored.project_id = submitted.project_id;
    stored.workspace = std::move(submitted.workspace);
    stored.provider = submitted.provider;
    stored.model = std::move(submitted.model);
    stored.runtime_mode = submitted.runtime_mode;
    stored.interaction_mode = submitted.interaction_mode;
    stored.reasoning_effort = std::move(submitted.reasoning_effort);
    stored.service_tier = std::move(submitted.service_tier);
    stored.context_window = std::move(submitted.context_window);
    stored.agent_preset = std::move(submitted.agent_preset);
    stored.updated_at = submitted.updated_at;
    // A submission without a reply time does not clear the one on record.
    if (submitted.last_reply_at) stored.last_reply_at = submitted.last_reply_at;
  }
  // Runs even for an older submission, so that a message queued in the front end is not lost. Ids
  // decide: stored a, b and submitted b, c give a, b, c, with the stored b unchanged.
  for (auto& queued : submitted.queued_messages) {
    if (std::ranges::find(stored.queued_messages, queued.id, &protocol::QueuedMessage::id) !=
        stored.queued_messages.end()) {
      continue;
    }
    stored.queued_messages.push_back(std::move(queued));
  }
}

void take_submitted(AgentSession& stored, AgentSession&& submitted) {
  // A checkpoint the daemon recorded outlives the front end's older copy of
  // the turn; one that failed is captured anew instead.
  for (auto& turn : submitted.turns) {
    // Turns are matched by turn_count and not by position, as the two lists may differ in length.
    auto same = std::ranges::find(stored.turns, turn.turn_count, &protocol::AgentTurn::turn_count);
    if (same == stored.turns.end() || !same->checkpoint) continue;
    if (same->checkpoint->status == protocol::CheckpointStatus::error) continue;
    turn.checkpoint = same->checkpoint;
  }
  // Replaces the whole record, so the loop above has to read the stored turns first.
  stored = std::move(submitted);
}

}  // namespace

MergeOutcome choose_merge_outcome(const AgentSession& stored, const AgentSession& submitted,
                                  const std::optional<Uuid>& running_runtime) {
  const bool stored_has = stored.runtime_event_cursor.has_value();
  const bool submitted_has = submitted.runtime_event_cursor.has_value();
  if (!running_runtime) {
    if (!stored_has) return time_rule(stored, submitted);
    if (!submitted_has) return status_rule(stored, submitted);
    return cursor_rule(stored, submitted);
  }
  const bool stored_matches = cursor_names(stored, running_runtime);
  const bool submitted_matches = cursor_names(submitted, running_runtime);
  if (!submitted_has) {
    // The stored cursor comes from the runtime now running, so neither status nor time is asked.
    if (stored_matches) return MergeOutcome::keep_stored;
    return stored_has ? status_rule(stored, submitted) : time_rule(stored, submitted);
  }
  // Exactly one copy has a cursor of the running runtime, and it wins even with the older
  // updated_at. If runtime B runs, a stored cursor from A loses to a submitted one from B.
  if (stored_matches != submitted_matches) {
    return stored_matches ? MergeOutcome::keep_stored : MergeOutcome::take_submitted;
  }
  // Here the submission has a cursor, and either both copies match the running runtime or neither
  // does. If neither does, their cursors may still share an earlier runtime, so cursor_rule
  // compares them.
  return stored_has ? cursor_rule(stored, submitted) : time_rule(stored, submitted);
}

void merge_submitted_session(AgentSession& stored, AgentSession submitted, const std::optional<Uuid>& running_runtime) {
  MergeOutcome outcome = choose_merge_outcome(stored, submitted, running_runtime);
  // A summary sent back (a task renamed but never opened) holds nothing of
  // the conversation; taking it would make the save delete the task's
  // history. Only its title and options are taken.
  if (outcome == MergeOutcome::take_submitted && !holds_conversation(submitted) &&
      (holds_conversation(stored) || !stored.details_loaded)) {
    // keep_stored still picks up a new title if the submission is not older. The details_loaded
    // test covers a record whose conversation has not been read from the store yet and so may look
    // empty in memory.
    outcome = MergeOutcome::keep_stored;
  }
  if (outcome == MergeOutcome::take_submitted) {
    take_submitted(stored, std::move(submitted));
  } else {
    keep_stored(stored, std::move(submitted));
  }
}

std::vector<AgentSession> collect_sessions_by_id(std::span<const Uuid> ids, const store::TaskState& state) {
  std::vector<AgentSession> found;
  found.reserve(ids.size());
  for (const auto& id : ids) {
    auto session = std::ranges::find(state.sessions, id, &AgentSession::id);
    if (session != state.sessions.end()) found.push_back(*session);
  }
  return found;
}

std::vector<Uuid> merge_task_state(store::TaskState& state, cmd::SaveTaskState save, const RemovedSessionSet& removed_sessions,
                                   const std::unordered_map<Uuid, Uuid>& running) {
  for (auto& project : save.projects) {
    // A known project is replaced as a whole, with no comparison of times; when an id is repeated,
    // the last one wins.
    auto same = std::ranges::find(state.projects, project.id, &protocol::Project::id);
    if (same != state.projects.end()) {
      *same = std::move(project);
    } else {
      state.projects.push_back(std::move(project));
    }
  }

  // A task that removeSession deleted in this run is not stored again from
  // a list the front end made before the removal.
  std::erase_if(save.sessions, [&](const AgentSession& session) { return removed_sessions.contains(session.id); });

  // Gathered after the filter, so removed tasks are neither marked nor answered, and before the
  // loop below moves the tasks away.
  std::vector<Uuid> ids;
  ids.reserve(save.sessions.size());
  for (const auto& session : save.sessions) ids.push_back(session.id);

  for (auto& submitted : save.sessions) {
    // Searched anew on each pass, because push_back can invalidate iterators and a repeated id has
    // to find its first copy. When a new task is sent twice, the first is added and the second
    // merged into it.
    auto stored = std::ranges::find(state.sessions, submitted.id, &AgentSession::id);
    if (stored == state.sessions.end()) {
      state.sessions.push_back(std::move(submitted));
      continue;
    }
    std::optional<Uuid> runtime;
    if (auto it = running.find(submitted.id); it != running.end()) runtime = it->second;
    merge_submitted_session(*stored, std::move(submitted), runtime);
  }

  // A projectless task's folder is its project: without tasks it goes too.
  // The user's own folders stay, even when empty.
  const auto root = workspace::projectless_root();
  // Has to follow the merge of tasks: a project whose first task arrives in this same save would
  // otherwise look empty and be dropped.
  std::erase_if(state.projects, [&](const protocol::Project& project) {
    return std::ranges::none_of(state.sessions, [&](const AgentSession& s) { return s.project_id == project.id; }) &&
           workspace::is_within_projectless_root(project.path, root);
  });

  // Tasks whose stored copy was kept are marked as well, since keep_stored may have changed their
  // title, options or queue.
  for (const auto& id : ids) state.changed_sessions.insert(id);
  return ids;
}

namespace {

ResponsePayload load_task_state_reply(const StoredStateAccess& access) {
  std::lock_guard lock(access.task_state_mutex);
  protocol::TaskStatePayload reply{.projects = access.state.projects,
                                   .default_cwd = access.default_cwd,
                                   .projectless_root = workspace::projectless_root()};
  reply.sessions.reserve(access.state.sessions.size());
  for (const auto& session : access.state.sessions) reply.sessions.push_back(protocol::copy_session_summary(session));
  return reply;
}

Result<ResponsePayload> save_task_state_reply(const StoredStateAccess& access, cmd::SaveTaskState save) {
  // Taken before the task-state lock, which the registry lock never nests in.
  const auto running = access.runtimes.running_ids();
  std::lock_guard lock(access.task_state_mutex);
  const auto ids = merge_task_state(access.state, std::move(save), access.removed_sessions, running);
  // On failure the merge stays in memory, marked changed, for the next save.
  ORVO_TRY_VOID(store::save_task_state(access.store, access.state));
  // Still under the lock. The records are returned as merged, which may differ from what was sent,
  // so the front end learns the outcome.
  return protocol::TaskStateSavedPayload{collect_sessions_by_id(ids, access.state)};
}

Result<ResponsePayload> hydrate_session_reply(const StoredStateAccess& access, const Uuid& session_id) {
  std::lock_guard lock(access.task_state_mutex);
  auto& sessions = access.state.sessions;
  auto session = std::ranges::find(sessions, session_id, &AgentSession::id);
  // An unknown task is answered with an empty payload and is not an error.
  if (session == sessions.end()) return protocol::SessionPayload{};
  // Loads into the record held in the state and not into a copy, so later merges see the
  // conversation too.
  ORVO_TRY_VOID(store::load_session_details(access.store, *session));
  return protocol::SessionPayload{*session};
}

Result<ResponsePayload> search_reply(const StoredStateAccess& access, const cmd::SearchSessionMessages& search) {
  auto found = ORVO_TRY(store::search_session_messages(access.store.paths.database_path, search.query, search.limit));
  protocol::SessionMessageMatchesPayload reply;
  reply.matches.reserve(found.size());
  for (auto& match : found) {
    reply.matches.push_back(protocol::MessageMatch{
        .session_id = match.session_id, .source = match.source, .snippet = std::move(match.snippet)});
  }
  return reply;
}

Result<ResponsePayload> store_blob_reply(const StoredStateAccess& access, const cmd::StoreBlob& command) {
  // Held for the whole command.
  const std::shared_ptr<store::BlobStore> blobs = access.store.paths.blob_store;
  auto reference = ORVO_TRY(store::store_blob(*blobs, command.mime_type, command.bytes));
  auto path = store::resolve_blob_reference(*blobs, reference);
  if (!path) return fail("stored blob has no daemon path");
  return protocol::BlobStoredPayload{.reference = std::move(reference), .path = std::move(*path)};
}

Result<ResponsePayload> read_blob_reply(const StoredStateAccess& access, const cmd::ReadBlob& command) {
  const std::shared_ptr<store::BlobStore> blobs = access.store.paths.blob_store;
  // The command names a blob by reference; one that does not resolve fails here, before any file
  // is read.
  auto path = store::resolve_blob_reference(*blobs, command.reference);
  if (!path) return fail("invalid blob reference");
  auto bytes = ORVO_TRY(read_blob_file(*blobs, *path));
  return protocol::BlobDataPayload{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

protocol::StoredAttachment to_payload(store::StoredAttachment stored) {
  return protocol::StoredAttachment{.reference = std::move(stored.reference),
                                    .path = std::move(stored.path),
                                    .name = std::move(stored.name),
                                    .is_dir = stored.is_dir};
}

}  // namespace

// The command is a non-const reference because task saves and draft changes are moved out of it;
// the caller must not rely on their contents afterwards.
std::optional<Result<ResponsePayload>> handle_stored_state_command(protocol::Command& command,
                                                                   const StoredStateAccess& access) {
  return std::visit(
      [&]<class C>(C& c) -> std::optional<Result<ResponsePayload>> {
        if constexpr (std::is_same_v<C, cmd::LoadTaskState>) {
          return load_task_state_reply(access);
        } else if constexpr (std::is_same_v<C, cmd::SaveTaskState>) {
          return save_task_state_reply(access, std::move(c));
        } else if constexpr (std::is_same_v<C, cmd::HydrateSession>) {
          return hydrate_session_reply(access, c.session_id);
        } else if constexpr (std::is_same_v<C, cmd::SearchSessionMessages>) {
          return search_reply(access, c);
        } else if constexpr (std::is_same_v<C, cmd::LoadComposerDrafts>) {
          auto drafts = store::load_composer_drafts(access.composer_drafts);
          // Wrapped in a Result by hand, so the failure is the command's answer; an empty optional
          // would mean that the command is not handled here.
          if (!drafts) return Result<ResponsePayload>(fail(std::move(drafts.error())));
          return protocol::ComposerDraftsPayload{std::move(*drafts)};
        } else if constexpr (std::is_same_v<C, cmd::SaveComposerDrafts>) {
          auto saved = store::save_composer_drafts(access.composer_drafts, std::move(c.drafts), c.generation);
          if (!saved) return Result<ResponsePayload>(fail(std::move(saved.error())));
          return protocol::AckPayload{};
        } else if constexpr (std::is_same_v<C, cmd::ApplyComposerDraftChanges>) {
          auto applied = store::apply_composer_draft_changes(access.composer_drafts, std::move(c.changes));
          if (!applied) return Result<ResponsePayload>(fail(std::move(applied.error())));
          return protocol::AckPayload{};
        } else if constexpr (std::is_same_v<C, cmd::StoreBlob>) {
          return store_blob_reply(access, c);
        } else if constexpr (std::is_same_v<C, cmd::ImportAttachment>) {
          auto stored = store::import_uploaded_attachment(access.attachments_dir, c.name, c.upload);
          if (!stored) return Result<ResponsePayload>(fail(std::move(stored.error())));
          return protocol::AttachmentStoredPayload{to_payload(std::move(*stored))};
        } else if constexpr (std::is_same_v<C, cmd::ImportPathAttachment>) {
          auto stored = store::import_path_attachment(access.attachments_dir, c.path.native());
          if (!stored) return Result<ResponsePayload>(fail(std::move(stored.error())));
          return protocol::AttachmentStoredPayload{to_payload(std::move(*stored))};
        } else if constexpr (std::is_same_v<C, cmd::ReadBlob>) {
          return read_blob_reply(access, c);
        } else if constexpr (std::is_same_v<C, cmd::ReadAttachment>) {
          auto bytes = store::resolve_attachment_reference(access.attachments_dir, c.reference, c.path.native());
          if (!bytes) return Result<ResponsePayload>(fail(std::move(bytes.error())));
          return protocol::BlobDataPayload{std::vector<std::uint8_t>(bytes->begin(), bytes->end())};
        } else if constexpr (std::is_same_v<C, cmd::SweepBlobs>) {
          // Never fails: what cannot be read only limits what is deleted.
          store::run_blob_sweep(store::derive_attachment_paths(access.store.paths), {}, access.notice);
          return protocol::AckPayload{};
        } else {
          // Nothing was moved out of the command in this branch, so the caller can still pass it
          // on.
          return std::nullopt;
        }
      },
      command);
}

}  // namespace orvo::core
