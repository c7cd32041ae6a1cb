/*
 * Works out which part of an Amp thread's history a fork inherits and creates the empty thread
 * that goes with it. create_amp_branch_thread runs the steps in order: export the source, unfold
 * branch prompts in the exported messages, cut at the requested turn, serialise what is left and
 * run `threads new`. Unfolding has to come before cutting, because turns inherited from an earlier
 * fork sit inside a single prompt's text and would not be counted.
 */
#include "providers/amp/branch.hpp"

#include "base/unicode.hpp"
#include "base/text_lines.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "providers/amp/driver.hpp"
#include "providers/amp/envelope.hpp"
#include "providers/amp/one_shot.hpp"
#include "providers/common/json_access.hpp"

namespace orvo::providers::amp {

namespace {

// The first "text" block with a text, which a branch prompt would be.
json::Value* first_text_block(json::Value& message) {
  auto* content = message.find("content");
  if (!content || !content->is_array()) return nullptr;
  for (auto& block : content->as_array()) {
    const auto* type = string_at(&block, "type");
    if (type && *type == "text" && string_at(&block, "text")) return &block;
  }
  return nullptr;
}

// Recurses because the history inside a branch prompt may itself hold a branch prompt. A damaged
// envelope at any depth fails the whole expansion; `out` may hold some messages by then, and
// expand_amp_branch_history drops them with the error.
Result<void> expand_into(const std::vector<json::Value>& messages, std::vector<json::Value>& out) {
  for (const auto& message : messages) {
    // `text` points into this copy, so the replacement below leaves the input as it was.
    json::Value copy = message;
    json::Value* block = is_amp_native_turn(copy) ? first_text_block(copy) : nullptr;
    auto* text = block ? block->find("text") : nullptr;
    if (!text || !text->as_string().starts_with(branch_context_marker)) {
      out.push_back(std::move(copy));
      continue;
    }
    auto seeded = ORVO_TRY(read_amp_branch_prompt(text->as_string()));
    // Inherited messages go out before the prompt that carried them: a prompt P holding [U1, A1]
    // yields U1, A1, P.
    ORVO_TRY_VOID(expand_into(seeded.messages, out));
    *text = std::move(seeded.prompt);
    out.push_back(std::move(copy));
  }
  return {};
}

}  // namespace

bool is_amp_native_turn(const json::Value& message) {
  const auto* role = string_at(&message, "role");
  if (!role || *role != "user") return false;
  const auto* content = member(&message, "content");
  if (!content || !content->is_array()) return false;
  for (const auto& block : content->as_array()) {
    // One block of another type is enough: [tool_result, text] is a turn, while [tool_result], an
    // empty array and plain string content are not.
    const auto* type = string_at(&block, "type");
    if (type && *type != "tool_result") return true;
  }
  return false;
}

Result<std::vector<json::Value>> expand_amp_branch_history(const std::vector<json::Value>& messages) {
  std::vector<json::Value> out;
  out.reserve(messages.size());
  ORVO_TRY_VOID(expand_into(messages, out));
  return out;
}

Result<std::vector<json::Value>> cut_amp_history(std::vector<json::Value> history, std::uint64_t turn_count) {
  std::uint64_t turns = 0;
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (!is_amp_native_turn(history[i])) continue;
    // The cut falls just before the first turn that is not kept. With turn_count 1 and [U1, A1,
    // U2, A2], U1 raises turns to 1, A1 is skipped and U2 matches at index 2, leaving [U1, A1].
    if (turns == turn_count) {
      history.resize(i);
      return history;
    }
    ++turns;
  }
  // Getting here means no surplus turn was found, so turns is at most turn_count; when they are
  // equal, the whole history stays.
  if (turns < turn_count) {
    return fail("Amp has only " + std::to_string(turns) + " native turns, but Orvo needs " +
                std::to_string(turn_count));
  }
  return history;
}

std::optional<std::string> find_new_thread_id(std::string_view output) {
  const std::string text = utf8_lossy(output);
  TextLines lines(text);
  while (auto line = lines.next()) {
    const auto id = trim_white_space(*line);
    // The whole trimmed line must be an id, so `Created T-1` does not count.
    if (is_amp_thread_id(id)) return std::string(id);
  }
  return std::nullopt;
}

Result<protocol::AmpResumeCursor> create_amp_branch_thread(const std::filesystem::path& binary,
                                                           const std::filesystem::path& cwd, std::string_view thread_id,
                                                           const std::optional<std::string>& fork_context,
                                                           std::uint64_t turn_count, std::chrono::milliseconds limit) {
  // The id goes into argv: one starting with "-" would be an option.
  if (!is_amp_thread_id(thread_id)) return fail("invalid Amp thread ID");

  auto exported = run_amp_command(binary, cwd, {"threads", "export", std::string(thread_id)}, limit);
  if (!exported) return fail(std::move(exported.error()).context("failed to export the Amp thread"));
  if (exported->code != 0) {
    return fail("Amp could not export thread " + std::string(thread_id) + ": " + amp_stderr_text(*exported));
  }
  auto parsed = json::parse(exported->stdout_bytes);
  if (!parsed) return fail(std::move(parsed.error()).context("Amp returned an invalid thread export"));
  auto* messages = parsed->is_object() ? parsed->find("messages") : nullptr;
  if (!messages || !messages->is_array()) return fail("Amp's thread export omitted its messages");

  std::vector<json::Value> history;
  // An export with messages wins over fork_context. With neither, history stays empty, and
  // cut_amp_history then accepts only a turn_count of 0.
  if (!messages->as_array().empty()) {
    history = ORVO_TRY(expand_amp_branch_history(messages->as_array()));
  } else if (fork_context) {
    // The source never got its first prompt: its pending context is the
    // history, already unfolded when it was made.
    auto pending = json::parse(*fork_context);
    if (!pending) {
      return fail(std::move(pending.error()).context("the pending Amp branch context is no longer readable"));
    }
    if (!pending->is_array()) {
      return fail(Error("invalid type: not a JSON array").context("the pending Amp branch context is no longer readable"));
    }
    history = std::move(pending->as_array());
  }
  auto kept = ORVO_TRY(cut_amp_history(std::move(history), turn_count));
  std::optional<std::string> context;
  // An empty history leaves the context unset instead of storing `[]`.
  if (!kept.empty()) context = json::to_string(json::Value(std::move(kept)));

  auto created = run_amp_command(binary, cwd, {"threads", "new"}, limit);
  if (!created) return fail(std::move(created.error()).context("failed to create the Amp branch thread"));
  if (created->code != 0) return fail("Amp could not create the branch thread: " + amp_stderr_text(*created));
  auto id = find_new_thread_id(created->stdout_bytes);
  if (!id) return fail("Amp returned no branch thread ID");
  return protocol::AmpResumeCursor{std::move(*id), std::move(context)};
}

}  // namespace orvo::providers::amp
