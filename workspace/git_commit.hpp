#pragma once
// Committing and pushing a working copy, reporting what a commit would act
// on, and asking the task's own agent program for a commit subject. Every
// git run here is a guarded run (login environment, no prompts, no editor,
// a time limit); nothing is undone on failure: changes staged before a
// failed commit stay staged, and a commit stays when the push after it
// fails.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "workspace/git_runner.hpp"
#include "platform/folders.hpp"
#include "protocol/provider.hpp"
#include "protocol/workspace_operation.hpp"
#include "protocol/workspace_result.hpp"

namespace orvo::workspace {

// The agent program's limit for proposing a commit subject.
inline constexpr std::chrono::seconds kCommitMessageTimeLimit{180};
// The most context bytes the prompt carries before it is cut.
inline constexpr std::size_t kCommitContextBytes = 98'304;
// The longest commit subject kept, in Unicode scalar values.
inline constexpr std::size_t kCommitSubjectChars = 200;

// A guarded run whose exit code 1 or 128 means "no value": stdout trimmed
// at both ends on exit 0 (possibly empty), nothing on 1 or 128, "Git
// command failed: " and the failure text on any other code.
Result<std::optional<std::string>> run_git_optional(const std::filesystem::path& cwd,
                                                    const std::vector<std::string>& args,
                                                    std::chrono::seconds limit = kGuardedGitTimeLimit);

// "origin" when it is listed, else the first listed remote, else nothing.
Result<std::optional<std::string>> default_git_remote(const std::filesystem::path& cwd,
                                                      std::chrono::seconds limit = kGuardedGitTimeLimit);

// Added and deleted line totals of a `git diff --numstat ...` run; binary
// files count nothing.
Result<std::pair<std::uint64_t, std::uint64_t>> sum_numstat(const std::filesystem::path& cwd,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::seconds limit = kGuardedGitTimeLimit);

// A `rev-list --count` answer: digits after one optional "+", below 2^64.
std::optional<std::uint64_t> parse_ahead_count(std::string_view text);

// Whether `git status --porcelain=v1` output lists a staged change, and
// whether it lists an unstaged or untracked one.
struct PorcelainFlags {
  bool has_staged = false;
  bool has_unstaged = false;
};
PorcelainFlags porcelain_flags(std::string_view status);

// One clean subject line from a message or an agent's output: ANSI
// sequences, blank lines, fences and "[tool]"/"[thinking]" lines dropped,
// the last remaining line kept without backticks, quotes, a "Commit
// message:"/"Commit subject:" prefix or trailing periods, cut to 200
// characters. Nothing when no such line is left.
std::optional<std::string> sanitize_commit_message(std::string_view text);

// The state of the working copy a commit would act on.
Result<protocol::CommitInspection> inspect_commit(const std::filesystem::path& cwd,
                                                  std::chrono::seconds limit = kGuardedGitTimeLimit);

// Commits the staged changes (everything under `cwd` first when
// `include_unstaged`) with the sanitised message. Fails with "enter a
// commit message" before staging anything when no subject is left, and
// with "there are no staged changes to commit" when nothing is staged.
Result<void> commit_changes(const std::filesystem::path& cwd, std::string_view message, bool include_unstaged,
                            std::chrono::seconds limit = kGuardedGitTimeLimit);

// Pushes the current branch: plainly to its upstream, else with
// --set-upstream to the default remote. "cannot push a detached HEAD" and
// "no Git remote is configured for this branch" when neither is possible.
Result<void> push_branch(const std::filesystem::path& cwd, std::chrono::seconds limit = kGuardedGitTimeLimit);

// The provider's name in error texts.
std::string_view commit_agent_display_name(protocol::ProviderKind provider);

// The program's arguments for one non-interactive run that answers
// `prompt`; `settings_file` is used by Amp only. `no_approve` (Pi only):
// the installed Pi lists "--no-approve"; the published releases refuse it.
std::vector<std::string> build_commit_message_args(protocol::ProviderKind provider,
                                                   const std::optional<std::string>& model,
                                                   const std::optional<std::string>& reasoning_effort,
                                                   const std::string& prompt,
                                                   const std::optional<std::filesystem::path>& settings_file,
                                                   bool no_approve = true);

// The whole prompt for a context: the instructions, the truncation note
// when the context is longer than 98,304 bytes (then cut on a character
// boundary and marked), a blank line and the context.
std::string commit_message_prompt(std::string context);

// The settings Amp runs with while it proposes a subject: no tools, no
// notifications, no Claude Code skills.
inline constexpr std::string_view kAmpCommitSettings =
    R"({"amp.tools.enable":[],"amp.notifications.enabled":false,"amp.skills.disableClaudeCodeSkills":true})";

struct CommitMessageLimits {
  std::chrono::seconds git = kGuardedGitTimeLimit;
  std::chrono::seconds agent = kCommitMessageTimeLimit;
};

// Describes the staged (and with `include_unstaged` also the unstaged and
// untracked) changes to the invocation's agent program and gives back its
// answer as one subject line. Nothing is staged or committed. The Amp
// settings file lives in $TMPDIR (or /tmp) for the run only.
Result<std::string> generate_commit_message(const std::filesystem::path& cwd, bool include_unstaged,
                                            const protocol::AgentInvocation& invocation,
                                            const CommitMessageLimits& limits = {},
                                            const platform::EnvLookup& env = platform::process_env());

}  // namespace orvo::workspace
