/*
 * Cuts a task's conversation at one of its turns, either into a new stored task or in place. Both
 * entry points copy the task under the task-state lock, release it, check the request against the
 * copy, have the provider fork or roll back, then lock again to change the shared state and save
 * it. The provider is reached through the running runtime's transport, a temporary session opened
 * for one call, or a fork service chosen by request type. Turns are counted both by position in
 * the task and by how many the provider really started; confusing the two cuts at the wrong place.
 * A rewind also moves the working tree, behind a safety snapshot that is kept until the provider
 * has agreed.
 */
#include "core/task_fork.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <type_traits>

#include "base/channel.hpp"
#include "workspace/checkpoint_refs.hpp"
#include "workspace/checkpoint_restore.hpp"
#include "providers/common/driver_factory.hpp"
#include "base/error_context.hpp"
#include "store/session_details.hpp"
#include "store/task_save.hpp"
#include "protocol/session_fork.hpp"
#include "protocol/session_normalize.hpp"

namespace orvo::core {

namespace {

using protocol::AgentSession;
using protocol::ProviderKind;
using protocol::ProviderResumeCursor;
namespace fr = protocol::fork_request;

// The value at which next_copy_title stops counting, since one more would wrap round to 0.
constexpr std::uint64_t kMaxCounter = std::numeric_limits<std::uint64_t>::max();

// Both entry points refuse a task in one of these states, because its turns could still change
// while the conversation is being cut.
bool is_busy(protocol::SessionStatus status) {
  return status == protocol::SessionStatus::connecting || status == protocol::SessionStatus::working ||
         status == protocol::SessionStatus::waiting;
}

// Null when there is no cursor and also when it is another provider's kind, so callers need one
// test for both. The pointer refers into `cursor` and is valid only as long as that is.
template <class C>
const C* cursor_as(const std::optional<ProviderResumeCursor>& cursor) {
  return cursor ? std::get_if<C>(&*cursor) : nullptr;
}

std::string_view display_name(ProviderKind kind) { return providers::provider_info(kind).display_name; }

// Where the task works: its worktree once it exists, else its project.
std::filesystem::path task_working_dir(const AgentSession& task, const protocol::Project& project) {
  // The worktree's own path wins because checkpoints and provider sessions must act on the folder
  // the task really edits, not on the project it was made from.
  if (const auto* worktree = std::get_if<protocol::WorktreeWorkspace>(&task.workspace)) return worktree->path;
  return project.path;
}

// The task's record with its details and the folder it works in, read
// under the task-state lock. `what` names the task in the messages.
struct LoadedTask {
  // A copy, not a reference: callers read and edit it after the lock is released, when
  // state.sessions may already have changed.
  AgentSession record;
  std::filesystem::path cwd;
  std::vector<std::string> project_titles;  // in task-state order
};

// The wording of load_task's three failures, so that a fork can speak of "the source task" and a
// rewind of "the task".
struct LoadMessages {
  std::string_view unavailable, load_failed, no_project;
};

// Everything needed from the shared state is gathered under one lock, so the record, its project
// and the titles belong to the same moment. The lock ends with the return, and callers must look
// the task up again before changing the stored one.
Result<LoadedTask> load_task(const TaskBranchAccess& access, const Uuid& id, const LoadMessages& messages) {
  std::lock_guard lock(access.task_state_mutex);
  auto& sessions = access.state.sessions;
  auto found = std::ranges::find(sessions, id, &AgentSession::id);
  if (found == sessions.end()) return fail(std::string(messages.unavailable));
  // Run on the entry in the state before it is copied below; the other way round, the copy would
  // lack the details.
  ORVO_TRY_VOID(context(store::load_session_details(access.store, *found), std::string(messages.load_failed)));
  LoadedTask loaded{.record = *found, .cwd = {}, .project_titles = {}};
  const auto& projects = access.state.projects;
  auto project = std::ranges::find(projects, loaded.record.project_id, &protocol::Project::id);
  if (project == projects.end()) return fail(std::string(messages.no_project));
  loaded.cwd = task_working_dir(loaded.record, *project);
  // The task's own title is among these, since it belongs to its own project; next_copy_title
  // relies on that to number the first copy 2.
  for (const auto& session : sessions) {
    if (session.project_id == loaded.record.project_id) {
      loaded.project_titles.emplace_back(protocol::session_display_title(session));
    }
  }
  return loaded;
}

// A provider session of the command's own, for one call: its events go to
// a channel nobody reads, Computer Use is off, and the driver is torn down
// right after the call.
template <class Call>
auto with_temporary_session(const TaskBranchAccess& access, const AgentSession& task,
                            const std::filesystem::path& binary, const std::filesystem::path& cwd, Call&& call)
    -> decltype(call(std::declval<providers::ProviderTransport&>())) {
  // Nothing reads `receiver`, but it stays in scope so that the channel outlasts the driver
  // holding the sender.
  auto [sender, receiver] = channel<protocol::RuntimeEvent>();
  // The task's cursor makes this session resume the same conversation, and the other settings are
  // the task's own, so a fork or rollback acts on what the task last used.
  providers::DriverStartOptions options{
      .provider_cursor = task.provider_cursor,
      .binary = binary,
      .cwd = cwd,
      .mode = task.runtime_mode,
      .interaction_mode = task.interaction_mode,
      .model = task.model,
      .reasoning_effort = task.reasoning_effort,
      .service_tier = task.service_tier,
      .context_window = task.context_window,
      .agent_preset = task.agent_preset,
      .computer_use_enabled = false,
  };
  // A failed opening returns here without running `call`, which is why `call` has to return a
  // Result.
  auto transport = ORVO_TRY(providers::open_provider_session(access.launchers, task.provider, std::move(options),
                                                  std::move(sender)));
  // Kept whole rather than unwrapped, so that a failed call goes through the same teardown as a
  // successful one.
  auto result = call(*transport);
  transport.reset();  // stops the driver before the channel goes
  return result;
}

// The providers a running session forks and rolls back itself.
bool forks_through_transport(ProviderKind kind) {
  // A kind added here also needs a case in check_transport_cursor, whose default accepts any task.
  // Rewinds do not ask this function; they choose the route in their own switch.
  return kind == ProviderKind::codex || kind == ProviderKind::deep_seek || kind == ProviderKind::oh_my_pi ||
         kind == ProviderKind::pi;
}

// Without a runtime, the cursor a temporary session needs for its fork.
Result<void> check_transport_cursor(const AgentSession& task) {
  // Checked before a driver is started, so a task with nothing to resume fails with a clear
  // message instead of forking a fresh, empty session.
  const auto& cursor = task.provider_cursor;
  switch (task.provider) {
    case ProviderKind::codex:
      if (!cursor_as<protocol::CodexResumeCursor>(cursor)) return fail("Codex's native thread is unavailable");
      break;
    case ProviderKind::deep_seek:
      if (!cursor_as<protocol::DeepSeekResumeCursor>(cursor)) {
        return fail("DeepSeek Harness's native session is unavailable");
      }
      break;
    case ProviderKind::oh_my_pi: {
      const auto* c = cursor_as<protocol::OhMyPiResumeCursor>(cursor);
      // The cursor alone is not enough here: its session file is optional, and without one there
      // is nothing on disk to resume. The same goes for Pi below.
      if (!c || !c->session_file) return fail("Oh My Pi's native session file is unavailable");
      break;
    }
    case ProviderKind::pi: {
      const auto* c = cursor_as<protocol::PiResumeCursor>(cursor);
      if (!c || !c->session_file) return fail("Pi's native session file is unavailable");
      break;
    }
    default:
      break;
  }
  return {};
}

// An empty `message_ids` means the resume points stay as they are; remap_resume_points then does
// nothing.
struct NativeFork {
  ProviderResumeCursor cursor;
  std::map<std::string, std::string> message_ids;  // Claude Code only
};

// `turn_count` is a position in the task, the other two count turns the provider started. With
// turns 1 to 3 of which turn 2 never started, a fork at 3 has turn_count 3 but kept_native 2.
// Providers that cut from the end take `removed_native`, those that copy from the start take
// `kept_native`.
struct ForkCounts {
  std::uint64_t turn_count = 0;
  std::uint64_t kept_native = 0;
  std::uint64_t removed_native = 0;
};

// Requires counts.turn_count to be at least 1 and within task.turns, which the caller has checked.
// Transport providers use the running session if there is one, else a temporary one; the others go
// through fork_provider_session after their cursor kind is verified.
Result<NativeFork> fork_native_conversation(const TaskBranchAccess& access, const AgentSession& task,
                                            const std::filesystem::path& cwd, const std::string& title,
                                            const ForkCounts& counts) {
  const ProviderKind kind = task.provider;
  // Resolved only where it is called: a running session, Claude Code and Cursor need no binary
  // here, so a missing one must not fail their fork.
  auto binary = [&] { return providers::resolve_provider_binary(access.settings, kind); };
  auto from_service = [](Result<protocol::ProviderSessionForkResult> result) -> Result<NativeFork> {
    auto fork = ORVO_TRY(std::move(result));
    return NativeFork{.cursor = std::move(fork.cursor), .message_ids = {}};
  };
  const auto& services = access.launchers.native_forks;
  const auto& cursor = task.provider_cursor;

  if (forks_through_transport(kind)) {
    // Only the pointer is taken under the registry lock; the call runs
    // outside it, so a stuck agent holds nothing of the core.
    if (auto transport = access.runtimes.transport_of(task.id)) {
      return NativeFork{.cursor = ORVO_TRY(transport->fork_with_title(counts.removed_native, title)), .message_ids = {}};
    }
    // The cursor comes first and the binary second, so that an unavailable conversation is
    // reported before a binary that cannot be resolved.
    ORVO_TRY_VOID(check_transport_cursor(task));
    auto program = ORVO_TRY(binary());
    auto forked = ORVO_TRY(with_temporary_session(access, task, program, cwd, [&](providers::ProviderTransport& t) {
      return t.fork_with_title(counts.removed_native, title);
    }));
    return NativeFork{.cursor = std::move(forked), .message_ids = {}};
  }
  switch (kind) {
    case ProviderKind::open_code: {
      const auto* c = cursor_as<protocol::OpenCodeResumeCursor>(cursor);
      if (!c) return fail("OpenCode's native session is unavailable");
      return from_service(fork_provider_session(
          services, fr::OpenCode{ORVO_TRY(binary()), cwd, c->session_id, counts.kept_native}));
    }
    case ProviderKind::grok: {
      const auto* c = cursor_as<protocol::GrokResumeCursor>(cursor);
      if (!c) return fail("Grok Build's native session is unavailable");
      return from_service(
          fork_provider_session(services, fr::Grok{ORVO_TRY(binary()), cwd, c->session_id, counts.kept_native}));
    }
    case ProviderKind::amp: {
      const auto* c = cursor_as<protocol::AmpResumeCursor>(cursor);
      if (!c) return fail("Amp's native thread is unavailable");
      return from_service(fork_provider_session(
          services, fr::Amp{ORVO_TRY(binary()), cwd, c->thread_id, c->fork_context, counts.kept_native}));
    }
    case ProviderKind::claude: {
      const auto* c = cursor_as<protocol::ClaudeResumeCursor>(cursor);
      if (!c) return fail("Claude's native session is unavailable");
      // The turn the copy ends with. The subtraction cannot wrap, because fork_task_from_response
      // refuses a turn_count of 0.
      const auto& selected = task.turns[counts.turn_count - 1];
      auto fork = ORVO_TRY(fork_provider_session(
          services, fr::Claude{.session_id = c->session_id,
                               .resume_at = selected.provider_resume_at,
                               .turn_count = counts.kept_native,
                               .title = title}));
      return NativeFork{.cursor = std::move(fork.cursor), .message_ids = std::move(fork.message_ids)};
    }
    case ProviderKind::cursor:
      // This service gets the whole task and the position in it, not a count of native turns.
      return from_service(fork_provider_session(services, fr::Cursor{task, counts.turn_count}));
    default:
      return fail(std::string(display_name(kind)) + " cannot branch a conversation at a turn");
  }
}

// Points the first `count` turns' resume points at the copies' messages.
void remap_resume_points(std::vector<protocol::AgentTurn>& turns, std::uint64_t count,
                         const std::map<std::string, std::string>& message_ids) {
  // With no mapping the ids are still right, as for the providers that report none.
  if (message_ids.empty()) return;
  const auto end = static_cast<std::size_t>(std::min<std::uint64_t>(count, turns.size()));
  for (std::size_t i = 0; i < end; ++i) {
    auto& resume_at = turns[i].provider_resume_at;
    if (!resume_at) continue;
    // An id without an entry keeps its old value. Only turns that had a resume point are touched,
    // so none is invented for a turn that lacked it.
    if (auto mapped = message_ids.find(*resume_at); mapped != message_ids.end()) resume_at = mapped->second;
  }
}

// Counts the started turns among the first `end` positions; an `end` past the list is cut to its
// size. With started, not started, started, an `end` of 2 gives 1 and an `end` of 9 gives 2.
std::uint64_t count_started_before(const AgentSession& task, std::uint64_t end) {
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(end, task.turns.size()));
  return static_cast<std::uint64_t>(std::count_if(task.turns.begin(), task.turns.begin() + static_cast<long>(limit),
                                                  [](const auto& turn) { return turn.provider_turn_started; }));
}

}  // namespace

// The base returned is a view into `title`, so the title must outlive it. "Fix (3)" gives "Fix"
// and 3; "Fix (1)", "Fix (x)" and "Fix(3)" give nothing.
std::optional<std::pair<std::string_view, std::uint64_t>> parse_copy_counter_suffix(std::string_view title) {
  // The last " (" is taken, so a base may hold brackets itself: "Fix (2) (3)" has the base "Fix
  // (2)".
  const auto open = title.rfind(" (");
  // Also guarantees at least one character after the bracket, without which the length computed
  // below would wrap.
  if (open == std::string_view::npos || open + 2 >= title.size()) return std::nullopt;
  if (!title.ends_with(')')) return std::nullopt;
  // Three characters are not digits: the space and both brackets. For "Fix (3)", open is 3 and the
  // size 7, which leaves one character from position 5.
  std::string_view digits = title.substr(open + 2, title.size() - open - 3);
  if (digits.empty()) return std::nullopt;
  // std::from_chars takes no leading "+", so it is removed here; a second one fails the digit
  // test.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number above 2^64-1 sets the error, so the title counts as having no suffix.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (open == 0 || n < 2) return std::nullopt;
  return std::pair{title.substr(0, open), n};
}

// A suffix in `source` is taken off only if the bare base is also a title in the project;
// otherwise it is treated as part of the name. With "Fix" and "Fix (2)" present, a copy of "Fix
// (2)" is "Fix (3)"; with "Fix (2)" alone it is "Fix (2) (2)".
std::string next_copy_title(std::string_view source, const std::vector<std::string>& project_titles) {
  std::string_view base = source;
  if (auto parsed = parse_copy_counter_suffix(source);
      parsed && std::ranges::find(project_titles, parsed->first) != project_titles.end()) {
    base = parsed->first;
  }
  // The bare base counts as 1, and titles with another base are passed over. Gaps are not filled:
  // "Fix", "Fix (2)" and "Fix (5)" lead to 6.
  std::optional<std::uint64_t> highest;
  for (const auto& title : project_titles) {
    std::optional<std::uint64_t> count;
    if (title == base) count = 1;
    else if (auto parsed = parse_copy_counter_suffix(title); parsed && parsed->first == base) count = parsed->second;
    if (count && (!highest || *count > *highest)) highest = count;
  }
  std::uint64_t counter = 2;
  // At the maximum the counter stays put instead of wrapping to 0. The lower bound of 2 matches
  // the smallest counter the parser accepts.
  if (highest) counter = std::max<std::uint64_t>(*highest == kMaxCounter ? kMaxCounter : *highest + 1, 2);
  return std::string(base) + " (" + std::to_string(counter) + ")";
}

// The request's type alone picks the service, and the request is moved into it, so callers cannot
// pair a request with the wrong provider. The service's own errors come back unchanged.
Result<protocol::ProviderSessionForkResult> fork_provider_session(const providers::NativeForkServices& services,
                                                                  protocol::ProviderSessionForkRequest request) {
  auto run = [](const auto& service, ProviderKind kind, auto variant) -> Result<protocol::ProviderSessionForkResult> {
    // The daemon's table fills every service; a table a test made may not.
    if (!service) return fail("no fork service is installed for " + std::string(display_name(kind)));
    return service(std::move(variant));
  };
  return std::visit(
      [&](auto& variant) -> Result<protocol::ProviderSessionForkResult> {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, fr::Claude>) return run(services.claude, ProviderKind::claude, std::move(variant));
        else if constexpr (std::is_same_v<V, fr::Amp>) return run(services.amp, ProviderKind::amp, std::move(variant));
        else if constexpr (std::is_same_v<V, fr::Cursor>) return run(services.cursor, ProviderKind::cursor, std::move(variant));
        else if constexpr (std::is_same_v<V, fr::OpenCode>) {
          return run(services.open_code, ProviderKind::open_code, std::move(variant));
        } else {
          // This last branch takes whatever type is left, so a new request type needs its own
          // branch before it.
          return run(services.grok, ProviderKind::grok, std::move(variant));
        }
      },
      request);
}

// Until the second lock nothing in the shared state is changed, so a refusal or a provider failure
// leaves the task list as it was.
Result<protocol::SessionForkedPayload> fork_task_from_response(const TaskBranchAccess& access, const Uuid& source_id,
                                                               std::uint64_t turn_count) {
  auto loaded = ORVO_TRY(load_task(access, source_id,
                                   {"the source task is unavailable", "could not load the source task",
                                    "the source task project is unavailable"}));
  AgentSession& source = loaded.record;
  const std::string title = next_copy_title(protocol::session_display_title(source), loaded.project_titles);

  if (is_busy(source.status)) return fail("stop the task before forking a response");
  if (!source.provider_cursor) return fail("the provider conversation is unavailable");
  // The cursor has to be of the task's own provider, because the fork below is chosen by
  // source.provider and would read the cursor as that kind.
  if (providers::cursor_provider(*source.provider_cursor) != source.provider) {
    return fail("the provider conversation does not match this task");
  }
  // Position and turn number must agree: turn_count 3 needs turns[2] to carry the number 3.
  // Everything after this cuts by position, so a mismatch would keep the wrong turns. A turn the
  // provider never started has no response to cut after.
  const std::uint64_t index = turn_count == 0 ? 0 : turn_count - 1;
  if (turn_count == 0 || index >= source.turns.size() || source.turns[index].turn_count != turn_count ||
      !source.turns[index].provider_turn_started) {
    return fail("the selected response cannot be forked");
  }
  const ForkCounts counts{.turn_count = turn_count,
                          .kept_native = count_started_before(source, turn_count),
                          .removed_native = protocol::count_provider_started_turns(source, turn_count)};

  // No lock is held while the provider copies its conversation.
  auto native = ORVO_TRY(fork_native_conversation(access, source, loaded.cwd, title, counts));

  auto forked = protocol::fork_session_from_response(source, turn_count, std::move(native.cursor), title);
  if (!forked) return fail("the selected response cannot be copied");
  AgentSession& record = *forked;
  // Runs over every turn of the copy, since the copy ends at the selected turn. Without it a later
  // rewind of the copy would name messages of the source's conversation.
  remap_resume_points(record.turns, record.turns.size(), native.message_ids);
  for (auto& turn : record.turns) {
    // Each checkpoint is renamed to a ref under the new task's id, so that the copy does not
    // depend on refs belonging to the source.
    if (turn.checkpoint) turn.checkpoint->git_ref = workspace::turn_ref(record.id, turn.checkpoint->turn_count);
  }

  // The copy still works without its checkpoints; the user hears why. The
  // ref copy itself passes over a folder that is no repository, so that case
  // is named here.
  std::optional<std::string> warning;
  if (!workspace::is_git_work_tree(loaded.cwd)) {
    warning = "checkpoints were not copied: " + loaded.cwd.string() + " is not a git repository";
  } else if (auto copied = workspace::copy_session_refs(loaded.cwd, source.id, record.id, turn_count); !copied) {
    warning = copied.error().message();
  }

  // Held from the insertion through the save, so no other holder of the lock sees the new task
  // before its save has succeeded or been undone.
  std::lock_guard lock(access.task_state_mutex);
  store::add_session_to_task_state(access.state, record);
  if (auto saved = store::save_task_state(access.store, access.state); !saved) {
    // A failed save is undone: the record, its changed mark and its refs are removed, or a later
    // save could store a task whose fork was reported as failed.
    std::erase_if(access.state.sessions, [&](const AgentSession& s) { return s.id == record.id; });
    access.state.changed_sessions.erase(record.id);
    (void)workspace::delete_session_refs(loaded.cwd, record.id);
    return orvo::add_forked_task_save_context(Result<protocol::SessionForkedPayload>(std::unexpected(saved.error())));
  }
  return protocol::SessionForkedPayload{.session = std::move(record), .checkpoint_warning = std::move(warning)};
}

// Changes only the provider's side and reports what the caller should do with the cursor; `task`
// itself is untouched. Expects counts that rewind_task_to_message has filled in.
Result<ProviderRewindOutcome> rewind_provider_conversation(const TaskBranchAccess& access, const AgentSession& task,
                                                           const std::filesystem::path& cwd,
                                                           const std::filesystem::path& binary, RewindCounts counts) {
  // The provider never started the turns being dropped, so its conversation already ends in the
  // right place and the cursor stays.
  if (counts.removed_native == 0) return ProviderRewindOutcome{};
  const ProviderKind kind = task.provider;
  const auto& services = access.launchers.native_forks;
  const auto& cursor = task.provider_cursor;
  auto with_cursor = [](Result<protocol::ProviderSessionForkResult> result) -> Result<ProviderRewindOutcome> {
    auto fork = ORVO_TRY(std::move(result));
    return ProviderRewindOutcome{.cursor = std::move(fork.cursor), .message_ids = {}, .clear_cursor = false};
  };
  // Used where no turn is kept: instead of forking an empty conversation, the task simply lets go
  // of its old one. Only Claude Code, Cursor and Grok Build take this way out.
  const ProviderRewindOutcome cleared{.cursor = std::nullopt, .message_ids = {}, .clear_cursor = true};

  switch (kind) {
    case ProviderKind::claude: {
      if (counts.keep == 0) return cleared;
      const auto* c = cursor_as<protocol::ClaudeResumeCursor>(cursor);
      if (!c) return fail("Claude's native session is unavailable");
      auto fork = ORVO_TRY(fork_provider_session(
          services, fr::Claude{.session_id = c->session_id,
                               .resume_at = std::move(counts.resume_at),
                               .turn_count = counts.kept_native,
                               .title = std::string(protocol::session_display_title(task)) + " (rewind)"}));
      return ProviderRewindOutcome{
          .cursor = std::move(fork.cursor), .message_ids = std::move(fork.message_ids), .clear_cursor = false};
    }
    case ProviderKind::cursor:
      if (counts.keep == 0) return cleared;
      return with_cursor(fork_provider_session(services, fr::Cursor{task, counts.keep}));
    case ProviderKind::grok: {
      if (counts.keep == 0) return cleared;
      const auto* c = cursor_as<protocol::GrokResumeCursor>(cursor);
      if (!c) return fail("Grok Build's native session is unavailable");
      return with_cursor(fork_provider_session(services, fr::Grok{binary, cwd, c->session_id, counts.kept_native}));
    }
    case ProviderKind::amp: {
      // With `keep` at 0 there is no shortcut here: a fork with kept_native 0 is asked for, so the
      // cursor is needed even then.
      const auto* c = cursor_as<protocol::AmpResumeCursor>(cursor);
      if (!c) return fail("Amp's native thread is unavailable");
      return with_cursor(fork_provider_session(
          services, fr::Amp{binary, cwd, c->thread_id, c->fork_context, counts.kept_native}));
    }
    case ProviderKind::open_code: {
      if (auto transport = access.runtimes.transport_of(task.id)) {
        auto rolled = ORVO_TRY(transport->rollback(counts.removed_native));
        // A rollback may return no cursor. For this provider that is an error, while the shared
        // path at the end takes it to mean that the cursor is unchanged.
        if (!rolled) return fail("OpenCode returned no rewound-session cursor");
        return ProviderRewindOutcome{.cursor = std::move(rolled), .message_ids = {}, .clear_cursor = false};
      }
      const auto* c = cursor_as<protocol::OpenCodeResumeCursor>(cursor);
      if (!c) return fail("OpenCode's native session is unavailable");
      return with_cursor(
          fork_provider_session(services, fr::OpenCode{binary, cwd, c->session_id, counts.kept_native}));
    }
    case ProviderKind::fx:
    case ProviderKind::kimi:
      return fail(std::string(display_name(kind)) + " cannot rewind a conversation to a turn");
    default:
      break;
  }
  // Codex, DeepSeek Harness, Pi and Oh My Pi roll their own sessions back;
  // the registry lock is held only to take the transport.
  std::optional<ProviderResumeCursor> rolled;
  if (auto transport = access.runtimes.transport_of(task.id)) {
    rolled = ORVO_TRY(transport->rollback(counts.removed_native));
  } else {
    rolled = ORVO_TRY(with_temporary_session(
        access, task, binary, cwd, [&](providers::ProviderTransport& t) { return t.rollback(counts.removed_native); }));
  }
  return ProviderRewindOutcome{.cursor = std::move(rolled), .message_ids = {}, .clear_cursor = false};
}

// The order matters: checks first, then the snapshot, the files, the provider, and last the
// record. Up to the provider's answer a failure tries to put the files back; after it the rewind
// goes forward, and leftover refs only cause a warning.
Result<protocol::SessionRewoundPayload> rewind_task_to_message(const TaskBranchAccess& access, const Uuid& session_id,
                                                               std::uint64_t turn_count) {
  auto loaded = ORVO_TRY(load_task(access, session_id,
                                   {"the task is unavailable", "could not load the task",
                                    "the task project is unavailable"}));
  AgentSession& task = loaded.record;
  const auto& cwd = loaded.cwd;

  if (is_busy(task.status)) return fail("stop the task before editing a prior message");
  // Searched by turn number, not position, so an unknown number is refused here.
  auto turn = std::ranges::find(task.turns, turn_count, &protocol::AgentTurn::turn_count);
  if (turn == task.turns.end()) return fail("the selected message is unavailable");
  const bool has_user_message = std::ranges::any_of(task.messages, [&](const protocol::Message& message) {
    return message.turn_id == turn->id && message.role == protocol::MessageRole::user;
  });
  if (!has_user_message) return fail("the selected user message is unavailable");

  RewindCounts counts;
  // The message's own turn is dropped too. Editing turn 3 keeps 2 turns, with the resume point
  // taken from turns[1]; editing turn 1 keeps none.
  counts.keep = turn_count == 0 ? 0 : turn_count - 1;
  counts.removed_native = protocol::count_provider_started_turns(task, counts.keep);
  // A missing cursor matters only if the provider has turns to undo; a task whose dropped turns
  // never started can be rewound without one.
  if (counts.removed_native > 0 && !task.provider_cursor) return fail("the provider conversation is unavailable");
  // Resolved for every provider, also when nothing native is undone.
  const auto binary = ORVO_TRY(providers::resolve_provider_binary(access.settings, task.provider));
  // Below 2 nothing is kept, so the defaults of 0 and no resume point hold, and `keep - 1` cannot
  // wrap.
  if (turn_count >= 2) {
    counts.kept_native = count_started_before(task, counts.keep);
    if (counts.keep - 1 < task.turns.size()) counts.resume_at = task.turns[counts.keep - 1].provider_resume_at;
  }

  // The state at the start of the turn is preferred, since it includes edits made after the
  // previous turn ended. Without that ref the previous turn's checkpoint serves: for turn 3, that
  // of turn 2. Turn 0 has no previous one.
  std::string checkpoint = workspace::turn_start_ref(task.id, turn_count);
  if (!workspace::resolve_git_commit(cwd, checkpoint)) {
    if (turn_count == 0) return fail("the checkpoint before this message is unavailable");
    checkpoint = workspace::turn_ref(task.id, turn_count - 1);
    if (!workspace::resolve_git_commit(cwd, checkpoint)) return fail("the checkpoint before this message is unavailable");
  }

  // Taken before the first change to the files; without a snapshot nothing is restored, because
  // there would be no way back.
  const std::string snapshot = workspace::safety_snapshot_ref(task.id);
  ORVO_TRY_VOID(context(workspace::capture_checkpoint_ref(cwd, snapshot), "could not create a rewind safety snapshot"));
  if (auto restored = workspace::restore_checkpoint_ref(cwd, checkpoint); !restored) {
    return fail(workspace::restore_safety_snapshot(cwd, snapshot, "could not restore the selected checkpoint",
                                        std::move(restored.error())));
  }
  // The files are moved before the provider is asked because they can be put back from the
  // snapshot if it refuses, whereas this code has no step that undoes a provider's rewind.
  auto outcome = rewind_provider_conversation(access, task, cwd, binary, counts);
  if (!outcome) {
    return fail(
        workspace::restore_safety_snapshot(cwd, snapshot, "the provider rejected the rewind", std::move(outcome.error())));
  }
  (void)workspace::delete_checkpoint_ref(cwd, snapshot);

  std::optional<std::string> warning;
  // Needs the old number of turns, so it must run before truncate_session_turns shortens the list.
  if (auto deleted = workspace::delete_turn_refs_after(cwd, task.id, counts.keep, task.turns.size()); !deleted) {
    warning = deleted.error().message();
  }

  // The removed runtime is released here, after the registry lock: its
  // teardown stops the driver.
  (void)access.runtimes.remove(task.id);

  remap_resume_points(task.turns, counts.keep, outcome->message_ids);
  // Three outcomes: dropped, replaced, or left alone when the provider gave no new cursor.
  if (outcome->clear_cursor) task.provider_cursor.reset();
  else if (outcome->cursor) task.provider_cursor = std::move(outcome->cursor);
  protocol::truncate_session_turns(task, counts.keep);
  task.status = protocol::SessionStatus::idle;

  // The task is looked up again because the list may have changed while the lock was free; a task
  // removed meanwhile is not put back.
  std::lock_guard lock(access.task_state_mutex);
  auto stored = std::ranges::find(access.state.sessions, task.id, &AgentSession::id);
  if (stored == access.state.sessions.end()) return fail("the task was removed while it was being rewound");
  *stored = task;
  access.state.changed_sessions.insert(task.id);
  // A failed save is reported, but the record in memory stays rewound: the files are already back
  // at the checkpoint, and the old record would no longer match them.
  ORVO_TRY_VOID(orvo::add_rewound_task_save_context(store::save_task_state(access.store, access.state)));
  return protocol::SessionRewoundPayload{.session = std::move(task), .cleanup_warning = std::move(warning)};
}

}  // namespace orvo::core
