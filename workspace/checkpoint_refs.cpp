/*
 * Names, lists, checks, deletes and copies the git refs that keep a session's checkpoints. Turn
 * numbers live in the ref names, so git itself is the store: operations over many turns list the
 * session's refs, read the numbers back out of the names and collect lines in a RefUpdateBatch for
 * apply_ref_updates. A listing that fails reads as no refs, which leaves the batch empty and
 * starts no update. The name builders and read_session_turn_refs must agree on the same words.
 */
#include "workspace/checkpoint_refs.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "base/unicode.hpp"
#include "workspace/git_branches.hpp"
#include "workspace/git_runner.hpp"

namespace orvo::workspace {

namespace fs = std::filesystem;

namespace {

// The session's refs sorted by turn number, for batches whose order should
// not depend on hashing.
std::map<std::uint64_t, std::string> sorted(const std::unordered_map<std::uint64_t, std::string>& refs) {
  return {refs.begin(), refs.end()};
}

}  // namespace

// The turn names, the listing pattern and the reader all build on this prefix, so a change here
// would hide the refs already stored.
std::string session_ref_prefix(const Uuid& session) {
  return std::string(kCheckpointRefRoot) + "session-" + session.to_string() + "-";
}
std::string turn_ref(const Uuid& session, std::uint64_t turn) {
  return session_ref_prefix(session) + "turn-" + std::to_string(turn);
}
std::string turn_start_ref(const Uuid& session, std::uint64_t turn) {
  return session_ref_prefix(session) + "turn-start-" + std::to_string(turn);
}
std::string turn_diff_ref(const Uuid& session, std::uint64_t turn) {
  return session_ref_prefix(session) + "turn-diff-" + std::to_string(turn);
}
// The name lies outside session_ref_prefix, so listing, copying or deleting a session's turn refs
// does not touch it. The random id lets several backups of one session exist together.
std::string safety_snapshot_ref(const Uuid& session) {
  return std::string(kCheckpointRefRoot) + "revert-backup-" + session.to_string() + "-" + Uuid::new_v4().to_string();
}

std::optional<std::string> resolve_git_commit(const fs::path& cwd, std::string_view ref) {
  // With --verify git fails unless the text names exactly one object, and ^{commit} follows an
  // annotated tag to its commit.
  auto id = run_git_trimmed(cwd, {"rev-parse", "--verify", "--end-of-options", std::string(ref) + "^{commit}"});
  if (!id || id->empty()) return std::nullopt;
  return std::move(*id);
}

bool is_git_work_tree(const fs::path& cwd) {
  auto output = run_git(cwd, {"rev-parse", "--is-inside-work-tree"});
  return output && output->success();
}

void RefUpdateBatch::update(std::string_view ref, std::string_view commit) {
  // No old id is given, so git points the ref at the commit whatever it held before. Nothing is
  // quoted here: a blank or line feed inside ref or commit would change how git reads the line.
  text_.append("update ").append(ref).append(" ").append(commit).push_back('\n');
}

void RefUpdateBatch::remove(std::string_view ref) { text_.append("delete ").append(ref).push_back('\n'); }

Result<void> apply_ref_updates(const fs::path& cwd, RefUpdateBatch batch) {
  // Callers can pass whatever they collected; having nothing to change is a success.
  if (batch.empty()) return {};
  // The runner's poll loop feeds the batch while draining both outputs, so
  // a git that writes much cannot stall on a full pipe.
  auto output = ORVO_TRY(run_direct_git(direct_git_command(cwd, {"update-ref", "--stdin"}), batch.text()));
  if (!output.success()) return fail(git_failure_message(output));
  return {};
}

SessionTurnRefs read_session_turn_refs(std::string_view listing, const Uuid& session) {
  SessionTurnRefs refs;
  const std::string prefix = session_ref_prefix(session);
  std::string_view rest_of_output = listing;
  while (!rest_of_output.empty()) {
    const std::size_t end = rest_of_output.find('\n');
    std::string_view line = rest_of_output.substr(0, end);
    rest_of_output.remove_prefix(end == std::string_view::npos ? rest_of_output.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view name = line.substr(0, space);
    if (!name.starts_with(prefix)) continue;
    // A line "turn-start-3 abc" after the prefix gives the name "turn-start-3" and the number "3",
    // and turn_starts[3] becomes "abc".
    name.remove_prefix(prefix.size());
    std::unordered_map<std::uint64_t, std::string>* target = nullptr;
    std::string_view number;
    // First match wins: a turn-start name with a bad number is not a turn.
    for (auto [word, map] : {std::pair{std::string_view("turn-start-"), &refs.turn_starts},
                             std::pair{std::string_view("turn-diff-"), &refs.turn_diffs},
                             std::pair{std::string_view("turn-"), &refs.turns}}) {
      // "turn-" is tested last because it also begins the other two words. Tested first, it would
      // take "turn-start-3" with the number "start-3", and the ref would be skipped.
      if (name.starts_with(word)) {
        target = map;
        number = name.substr(word.size());
        break;
      }
    }
    if (target == nullptr) continue;
    // Two names can give the same number, such as "3" and "+3"; the later line then wins.
    if (auto turn = parse_count(number)) (*target)[*turn] = std::string(line.substr(space + 1));
  }
  return refs;
}

SessionTurnRefs list_session_turn_refs(const fs::path& cwd, const Uuid& session) {
  auto listing =
      run_git_text(cwd, {"for-each-ref", "--format=%(refname) %(objectname)", session_ref_prefix(session) + "*"});
  if (!listing) return {};
  return read_session_turn_refs(*listing, session);
}

std::set<std::uint64_t> session_turn_counts(const fs::path& cwd, const Uuid& session) {
  std::set<std::uint64_t> counts;
  // A turn that has just a start or diff ref is not counted.
  for (const auto& [turn, commit] : list_session_turn_refs(cwd, session).turns) counts.insert(turn);
  return counts;
}

Result<void> check_checkpoint_ref_name(std::string_view ref) {
  const auto refuse = [&] { return fail("invalid checkpoint ref `" + std::string(ref) + "`"); };
  // A NUL would end the argument early, and git would judge a shorter name than the one given.
  if (!ref.starts_with(kCheckpointRefRoot) || ref.find('\0') != std::string_view::npos) return refuse();
  // The name starts with "refs/", so git cannot read it as an option.
  auto output = run_git("/", {"check-ref-format", std::string(ref)});
  if (!output || !output->success()) return refuse();
  return {};
}

Result<void> delete_checkpoint_ref(const fs::path& cwd, std::string_view ref) {
  // The check keeps this call away from the user's branches and tags, which lie outside
  // refs/orvo/.
  ORVO_TRY_VOID(check_checkpoint_ref_name(ref));
  auto output = run_git(cwd, {"update-ref", "-d", std::string(ref)});
  if (!output) {
    return fail(std::move(output.error()).context("failed to delete checkpoint `" + std::string(ref) + "`"));
  }
  if (!output->success()) return fail(git_failure_message(*output));
  return {};
}

Result<void> delete_turn_refs_after(const fs::path& cwd, const Uuid& session, std::uint64_t retained,
                                    std::uint64_t previous) {
  if (retained >= previous) return {};
  const SessionTurnRefs refs = list_session_turn_refs(cwd, session);
  std::set<std::uint64_t> turns;
  for (const auto* map : {&refs.turns, &refs.turn_starts, &refs.turn_diffs}) {
    for (const auto& [turn, commit] : *map) {
      // With retained 3 and previous 6 this picks turns 4, 5 and 6. The set merges the three maps,
      // so a turn with just a diff ref is found too, and a turn with several refs is taken once.
      if (turn > retained && turn <= previous) turns.insert(turn);
    }
  }
  // Deleting a missing ref is a no-op for update-ref, so every name of a
  // listed turn can go in the batch.
  RefUpdateBatch batch;
  for (std::uint64_t turn : turns) {
    batch.remove(turn_ref(session, turn));
    batch.remove(turn_start_ref(session, turn));
    batch.remove(turn_diff_ref(session, turn));
  }
  return apply_ref_updates(cwd, std::move(batch));
}

Result<void> delete_session_refs(const fs::path& cwd, const Uuid& session) {
  const SessionTurnRefs refs = list_session_turn_refs(cwd, session);
  RefUpdateBatch batch;
  for (const auto& [turn, commit] : sorted(refs.turns)) batch.remove(turn_ref(session, turn));
  for (const auto& [turn, commit] : sorted(refs.turn_starts)) batch.remove(turn_start_ref(session, turn));
  for (const auto& [turn, commit] : sorted(refs.turn_diffs)) batch.remove(turn_diff_ref(session, turn));
  return apply_ref_updates(cwd, std::move(batch));
}

Result<void> copy_session_refs(const fs::path& cwd, const Uuid& source, const Uuid& target, std::uint64_t through) {
  if (!is_git_work_tree(cwd)) return {};
  const SessionTurnRefs refs = list_session_turn_refs(cwd, source);
  std::set<std::uint64_t> turns;
  for (const auto* map : {&refs.turns, &refs.turn_starts, &refs.turn_diffs}) {
    for (const auto& [turn, commit] : *map) {
      if (turn <= through) turns.insert(turn);
    }
  }
  RefUpdateBatch batch;
  for (std::uint64_t turn : turns) {
    // The target gets the same commit ids, so no commits are made, and a target ref that exists
    // already is moved. Where the source lacks a ref, no line is written and the target's own ref
    // of that name stays.
    if (auto found = refs.turns.find(turn); found != refs.turns.end()) {
      batch.update(turn_ref(target, turn), found->second);
    }
    if (turn == 0) continue;  // turn 0 is the baseline: it has no start or diff
    if (auto found = refs.turn_starts.find(turn); found != refs.turn_starts.end()) {
      batch.update(turn_start_ref(target, turn), found->second);
    }
    if (auto found = refs.turn_diffs.find(turn); found != refs.turn_diffs.end()) {
      batch.update(turn_diff_ref(target, turn), found->second);
    }
  }
  return apply_ref_updates(cwd, std::move(batch));
}

}  // namespace orvo::workspace
