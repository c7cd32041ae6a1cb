/*
 * Turns raw git output into the branch data the front end shows. inspect_branches resolves the
 * top-level folder first, because the worktree comparison and the line counts both depend on that
 * path, then gathers the current branch or detached hash, the sorted list, the default branch and
 * the line totals. create_branch and switch_branch both go through run_switch and then inspect
 * again, so the caller receives the state after the checkout. Nothing is cached between calls;
 * each inspection asks git afresh.
 */
#include "workspace/git_branches.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/unicode.hpp"
#include "workspace/git_runner.hpp"
#include "platform/path_list.hpp"
#include "platform/unique_fd.hpp"

namespace orvo::workspace {

namespace fs = std::filesystem;
using protocol::BranchEntry;
using protocol::BranchInspection;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Compares before adding, so the sum cannot wrap: with a = kMax - 1 and b = 2, 2 > 1 holds and the
// result is kMax.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// Absolute and without "." or ".." parts; the text unchanged when it
// cannot be made so.
fs::path full_path(std::string_view text) {
  std::error_code error;
  fs::path absolute = fs::absolute(fs::path(text), error);
  if (error) return fs::path(text);
  // Purely textual: symbolic links are not resolved. A trailing slash survives normalization, so
  // it is cut below, while the size check keeps the root "/" intact.
  fs::path normal = absolute.lexically_normal();
  std::string native = normal.native();
  while (native.size() > 1 && native.ends_with('/')) native.pop_back();
  return fs::path(native);
}

// One line at a time, LF-separated, a CR before the LF dropped.
std::optional<std::string_view> next_line(std::string_view& rest) {
  // Text ending in LF gives no empty last line: "a\nb\n" yields "a", "b", then nothing. An empty
  // line in the middle is still returned as an empty view.
  if (rest.empty()) return std::nullopt;
  std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Counts one untracked entry; `budget` shrinks by the bytes read.
std::uint64_t count_untracked(const fs::path& path, std::uint64_t& budget) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  // Git stores a link as its target text, which is one line, so the link is counted without being
  // followed.
  if (S_ISLNK(info.st_mode)) return 1;
  if (!S_ISREG(info.st_mode)) return 0;
  // A file over the per-file cap or over what is left of the budget is skipped whole rather than
  // counted in part.
  const std::uint64_t cap = std::min(budget, kUntrackedFileCap);
  if (static_cast<std::uint64_t>(info.st_size) > cap) return 0;
  // Regular files only, opened so that a file swapped for a FIFO or a link
  // since the lstat can neither block nor lead elsewhere.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return 0;
  struct stat opened {};
  // Checked again on the open descriptor, because the path may name something else by now than it
  // did at the lstat.
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return 0;
  // Sized by the file, not the cap: most untracked files are small, and
  // one that grew since the lstat is still read only up to cap + 1.
  const std::size_t limit = static_cast<std::size_t>(cap) + 1;
  std::string bytes;
  // The spare byte lets an unchanged file reach end of file without growing the buffer: for 10
  // bytes the buffer is 11, the first read fills 10 and the next returns 0. It also keeps the
  // buffer nonempty for an empty file, so doubling works.
  bytes.resize(std::min<std::size_t>(limit, static_cast<std::size_t>(opened.st_size) + 1));
  std::size_t got = 0;
  while (got < limit) {
    if (got == bytes.size()) bytes.resize(std::min(limit, bytes.size() * 2));
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  // Reading cap + 1 bytes proves that the file grew past the cap; it then counts 0 and leaves the
  // budget as it was.
  if (got > cap) return 0;
  budget -= std::min<std::uint64_t>(budget, got);
  return text_line_count(bytes);
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> numstat_totals(std::string_view numstat) {
  std::uint64_t added = 0, deleted = 0;
  while (auto line = next_line(numstat)) {
    std::size_t tab = line->find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view rest = line->substr(tab + 1);
    // Both counts must parse before either is added. "3\t1\ta.cpp" adds 3 and 1, while a binary
    // file's "-\t-\tb.png" is skipped.
    auto first = parse_count(line->substr(0, tab));
    auto second = parse_count(rest.substr(0, rest.find('\t')));
    if (!first || !second) continue;
    added = saturating_add(added, *first);
    deleted = saturating_add(deleted, *second);
  }
  return {added, deleted};
}

std::uint64_t text_line_count(std::string_view bytes) {
  if (bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos) return 0;
  if (bytes.empty()) return 0;
  auto lines = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  // "a\nb" has one LF and an unfinished line, giving 2; "a\nb\n" has two LFs and also gives 2.
  return bytes.back() == '\n' ? lines : lines + 1;
}

std::pair<std::uint64_t, std::uint64_t> working_tree_line_counts(const fs::path& repository) {
  std::uint64_t added = 0, deleted = 0;
  // In a repository without commits HEAD cannot be resolved and this diff fails; the totals stay 0
  // and untracked files are still counted.
  if (auto diff = run_git(repository, {"diff", "--numstat", "HEAD", "--"}); diff && diff->success()) {
    std::tie(added, deleted) = numstat_totals(diff->stdout_bytes);
  }
  // With -z the names arrive unquoted and NUL-terminated, so spaces, quotes and newlines in them
  // survive. --full-name makes them relative to the top level, which is why they can be joined to
  // `repository`.
  auto untracked = run_git(repository, {"ls-files", "--others", "--exclude-standard", "--full-name", "-z", "--"});
  if (untracked && untracked->success()) {
    std::uint64_t budget = kUntrackedByteBudget;
    std::size_t handled = 0;
    std::string_view rest = untracked->stdout_bytes;
    while (!rest.empty() && budget > 0 && handled < kUntrackedFileLimit) {
      std::size_t end = rest.find('\0');
      std::string_view name = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (name.empty()) continue;
      // Files that end up counting 0 use up the file limit too, which bounds the number of lstat
      // and open calls.
      ++handled;
      added = saturating_add(added, count_untracked(repository / name, budget));
    }
  }
  return {added, deleted};
}

std::optional<BranchEntry> next_branch_entry(std::string_view& listing, const fs::path& repository) {
  while (auto line = next_line(listing)) {
    std::size_t nul = line->find('\0');
    if (nul == std::string_view::npos || nul == 0) continue;
    BranchEntry entry;
    entry.name = utf8_lossy(line->substr(0, nul));
    std::string_view worktree = line->substr(nul + 1);
    // An empty path means that no worktree has the branch checked out, so the flag keeps its
    // default. The path goes through full_path as the repository's did in inspect_branches, giving
    // both the same form before they are compared.
    if (!worktree.empty()) entry.checked_out_elsewhere = !platform::same_path(full_path(worktree).native(), repository.native());
    return entry;
  }
  return std::nullopt;
}

std::optional<std::string> find_branch_name(const std::optional<std::string>& name,
                                            const std::vector<BranchEntry>& branches) {
  if (!name) return std::nullopt;
  for (const BranchEntry& entry : branches) {
    if (entry.name == *name) return name;
  }
  return std::nullopt;
}

Result<std::optional<BranchInspection>> inspect_branches(const fs::path& cwd) {
  ProcessOutput top = ORVO_TRY(run_git(cwd, {"rev-parse", "--show-toplevel"}));
  // A failed query here is reported as "no repository", an empty optional and not an error; only
  // failing to run git is an error at this step.
  if (!top.success()) return std::optional<BranchInspection>();
  BranchInspection inspection;
  inspection.repository = full_path(trim_white_space(utf8_lossy(top.stdout_bytes)));

  auto current = ORVO_TRY(run_git_trimmed_optional(cwd, {"branch", "--show-current"}));
  if (current && !current->empty()) inspection.current = std::move(*current);
  // A branch without commits has a name but no resolvable HEAD, so the hash is asked for only when
  // there is no branch name.
  if (!inspection.current) {
    std::string head = ORVO_TRY(run_git_trimmed(cwd, {"rev-parse", "--short", "HEAD"}));
    if (!head.empty()) inspection.detached_head = std::move(head);
  }

  // Raw bytes: a NUL separates each name from its worktree path.
  ProcessOutput listing = ORVO_TRY(run_git(cwd, {"for-each-ref", "--format=%(refname:short)%00%(worktreepath)",
                                                 "refs/heads"}));
  if (!listing.success()) return fail(git_failure_message(listing));
  std::string_view rest = trim_white_space(listing.stdout_bytes);
  while (auto entry = next_branch_entry(rest, inspection.repository)) inspection.branches.push_back(std::move(*entry));
  // The current branch comes first and the others follow in byte order: with "main" current, the
  // list reads main, alpha, zeta.
  std::stable_sort(inspection.branches.begin(), inspection.branches.end(),
                   [&](const BranchEntry& a, const BranchEntry& b) {
                     const bool a_current = inspection.current && a.name == *inspection.current;
                     const bool b_current = inspection.current && b.name == *inspection.current;
                     if (a_current != b_current) return a_current;
                     return a.name < b.name;
                   });

  auto origin_head = ORVO_TRY(run_git_trimmed_optional(cwd, {"symbolic-ref", "--quiet", "--short",
                                                            "refs/remotes/origin/HEAD"}));
  std::optional<std::string> candidate;
  // Drops the 7 characters of "origin/", so "origin/main" becomes "main". It is used only if a
  // local branch has that name; otherwise the current branch is the default, and on a detached
  // HEAD there may be none.
  if (origin_head && origin_head->starts_with("origin/")) candidate = origin_head->substr(7);
  inspection.default_branch = find_branch_name(candidate, inspection.branches);
  if (!inspection.default_branch) inspection.default_branch = inspection.current;

  std::tie(inspection.additions, inspection.deletions) = working_tree_line_counts(inspection.repository);
  return std::optional<BranchInspection>(std::move(inspection));
}

namespace {

Result<BranchInspection> inspect_after_switch(const fs::path& cwd) {
  auto inspection = ORVO_TRY(inspect_branches(cwd));
  if (!inspection) return fail("the workspace is no longer a Git repository");
  return std::move(*inspection);
}

Result<void> run_switch(const fs::path& cwd, std::vector<std::string> args) {
  auto output = run_git(cwd, args);
  if (!output) return fail(std::move(output.error()).context("failed to execute git switch"));
  if (!output->success()) return fail(git_failure_message(*output));
  return {};
}

}  // namespace

Result<BranchInspection> create_branch(const fs::path& cwd, std::string_view branch) {
  const std::string name(trim_white_space(branch));
  if (name.empty()) return fail("enter a branch name");
  // Git judges the name before anything is created, so a refused name leaves the repository
  // unchanged.
  auto check = run_git(cwd, {"check-ref-format", "--branch", name});
  if (!check) return fail(std::move(check.error()).context("failed to validate the branch name"));
  if (!check->success()) return fail(git_failure_message(*check));
  ORVO_TRY_VOID(run_switch(cwd, {"switch", "-c", name}));
  return inspect_after_switch(cwd);
}

Result<BranchInspection> switch_branch(const fs::path& cwd, std::string_view branch) {
  ORVO_TRY_VOID(run_switch(cwd, {"switch", "--", std::string(branch)}));
  return inspect_after_switch(cwd);
}

Result<bool> local_branch_exists(const fs::path& cwd, std::string_view name) {
  // The full ref path keeps a tag or remote branch of the same name from matching. Exit status 1
  // means the ref is missing, and other nonzero statuses are real failures.
  auto output = run_git(cwd, {"show-ref", "--verify", "--quiet", "refs/heads/" + std::string(name)});
  if (!output) return fail(std::move(output.error()).context("failed to inspect Git branches"));
  if (output->status == 0) return true;
  if (output->status == 1) return false;
  return fail(git_failure_message(*output));
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a next digit 5 gives exactly
    // 2^64 - 1 and passes, while a 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace orvo::workspace
