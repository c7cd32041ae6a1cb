/*
 * Turns a review source into two Git object ids and diffs them. collect_review_diff checks the
 * repository, has review_range pick base and target, then calls run_review_diff for the line
 * counts and again for the patch. A side that is the index or the files on disk is first recorded
 * as a Git object, so the separate diff runs compare the same content even if files change in
 * between. Without commits the empty tree stands in for HEAD.
 */
#include "workspace/review_diff.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "json/writer.hpp"
#include "protocol/version.hpp"
#include "workspace/checkpoint_refs.hpp"
#include "workspace/git_branches.hpp"
#include "workspace/git_runner.hpp"
#include "workspace/snapshots.hpp"

namespace orvo::workspace {

namespace fs = std::filesystem;
namespace source_kind = protocol::review_diff_source;

namespace {

constexpr std::string_view kNotRepository = "the workspace is not a Git repository";

std::string head_or_empty_tree(const fs::path& cwd) {
  return resolve_git_commit(cwd, "HEAD").value_or(std::string(kEmptyTreeId));
}

// The base is the first ref that resolves: turn_diff_ref, then turn_start_ref, then the checkpoint
// of the turn before. For turn 3 that last choice is turn_ref 2; the target is turn_ref 3, with no
// fallback.
Result<std::pair<std::string, std::string>> last_turn_range(const fs::path& cwd, const source_kind::LastTurn& turn) {
  // Also keeps n - 1 below from wrapping round, as the count is unsigned.
  if (turn.turn_count == 0) return fail("the first checkpoint is a baseline, not a completed turn");
  const std::uint64_t n = turn.turn_count;
  std::optional<std::string> base = resolve_git_commit(cwd, turn_diff_ref(turn.session_id, n));
  if (!base) base = resolve_git_commit(cwd, turn_start_ref(turn.session_id, n));
  if (!base) base = resolve_git_commit(cwd, turn_ref(turn.session_id, n - 1));
  if (!base) return fail("the turn's starting checkpoint is unavailable");
  auto target = resolve_git_commit(cwd, turn_ref(turn.session_id, n));
  if (!target) return fail("the turn's ending checkpoint is unavailable");
  return std::pair{std::move(*base), std::move(*target)};
}

// Base and target of the source, each made in the order the source needs.
Result<std::pair<std::string, std::string>> review_range(const fs::path& cwd, const protocol::ReviewDiffSource& source) {
  const std::string head = head_or_empty_tree(cwd);
  return std::visit(
      [&](const auto& kind) -> Result<std::pair<std::string, std::string>> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, source_kind::LastTurn>) {
          return last_turn_range(cwd, kind);
        } else if constexpr (std::is_same_v<K, source_kind::Uncommitted>) {
          return std::pair{head, ORVO_TRY(snapshot_worktree(cwd))};
        } else if constexpr (std::is_same_v<K, source_kind::Unstaged>) {
          // The index is written out first; if that fails, for example on unmerged entries, no
          // worktree snapshot is made.
          std::string index = ORVO_TRY(snapshot_git_index(cwd));
          return std::pair{std::move(index), ORVO_TRY(snapshot_worktree(cwd))};
        } else if constexpr (std::is_same_v<K, source_kind::Staged>) {
          return std::pair{head, ORVO_TRY(snapshot_git_index(cwd))};
        } else if constexpr (std::is_same_v<K, source_kind::Committed>) {
          return std::pair{ORVO_TRY(review_merge_base(cwd)), head};
        } else {
          std::string start = ORVO_TRY(review_merge_base(cwd));
          return std::pair{std::move(start), ORVO_TRY(snapshot_worktree(cwd))};
        }
      },
      source);
}

}  // namespace

Result<std::string> run_review_diff(const fs::path& cwd, std::string_view base, std::string_view target,
                                    std::string_view mode, std::optional<std::size_t> cap) {
  // The last "." limits the diff to cwd, so changes elsewhere in the repository are left out when
  // cwd is a subfolder. --no-ext-diff and --no-color override such settings of the user's.
  platform::ProcessCommand command =
      direct_git_command(cwd, {"-c", "core.quotePath=false", "diff", "--no-ext-diff", "--no-color", std::string(mode),
                               "--no-renames", std::string(base), std::string(target), "--", "."});
  prepare_collected_streams(command, false);
  auto process = platform::spawn(command);
  if (!process) return fail(std::move(process.error()).context("failed to generate Git diff"));
  CollectOptions options;
  options.stdout_cap = cap;
  auto output = collect_process(*process, options);
  if (!output) return fail(std::move(output.error()).context("failed to generate Git diff"));
  // git diff without --exit-code exits with 0 whether or not there are differences, so another
  // status is a real failure.
  if (!output->success()) return fail(git_failure_message(*output));
  return utf8_lossy(output->stdout_bytes);
}

Result<std::string> snapshot_git_index(const fs::path& cwd) {
  auto output = run_git(cwd, {"write-tree"});
  if (!output) return fail(std::move(output.error()).context("failed to snapshot the Git index"));
  std::string tree(trim_white_space(utf8_lossy(output->stdout_bytes)));
  if (output->success() && !tree.empty()) return tree;
  // write-tree refuses an index with unmerged entries. Once HEAD has a commit that is reported;
  // before the first commit the empty tree is the answer.
  if (!resolve_git_commit(cwd, "HEAD")) return std::string(kEmptyTreeId);
  return fail(git_failure_message(*output));
}

Result<std::string> review_merge_base(const fs::path& cwd) {
  const auto inspection = ORVO_TRY(inspect_branches(cwd));
  if (!inspection) return fail(std::string(kNotRepository));
  const auto head = resolve_git_commit(cwd, "HEAD");
  if (!head) return std::string(kEmptyTreeId);
  const auto is_other = [&](std::string_view name) { return inspection->current != name; };
  const auto has_branch = [&](std::string_view name) {
    return std::ranges::any_of(inspection->branches, [&](const auto& entry) { return entry.name == name; });
  };
  std::optional<std::string> other;
  if (inspection->default_branch && is_other(*inspection->default_branch)) {
    other = inspection->default_branch;
  } else {
    // Reached when no default branch is known or it is the one checked out. On default branch
    // "dev" with a "main" present, "main" is chosen; on "main" with "master" beside it, "master".
    for (std::string_view name : {"main", "master"}) {
      if (has_branch(name) && is_other(name)) {
        other = std::string(name);
        break;
      }
    }
  }
  if (!other) return *head;
  // A branch made by update-ref may start with "-".
  const std::string base = ORVO_TRY(run_git_trimmed(cwd, {"merge-base", "--end-of-options", "HEAD", *other}));
  return base.empty() ? *head : base;
}

Result<protocol::ReviewDiff> collect_review_diff(const fs::path& cwd, protocol::ReviewDiffSource source,
                                                 std::size_t full_patch_limit) {
  auto check = run_git(cwd, {"rev-parse", "--is-inside-work-tree"});
  if (!check) return fail(std::move(check.error()).context("failed to inspect Git workspace"));
  if (!check->success()) return fail(std::string(kNotRepository));
  const auto [base, target] = ORVO_TRY(review_range(cwd, source));
  protocol::ReviewDiff diff;
  // The answer must fit in one message. Each output is kept to one byte
  // past that (the rest drains unkept), enough to know it is too large.
  constexpr std::size_t kLimit = protocol::kMessageByteLimit - protocol::kAnswerEnvelopeBytes;
  auto check_size = [&]() -> Result<void> {
    // Measured as JSON text, since escaping lengthens it: a newline takes at least two bytes. A
    // patch below the limit in raw bytes can therefore still be refused.
    const std::size_t written = json::escaped_size(diff.numstat) + json::escaped_size(diff.patch);
    if (written <= kLimit) return {};
    // An output longer than the limit may have been cut at kLimit + 1 bytes, so its full size is
    // unknown and the message says "more than".
    const bool cut = diff.numstat.size() > kLimit || diff.patch.size() > kLimit;
    return fail(fmt::format("review diff is too large to send ({}{} bytes)", cut ? "more than " : "",
                            cut ? kLimit : written));
  };
  diff.numstat = ORVO_TRY(run_review_diff(cwd, base, target, "--numstat", kLimit + 1));
  // The patch is still empty here, so counts that are too large by themselves end the run before a
  // patch is made.
  ORVO_TRY_VOID(check_size());
  // One byte past the limit is enough to know the patch is too large; the
  // rest drains unkept.
  diff.patch = ORVO_TRY(run_review_diff(cwd, base, target, "--unified=2147483647", full_patch_limit + 1));
  // With the default limit, 33554432 bytes still count as complete; one more byte selects the
  // three-line patch.
  diff.complete_context = diff.patch.size() <= full_patch_limit;
  if (!diff.complete_context) {
    diff.patch.clear();
    diff.patch.shrink_to_fit();
    diff.patch = ORVO_TRY(run_review_diff(cwd, base, target, "--unified=3", kLimit + 1));
  }
  ORVO_TRY_VOID(check_size());
  diff.source = std::move(source);
  return diff;
}

}  // namespace orvo::workspace
