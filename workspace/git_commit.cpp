/*
 * Inspects, commits and pushes a working tree through git, and asks an agent's command-line
 * program to write the commit subject. Each public operation that needs a repository first runs
 * rev-parse --git-dir, so a wrong folder fails before anything else is tried. run_git_optional
 * separates "git has no answer" from a failure, and the upstream and remote lookups that both
 * inspection and pushing use rest on it. Subjects typed by a user and subjects printed by an agent
 * pass through the same sanitize_commit_message. For generation, the status and diffs become a
 * bounded prompt, the provider's arguments carry it, and the program's output is reduced to one
 * line.
 */
#include "workspace/git_commit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "providers/common/command_env.hpp"
#include "providers/common/driver_factory.hpp"
#include "providers/common/help_probe.hpp"
#include "workspace/git_branches.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace orvo::workspace {

namespace fs = std::filesystem;
using protocol::ProviderKind;

namespace {

using Args = std::vector<std::string>;

// LF-separated lines, one CR before each LF dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Yields at least one line: "" gives one empty line and "a\n" gives "a" and "". Callers
  // therefore have to skip empty lines themselves.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

std::string_view strip_chars(std::string_view text, std::string_view chars) {
  // Text made up only of the given characters has no first kept position and becomes empty;
  // without this return the substr below would start at npos.
  const std::size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

// The returned result holds a value in both cases, which is what lets inspect_commit dereference
// it without a check.
Result<std::pair<std::uint64_t, std::uint64_t>> zero_on_failure(
    Result<std::pair<std::uint64_t, std::uint64_t>> totals) {
  if (!totals) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  return totals;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

Result<std::optional<std::string>> upstream_of_head(const fs::path& cwd, std::chrono::seconds limit) {
  // Git exits with 128 when the branch has no upstream or HEAD is detached, and run_git_optional
  // turns that into an empty optional.
  return run_git_optional(cwd, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}, limit);
}

// What HEAD is compared with for the ahead count: the upstream, else the
// default remote's branch of the same name when it is known locally.
Result<std::optional<std::string>> push_target(const fs::path& cwd, const std::string& branch,
                                               std::chrono::seconds limit) {
  auto upstream = ORVO_TRY(upstream_of_head(cwd, limit));
  if (upstream) return upstream;
  auto remote = ORVO_TRY(default_git_remote(cwd, limit));
  if (!remote) return std::optional<std::string>{};
  const std::string target = *remote + "/" + branch;
  // The remote-tracking ref, such as refs/remotes/origin/main, has to exist locally, since the
  // ahead count is taken without contacting the remote. When it is missing there is nothing to
  // compare with.
  ProcessOutput known =
      ORVO_TRY(build_git_command(cwd, {"show-ref", "--verify", "--quiet", "refs/remotes/" + target}, limit));
  if (!known.success()) return std::optional<std::string>{};
  return std::optional<std::string>(target);
}

Result<bool> can_push(const fs::path& cwd, const std::string& branch, std::chrono::seconds limit) {
  auto target = ORVO_TRY(push_target(cwd, branch, limit));
  if (target) {
    // A failed or unreadable count is not passed on as an error; the decision then falls to the
    // upstream and remote checks below.
    auto ahead = run_git_optional(cwd, {"rev-list", "--count", *target + "..HEAD"}, limit);
    if (ahead && *ahead) {
      auto count = parse_ahead_count(**ahead);
      if (count && *count > 0) return true;
    }
  }
  auto upstream = ORVO_TRY(upstream_of_head(cwd, limit));
  // With an upstream and no commit known to be ahead there is nothing to push. A branch without an
  // upstream counts as pushable once a remote exists, because push_branch can then publish it with
  // --set-upstream.
  if (upstream) return false;
  auto remote = ORVO_TRY(default_git_remote(cwd, limit));
  return remote.has_value();
}

// The folder for the Amp settings file: $TMPDIR when absolute, else /tmp.
fs::path amp_settings_dir(const platform::EnvLookup& env) {
  if (auto tmp = env("TMPDIR"); tmp && !tmp->empty() && tmp->front() == '/') return fs::path(*tmp);
  return fs::path("/tmp");
}

// A fresh, private file: created exclusively so that nothing already
// there (another user's link included) is written through.
Result<fs::path> write_amp_settings(const platform::EnvLookup& env) {
  const fs::path path = amp_settings_dir(env) / ("orvo-amp-commit-" + Uuid::new_v4().to_string() + ".json");
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail_errno();
  // A partly written file is removed here, as the caller never learns its path. After success the
  // caller owns the file and has to delete it.
  if (auto written = platform::write_all(fd.get(), kAmpCommitSettings); !written) {
    ::unlink(path.c_str());
    return std::unexpected(std::move(written.error()));
  }
  return path;
}

// Flag and value become two separate arguments. An absent value adds neither, leaving the choice
// to the program's own default.
void push_optional(Args& args, std::string_view flag, const std::optional<std::string>& value) {
  if (!value) return;
  args.emplace_back(flag);
  args.push_back(*value);
}

// The context cut to at most 98,304 bytes without splitting a character.
std::string cut_context(std::string context) {
  // The context must be longer than the limit, because the byte at `end` is read. UTF-8
  // continuation bytes have the top bits 10, so the loop steps back to a lead byte: for a
  // three-byte character starting at 98,303, index 98,304 is a continuation byte, `end` becomes
  // 98,303 and the whole character is dropped.
  std::size_t end = kCommitContextBytes;
  while (end > 0 && (static_cast<unsigned char>(context[end]) & 0xC0) == 0x80) --end;
  context.resize(end);
  return context;
}

}  // namespace

Result<std::optional<std::string>> run_git_optional(const fs::path& cwd, const Args& args,
                                                    std::chrono::seconds limit) {
  ProcessOutput output = ORVO_TRY(build_git_command(cwd, args, limit));
  // Success with no output is a present but empty string, unlike the empty optional below. Callers
  // of "branch --show-current" test for both, since a detached HEAD gives the former.
  if (output.status == 0) return std::optional<std::string>(std::string(trim_white_space(utf8_lossy(output.stdout_bytes))));
  // Git uses 1 for a plain "no" and 128 for fatal errors such as an unknown revision; both are
  // read as "no answer". Other statuses are failures.
  if (output.status == 1 || output.status == 128) return std::optional<std::string>{};
  return fail("Git command failed: " + process_failure_message(output));
}

Result<std::optional<std::string>> default_git_remote(const fs::path& cwd, std::chrono::seconds limit) {
  const std::string listing = ORVO_TRY(run_git_checked_text(cwd, {"remote"}, limit));
  const auto lines = split_lines(listing);
  // "origin" wins wherever it stands in the listing; only without it is the first remote listed
  // taken.
  for (std::string_view line : lines) {
    if (line == "origin") return std::optional<std::string>("origin");
  }
  for (std::string_view line : lines) {
    if (!line.empty()) return std::optional<std::string>(std::string(line));
  }
  return std::optional<std::string>{};
}

Result<std::pair<std::uint64_t, std::uint64_t>> sum_numstat(const fs::path& cwd, const Args& args,
                                                            std::chrono::seconds limit) {
  const std::string numstat = ORVO_TRY(run_git_checked_text(cwd, args, limit));
  return numstat_totals(numstat);
}

std::optional<std::uint64_t> parse_ahead_count(std::string_view text) { return parse_count(text); }

PorcelainFlags porcelain_flags(std::string_view status) {
  PorcelainFlags flags;
  for (std::string_view line : split_lines(status)) {
    if (line.size() < 2) continue;
    const char x = line[0];
    const char y = line[1];
    if (x != ' ' && x != '?') flags.has_staged = true;
    if (x == '?' || y != ' ') flags.has_unstaged = true;
  }
  return flags;
}

std::optional<std::string> sanitize_commit_message(std::string_view text) {
  const std::string plain = strip_ansi_escapes(text);
  // The last usable line wins, so progress text printed ahead of the answer is ignored, as are
  // code fences and lines tagged as tool or thinking output.
  std::optional<std::string_view> last;
  for (std::string_view line : split_lines(plain)) {
    line = trim_white_space(line);
    if (line.empty() || line == "```" || line.starts_with("[tool]") || line.starts_with("[thinking]")) continue;
    last = line;
  }
  if (!last) return std::nullopt;
  // The wrappers come off from the outside in, so the order matters. A line `Commit message: "Fix
  // parser."` in backticks loses the backticks, then the prefix, then the quotes, and last the
  // period, leaving: Fix parser. Removing the period first would miss it behind the closing quote.
  std::string_view line = trim_white_space(strip_chars(*last, "`"));
  for (std::string_view prefix : {std::string_view("Commit message:"), std::string_view("Commit subject:")}) {
    if (line.starts_with(prefix)) {
      line = trim_white_space(line.substr(prefix.size()));
      break;
    }
  }
  line = strip_chars(line, "\"'`");
  while (line.ends_with('.')) line.remove_suffix(1);
  line = trim_white_space(line);
  // A line of nothing but quotes or periods is empty by now and counts as no message.
  if (line.empty()) return std::nullopt;
  return std::string(line.substr(0, utf8_prefix_bytes(line, kCommitSubjectChars)));
}

Result<protocol::CommitInspection> inspect_commit(const fs::path& cwd, std::chrono::seconds limit) {
  ORVO_TRY_VOID(run_git_checked(cwd, {"rev-parse", "--git-dir"}, limit));
  protocol::CommitInspection inspection;

  auto current = ORVO_TRY(run_git_optional(cwd, {"branch", "--show-current"}, limit));
  if (current && !current->empty()) {
    // The branch field is never left without a label: a detached HEAD shows its short hash, or the
    // word "HEAD" when even that cannot be read.
    inspection.branch = *current;
  } else {
    auto short_head = run_git_optional(cwd, {"rev-parse", "--short", "HEAD"}, limit);
    inspection.branch = short_head && *short_head ? **short_head : "HEAD";
  }

  // Listing untracked files explicitly overrides a user setting that hides them, which would
  // otherwise leave has_unstaged unset for new files.
  const std::string status =
      ORVO_TRY(run_git_checked_text(cwd, {"status", "--porcelain=v1", "--untracked-files=all"}, limit));
  const PorcelainFlags flags = porcelain_flags(status);
  inspection.has_staged = flags.has_staged;
  inspection.has_unstaged = flags.has_unstaged;

  // One diff against HEAD covers staged and unstaged edits together. Untracked files are not part
  // of it, so their lines are missing from these totals, unlike in working_tree_line_counts.
  auto totals = sum_numstat(cwd, {"diff", "--numstat", "HEAD", "--"}, limit);
  if (!totals) {
    // Before the first commit there is no HEAD to compare with.
    const auto staged = *zero_on_failure(sum_numstat(cwd, {"diff", "--cached", "--numstat", "--"}, limit));
    const auto unstaged = *zero_on_failure(sum_numstat(cwd, {"diff", "--numstat", "--"}, limit));
    // The two diffs cover successive steps, index and then working tree, so their counts are
    // added: 10 lines staged in a new file and 2 more written afterwards give 12 additions.
    totals = std::pair{saturating_sum(staged.first, unstaged.first), saturating_sum(staged.second, unstaged.second)};
  }
  inspection.additions = totals->first;
  inspection.deletions = totals->second;

  // Counted separately from the totals above, so the front end can tell what a commit without the
  // unstaged changes would hold.
  const auto staged = *zero_on_failure(sum_numstat(cwd, {"diff", "--cached", "--numstat", "--"}, limit));
  inspection.staged_additions = staged.first;
  inspection.staged_deletions = staged.second;

  inspection.can_push = ORVO_TRY(can_push(cwd, inspection.branch, limit));
  return inspection;
}

Result<void> commit_changes(const fs::path& cwd, std::string_view message, bool include_unstaged,
                            std::chrono::seconds limit) {
  ORVO_TRY_VOID(run_git_checked(cwd, {"rev-parse", "--git-dir"}, limit));
  // Checked before anything is staged, so a blank message leaves the index untouched. Whatever
  // text comes in, a single cleaned line reaches git.
  const auto subject = sanitize_commit_message(message);
  if (!subject) return fail("enter a commit message");
  // -A takes in new and deleted files as well as edits, and "." keeps the staging to `cwd` and
  // what lies below it.
  if (include_unstaged) ORVO_TRY_VOID(run_git_checked(cwd, {"add", "-A", "--", "."}, limit));
  // With --quiet the exit status is the answer: 0 for no staged difference, 1 for some, and
  // anything else for an error. Asking first gives a clear message instead of git's refusal of an
  // empty commit.
  ProcessOutput staged = ORVO_TRY(build_git_command(cwd, {"diff", "--cached", "--quiet", "--"}, limit));
  if (staged.status == 0) return fail("there are no staged changes to commit");
  if (staged.status != 1) return fail("could not inspect staged changes: " + process_failure_message(staged));
  ORVO_TRY_VOID(run_git_checked(cwd, {"commit", "-m", *subject}, limit));
  return {};
}

Result<void> push_branch(const fs::path& cwd, std::chrono::seconds limit) {
  ORVO_TRY_VOID(run_git_checked(cwd, {"rev-parse", "--git-dir"}, limit));
  auto upstream = ORVO_TRY(upstream_of_head(cwd, limit));
  // An existing upstream already settles the remote and the branch, so a plain push is left to
  // git's own configuration.
  if (upstream) {
    ORVO_TRY_VOID(run_git_checked(cwd, {"push"}, limit));
    return {};
  }
  auto branch = ORVO_TRY(run_git_optional(cwd, {"branch", "--show-current"}, limit));
  // A first push needs a branch name to publish under, and a detached HEAD has none.
  if (!branch || branch->empty()) return fail("cannot push a detached HEAD");
  auto remote = ORVO_TRY(default_git_remote(cwd, limit));
  if (!remote) return fail("no Git remote is configured for this branch");
  // A branch made by update-ref, or a remote, may start with "-".
  ORVO_TRY_VOID(run_git_checked(cwd, {"push", "--set-upstream", "--end-of-options", *remote, *branch}, limit));
  return {};
}

std::string_view commit_agent_display_name(ProviderKind provider) { return providers::provider_info(provider).display_name; }

std::vector<std::string> build_commit_message_args(ProviderKind provider, const std::optional<std::string>& model,
                                                   const std::optional<std::string>& reasoning_effort,
                                                   const std::string& prompt,
                                                   const std::optional<fs::path>& settings_file, bool no_approve) {
  // The model and effort choices are not used by every provider: claude and codex run with a fixed
  // model and effort, deep_seek and fx take neither, and cursor and kimi take only the model. The
  // prompt stays one argument; for grok and kimi it must directly follow the flag it belongs to.
  Args args;
  switch (provider) {
    case ProviderKind::amp:
      args = {"--execute", "--no-color", "--no-ide", "--no-notifications", "--settings-file",
              settings_file ? settings_file->string() : std::string()};
      push_optional(args, "--mode", model);
      push_optional(args, "--effort", reasoning_effort);
      args.push_back(prompt);
      break;
    case ProviderKind::claude:
      args = {"--print", "--output-format", "text", "--permission-mode", "plan", "--tools", "",
              "--disable-slash-commands", "--no-session-persistence", "--no-chrome", "--model", "claude-haiku-4-5",
              "--effort", "low", prompt};
      break;
    case ProviderKind::codex:
      args = {"exec", "--sandbox", "read-only", "--ephemeral", "--color", "never", "--skip-git-repo-check",
              "--model", "gpt-5.6-luna", "-c", "model_reasoning_effort=\"none\"", prompt};
      break;
    case ProviderKind::cursor:
      args = {"--print", "--output-format", "text", "--mode", "ask", "--sandbox", "enabled", "--trust"};
      push_optional(args, "--model", model);
      args.push_back(prompt);
      break;
    case ProviderKind::deep_seek:
      args = {"--profile", "headless", prompt};
      break;
    case ProviderKind::fx:
      args = {"ask", "--no-save", "--no-color", "--", prompt};
      break;
    case ProviderKind::open_code:
      args = {"run", "--pure", "--agent", "plan"};
      push_optional(args, "--model", model);
      push_optional(args, "--variant", reasoning_effort);
      args.push_back(prompt);
      break;
    case ProviderKind::grok:
      args = {"--single", prompt, "--output-format", "plain", "--permission-mode", "plan", "--tools", "",
              "--no-memory", "--no-subagents", "--disable-web-search", "--verbatim"};
      push_optional(args, "--model", model);
      push_optional(args, "--reasoning-effort", reasoning_effort);
      break;
    case ProviderKind::kimi:
      args = {"--prompt", prompt, "--output-format", "text"};
      push_optional(args, "--model", model);
      break;
    case ProviderKind::oh_my_pi:
      args = {"--print", "--no-session", "--no-tools", "--no-rules", "--no-extensions", "--no-skills"};
      push_optional(args, "--model", model);
      push_optional(args, "--thinking", reasoning_effort);
      args.push_back(prompt);
      break;
    case ProviderKind::pi:
      // --no-approve withholds trust from the project's own extensions.
      args = {"--print",      "--no-session",          "--no-tools",  "--no-context-files",
              "--no-extensions", "--no-skills", "--no-prompt-templates"};
      // Added only on the caller's word, which generate_commit_message bases on what the installed
      // program lists, since a program may refuse an option it does not know.
      if (no_approve) args.push_back("--no-approve");
      push_optional(args, "--model", model);
      push_optional(args, "--thinking", reasoning_effort);
      args.push_back(prompt);
      break;
  }
  return args;
}

std::string commit_message_prompt(std::string context) {
  std::string prompt =
      "Generate a concise Git commit subject for the changes below.\n"
      "Return exactly one line and nothing else: no quotes, Markdown, prefix, explanation, or trailing period.\n"
      "Use imperative mood and at most 72 characters. Do not call tools; all context is included here.";
  // A context of exactly the limit passes unchanged. A longer one is marked twice: the note at its
  // end shows where the text stops, and the extra sentence joins the instructions because it is
  // appended before the blank line. The marker comes on top of the limit.
  if (context.size() > kCommitContextBytes) {
    context = cut_context(std::move(context));
    context += "\n\n[diff truncated]";
    prompt += " The diff was truncated, so summarize only what is supported by the visible context.";
  }
  prompt += "\n\n";
  prompt += context;
  return prompt;
}

Result<std::string> generate_commit_message(const fs::path& cwd, bool include_unstaged,
                                            const protocol::AgentInvocation& invocation,
                                            const CommitMessageLimits& limits, const platform::EnvLookup& env) {
  ORVO_TRY_VOID(run_git_checked(cwd, {"rev-parse", "--git-dir"}, limits.git));
  const std::string staged_names =
      ORVO_TRY(run_git_checked_text(cwd, {"diff", "--cached", "--name-status", "--"}, limits.git));
  // External diff tools and colors are switched off, so the user's git configuration cannot change
  // the text the agent gets to read.
  const std::string staged_diff =
      ORVO_TRY(run_git_checked_text(cwd, {"diff", "--cached", "--no-ext-diff", "--no-color", "--"}, limits.git));
  // Without unstaged changes the agent sees staged names only, so it does not describe edits that
  // the commit will leave out.
  std::string status = staged_names;
  std::string unstaged_diff;
  if (include_unstaged) {
    // This replaces the staged names, as the short status covers both sides. Untracked files
    // appear here by name only, because the diffs do not show their contents.
    status = ORVO_TRY(run_git_checked_text(cwd, {"status", "--short", "--untracked-files=all"}, limits.git));
    unstaged_diff = ORVO_TRY(run_git_checked_text(cwd, {"diff", "--no-ext-diff", "--no-color", "--"}, limits.git));
  }
  // A lone untracked file has no diff but does have a status line, so it still counts as something
  // to describe.
  if (is_blank(status) && is_blank(staged_diff) && is_blank(unstaged_diff)) {
    return fail("there are no changes to describe");
  }

  // The staged diff goes ahead of the unstaged one, and truncation cuts from the end, so the
  // unstaged part is lost first.
  std::string context = "Git status:\n" + status + "\n\nStaged diff:\n" + staged_diff;
  if (include_unstaged) context += "\n\nUnstaged diff (will be included):\n" + unstaged_diff;
  const std::string prompt = commit_message_prompt(std::move(context));

  const bool amp = invocation.provider == ProviderKind::amp;
  std::optional<fs::path> settings;
  if (amp) {
    // From here until the unlink below there is no early return, which keeps the temporary file
    // from being left behind. A new return in between would have to delete it too.
    auto written = write_amp_settings(env);
    if (!written) return fail(std::move(written.error()).context("could not prepare Amp commit-message settings"));
    settings = std::move(*written);
  }

  platform::ProcessCommand command = providers::new_child_command(invocation.binary, env);
  const bool no_approve =
      invocation.provider == ProviderKind::pi && providers::program_lists_option(invocation.binary, "--no-approve");
  command.args = build_commit_message_args(invocation.provider, invocation.model, invocation.reasoning_effort, prompt,
                                           settings, no_approve);
  command.working_dir = cwd;
  command.set_env("NO_COLOR", "1");
  command.set_env("CI", "1");
  auto run = run_process_with_timeout(std::move(command), static_cast<std::uint64_t>(limits.agent.count()));
  // Deleted before the outcome is looked at, so success, a failed start and a failing exit status
  // all clean up alike. The agent reads the file while it runs, so it cannot go earlier.
  if (settings) ::unlink(settings->c_str());

  const std::string name(commit_agent_display_name(invocation.provider));
  if (!run) return fail(std::move(run.error()).context(name + " could not generate a commit message"));
  if (!run->success()) return fail(name + " could not generate a commit message: " + process_failure_message(*run));
  // Output that is not valid UTF-8 is converted rather than refused, and a run that succeeds but
  // prints no usable line is still an error.
  auto subject = sanitize_commit_message(utf8_lossy(run->stdout_bytes));
  if (!subject) return fail(name + " returned no commit message");
  return std::move(*subject);
}

}  // namespace orvo::workspace
