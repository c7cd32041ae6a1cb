/*
 * Brings a stored task into the shape the current code expects, and answers small questions about
 * a task. normalize_stored_session runs the passes in turn, each editing the session in place:
 * modes, provider handle, citation markup, split blocks, activities, and last either turns or
 * checkpoint totals. The remaining functions read a session without changing it: its shown title,
 * a light summary and a count of turns.
 */
#include "protocol/session_normalize.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/unicode.hpp"
#include "messages/protocol_catalog.hpp"
#include "protocol/activity_builder.hpp"
#include "protocol/agent_text.hpp"

namespace orvo::protocol {

namespace {

void migrate_runtime_mode(AgentSession& session) {
  // "plan" used to be a runtime mode; it is now an interaction mode, and the
  // nearest runtime mode is asking before every change.
  if (session.runtime_mode != RuntimeMode::plan) return;
  session.runtime_mode = RuntimeMode::ask;
  session.interaction_mode = InteractionMode::plan;
}

// Wraps a bare id in the cursor type of its provider. Amp and Codex hold it as a thread id, the
// others as a session id. The switch has no default, so the compiler can warn about a kind that is
// not listed.
ProviderResumeCursor cursor_for(ProviderKind provider, std::string id) {
  switch (provider) {
    case ProviderKind::amp: return AmpResumeCursor{.thread_id = std::move(id)};
    case ProviderKind::claude: return ClaudeResumeCursor{.session_id = std::move(id)};
    case ProviderKind::codex: return CodexResumeCursor{.thread_id = std::move(id)};
    case ProviderKind::cursor: return CursorResumeCursor{.session_id = std::move(id)};
    case ProviderKind::deep_seek: return DeepSeekResumeCursor{.session_id = std::move(id)};
    case ProviderKind::fx: return FxResumeCursor{.session_id = std::move(id)};
    case ProviderKind::open_code: return OpenCodeResumeCursor{.session_id = std::move(id)};
    case ProviderKind::grok: return GrokResumeCursor{.session_id = std::move(id)};
    case ProviderKind::kimi: return KimiResumeCursor{.session_id = std::move(id)};
    case ProviderKind::oh_my_pi: return OhMyPiResumeCursor{.session_id = std::move(id)};
    case ProviderKind::pi: return PiResumeCursor{.session_id = std::move(id)};
  }
  return ClaudeResumeCursor{.session_id = std::move(id)};  // unreachable: every kind is listed
}

// Codex marks citations as U+E200 fields U+E201, the fields split by U+E202;
// only spans whose first field is "cite" are markup to drop.
constexpr std::string_view citation_open = "\xEE\x88\x80";
constexpr std::string_view citation_close = "\xEE\x88\x81";
constexpr std::string_view citation_field = "\xEE\x88\x82";

// Copies the text without its citation spans, working on byte offsets. A text made of A, the
// opening mark, cite, the field mark, x, the closing mark and B comes out as AB.
std::string strip_citations(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto open = text.find(citation_open, pos);
    if (open == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const auto inner_begin = open + citation_open.size();
    const auto close = text.find(citation_close, inner_begin);
    // Everything before the opening mark is already copied, so moving pos to the mark lets the
    // final append add the rest exactly once.
    if (close == std::string_view::npos) {
      pos = open;  // an unterminated span stays text
      break;
    }
    const auto inner = text.substr(inner_begin, close - inner_begin);
    // Without a field mark, find gives npos and substr takes the whole span, so a span holding
    // just cite is dropped too.
    const auto first_field = inner.substr(0, inner.find(citation_field));
    const auto span_end = close + citation_close.size();
    // Any other span is copied with both of its marks, leaving it exactly as it was.
    if (first_field != "cite") out.append(text.substr(open, span_end - open));
    pos = span_end;
  }
  out.append(text.substr(pos));
  return out;
}

void strip_codex_citations(AgentSession& session) {
  if (session.provider != ProviderKind::codex) return;
  for (auto& message : session.messages) {
    // What the user typed is left alone, even if it holds the same marks.
    if (message.role != MessageRole::assistant) continue;
    // Spares messages without a mark the rebuilding of their text.
    if (message.content.find(citation_open) == std::string::npos) continue;
    message.content = strip_citations(message.content);
  }
}

// Older versions could store one turn's activities after one message as
// several neighbouring blocks.
void join_split_blocks(AgentSession& session) {
  // Merges neighbours that share both position and turn, keeping their activities in order. Blocks
  // at positions 2, 2 and 3 of one turn become two blocks.
  std::vector<TranscriptBlock> joined;
  joined.reserve(session.transcript_blocks.size());
  for (auto& block : session.transcript_blocks) {
    // Compares with the last joined block rather than the previous input block, so a run of any
    // length ends up in one.
    if (!joined.empty() && joined.back().after_message == block.after_message &&
        joined.back().turn_id == block.turn_id) {
      auto& into = joined.back().activities;
      into.insert(into.end(), std::make_move_iterator(block.activities.begin()),
                  std::make_move_iterator(block.activities.end()));
    } else {
      joined.push_back(std::move(block));
    }
  }
  session.transcript_blocks = std::move(joined);
}

// The steps build on each other: the title is settled before the kind is derived from it, and
// arguments are recovered from the detail before they are applied.
void rederive_activity(ActivityItem& item) {
  if (item.kind == ActivityKind::search && trim_white_space(item.title) == "Search for")
    item.title = messages::translate_text("activity.browsed_web");
  if (item.kind == ActivityKind::file_change || item.kind == ActivityKind::search || item.kind == ActivityKind::tool) {
    // A result of tool means the name told nothing more specific, so a stored search or file
    // change is not downgraded to it.
    if (const auto kind = classify_tool_name(item.title); kind != ActivityKind::tool) item.kind = kind;
  }
  // Older versions kept a tool call's JSON arguments as its detail.
  if (!item.arguments && !item.output && !item.failed && item.detail && parse_json_text(*item.detail)) {
    item.arguments = std::move(item.detail);
    // Moving from an optional leaves it engaged, so without the reset the item would still have a
    // detail.
    item.detail.reset();
  }
  // Comes last so that arguments just taken from the detail are applied too.
  apply_activity_arguments_text(item);
}

// Saturating: a stored count is outside input, and a wrapped total would be
// a plainly wrong figure.
std::uint64_t add_counts(std::uint64_t a, std::uint64_t b) {
  // The test subtracts from the maximum, which cannot wrap, instead of adding first. With a at the
  // maximum minus 1 and b at 3, the result is the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Replaces the stored totals with the sums over the checkpoint's files, which gives 0 for an empty
// list. Turns without a checkpoint are skipped.
void recompute_checkpoint_totals(AgentSession& session) {
  for (auto& turn : session.turns) {
    if (!turn.checkpoint) continue;
    std::uint64_t additions = 0, deletions = 0;
    for (const auto& file : turn.checkpoint->files) {
      additions = add_counts(additions, file.additions);
      deletions = add_counts(deletions, file.deletions);
    }
    turn.checkpoint->additions = additions;
    turn.checkpoint->deletions = deletions;
  }
}

// A task stored before turns existed: each user message opens a turn that
// runs to the next one. Messages before the first user message stay outside.
void build_turns_from_messages(AgentSession& session, const SessionSources& sources) {
  auto& messages = session.messages;
  const auto is_user = [](const Message& m) { return m.role == MessageRole::user; };
  std::uint64_t turn_count = 0;
  // Without any user message the loop does not run and the task stays without turns.
  auto start = std::find_if(messages.begin(), messages.end(), is_user);
  while (start != messages.end()) {
    const auto next = std::find_if(start + 1, messages.end(), is_user);
    // The turn covers the message indexes from s up to but not including e.
    const auto s = static_cast<std::uint64_t>(start - messages.begin());
    const auto e = static_cast<std::uint64_t>(next - messages.begin());
    const Uuid id = sources.new_id();
    std::uint64_t completed_at = 0;
    for (auto it = start; it != next; ++it) {
      it->turn_id = id;
      // Takes the latest creation time in the turn, which need not be that of its last message.
      completed_at = std::max(completed_at, it->created_at);
    }
    // after_message counts the messages before a block, so the range is open at s and closed at e.
    // A turn over indexes 2 to 4 has s = 2 and e = 5 and claims blocks at 3, 4 and 5; a block at 2
    // belongs to what came before.
    for (auto& block : session.transcript_blocks)
      if (s < block.after_message && block.after_message <= e) block.turn_id = id;
    // Turn numbers start at 1. Marking the turn as started makes count_provider_started_turns
    // include it.
    session.turns.push_back(AgentTurn{.id = id,
                                      .turn_count = ++turn_count,
                                      .status = TurnStatus::completed,
                                      .provider_turn_started = true,
                                      .provider_resume_at = std::nullopt,
                                      .started_at = start->created_at,
                                      .completed_at = completed_at,
                                      .checkpoint = std::nullopt});
    start = next;
  }
}

}  // namespace

// An existing cursor wins, and the old handle is then left as it is. Otherwise the handle is taken
// out of its field, so it exists in one place only.
void migrate_legacy_provider_handle(AgentSession& session) {
  if (session.provider_cursor) return;
  auto legacy = std::exchange(session.provider_session_id, std::nullopt);
  if (legacy) session.provider_cursor = cursor_for(session.provider, std::move(*legacy));
}

void normalize_stored_session(AgentSession& session, const SessionSources& sources) {
  migrate_runtime_mode(session);
  migrate_legacy_provider_handle(session);
  strip_codex_citations(session);
  join_split_blocks(session);
  for (auto& block : session.transcript_blocks)
    for (auto& item : block.activities) rederive_activity(item);
  // Turns built here have no checkpoint, so they need no totals. On a later run the turns exist
  // and keep their ids.
  if (session.turns.empty())
    build_turns_from_messages(session, sources);
  else
    recompute_checkpoint_totals(session);
}

// A title equal to the default counts as not set. The returned view may point into the session's
// own strings, so it must not outlive the session or a change to its titles.
std::string_view session_display_title(const AgentSession& session) {
  if (session.title != default_session_title && !is_blank(session.title)) return session.title;
  if (session.auto_title && !is_blank(*session.auto_title)) return *session.auto_title;
  return default_session_title;
}

// Messages, turns and blocks are not copied. Workspace, runtime mode and interaction mode are
// fixed placeholders rather than the session's values, and details_loaded = false marks the copy
// as incomplete, so it must not be stored in place of the full task.
AgentSession copy_session_summary(const AgentSession& session) {
  return AgentSession{.id = session.id,
                      .title = session.title,
                      .auto_title = session.auto_title,
                      .project_id = session.project_id,
                      .workspace = LocalWorkspace{},
                      .provider = session.provider,
                      .model = session.model,
                      .runtime_mode = RuntimeMode::full_access,
                      .interaction_mode = InteractionMode::build,
                      .status = session.status,
                      .created_at = session.created_at,
                      .updated_at = session.updated_at,
                      .last_reply_at = session.last_reply_at,
                      .details_loaded = false};
}

// Counts from the zero-based index onward: with 5 turns and from = 3, it looks at the last two.
std::uint64_t count_provider_started_turns(const AgentSession& session, std::uint64_t from) {
  // Also keeps the iterator below from being moved past the end.
  if (from >= session.turns.size()) return 0;
  return static_cast<std::uint64_t>(std::count_if(session.turns.begin() + static_cast<std::ptrdiff_t>(from),
                                                  session.turns.end(),
                                                  [](const AgentTurn& t) { return t.provider_turn_started; }));
}

}  // namespace orvo::protocol
