#pragma once
// Running git and other tool programs as children and turning what they
// print into results and failure texts.
//
// Two ways of running git: a direct run (program "git" in the daemon's own
// environment, output read whole) for the working-tree queries, and a
// guarded run (the login environment and child PATH, no prompts, no editor,
// a 120-second limit and capped output) for commits and pushes. Both go
// through one poll loop on the caller's thread that drains both pipes,
// feeds standard input when there is some, and waits on the child's exit
// descriptor, so no helper thread is needed.
//
// A direct run has a time limit too: a hook, a filter, a textconv or an
// askpass dialog can hang git, and a hung git would hold a request thread,
// a checkpoint lock or a session's worker for ever. Every time-out kills
// the child's whole process group.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace orvo::workspace {

// What a finished child wrote and how it ended. The exit code is the
// child's own; one ended by signal N reads as 128 + N.
struct ProcessOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::uint32_t status = 0;
  bool success() const { return status == 0; }
  friend bool operator==(const ProcessOutput&, const ProcessOutput&) = default;
};

inline constexpr std::chrono::seconds kGuardedGitTimeLimit{120};
inline constexpr std::chrono::seconds kDirectGitTimeLimit{600};
inline constexpr std::size_t kRunnerStdoutCap = 1 << 20;
inline constexpr std::size_t kRunnerStderrCap = 256 << 10;
inline constexpr std::size_t kFailureMessageChars = 4000;

// How the loop collects a child's output.
struct CollectOptions {
  std::chrono::seconds limit{kDirectGitTimeLimit};
  std::optional<std::size_t> stdout_cap;  // none: keep everything
  std::optional<std::size_t> stderr_cap;
  std::string input;  // written to a piped standard input, then closed
};

// Why a child run failed; the texts are the runner's own.
//   start: "could not start process" over the OS error
//   wait: "could not wait for process" over the OS error
//   timeout: "process timed out after N seconds"
// A run that ends however it ends is a ProcessOutput, never an error.
Result<ProcessOutput> run_process_with_timeout(platform::ProcessCommand command, std::uint64_t limit_seconds);

// Sets the streams a collected run needs: standard input a pipe when there
// is input to feed, else the null device; both outputs pipes.
void prepare_collected_streams(platform::ProcessCommand& command, bool has_input);

// Drains both output pipes of a started child (past the caps too, so it
// never blocks on a full pipe), feeds `options.input` and waits for its
// end, all within the limit. At the limit the child's group is killed and
// the run fails with the time-out text, unless the child had already
// exited and only a process it left behind kept the pipes open: then the
// child's own exit decides. Fails with "could not wait for process" when
// the child cannot be reaped.
Result<ProcessOutput> collect_process(platform::Process& process, const CollectOptions& options);

// "process exited with exit code: N", or the child's standard error cleaned
// of ANSI control sequences and trimmed, cut to 4000 characters with a line
// feed and "…output truncated" after a longer text.
std::string process_failure_message(const ProcessOutput& output);

// The text without its ANSI control sequences (ESC "[" up to a final byte
// from "@" to "~"; an unfinished one takes the rest of the text).
std::string strip_ansi_escapes(std::string_view text);

// git's trimmed standard error, or "git exited with exit code: N" when it
// said nothing.
std::string git_failure_message(const ProcessOutput& output);

// The git variables that pick a repository other than the working folder's
// (what `git rev-parse --local-env-vars` lists). Every git child runs
// without them unless its caller sets one: a daemon started from inside a
// git hook would otherwise work on the hook's repository.
const std::vector<std::string_view>& git_local_env_vars();

// A direct git command: "git" found in the daemon's PATH, the daemon's
// environment without the local variables, `args` in order, run in `cwd`.
platform::ProcessCommand direct_git_command(const std::filesystem::path& cwd, const std::vector<std::string>& args);

// Runs a direct git command whole. Failures: "failed to execute git" over
// the start error or over the runner's wait or time-out error. Any exit
// code is a result.
Result<ProcessOutput> run_direct_git(platform::ProcessCommand command, std::string input = {},
                                     std::chrono::seconds limit = kDirectGitTimeLimit);
Result<ProcessOutput> run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                              std::chrono::seconds limit = kDirectGitTimeLimit);

// Standard output of a direct run that exited 0, as text (invalid UTF-8
// becomes U+FFFD); any other exit fails with git_failure_message.
Result<std::string> run_git_text(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                 std::chrono::seconds limit = kDirectGitTimeLimit);
// The same, trimmed of Unicode white space at both ends.
Result<std::string> run_git_trimmed(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                    std::chrono::seconds limit = kDirectGitTimeLimit);
// As run_git_trimmed, but exit code 1 gives nothing.
Result<std::optional<std::string>> run_git_trimmed_optional(const std::filesystem::path& cwd,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::seconds limit = kDirectGitTimeLimit);

// A guarded run: new_child_command("git") with the arguments, `cwd`,
// GIT_TERMINAL_PROMPT=0 and GIT_EDITOR=true, through
// run_process_with_timeout with `limit` (120 seconds by default). Any exit
// code is a result.
Result<ProcessOutput> build_git_command(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                        std::chrono::seconds limit = kGuardedGitTimeLimit);
// A guarded run that must exit 0: else "Git command failed: " followed by
// process_failure_message.
Result<ProcessOutput> run_git_checked(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                      std::chrono::seconds limit = kGuardedGitTimeLimit);
// Its standard output as text without trailing white space.
Result<std::string> run_git_checked_text(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                         std::chrono::seconds limit = kGuardedGitTimeLimit);

// Unicode white space removed from the end only.
std::string_view trim_end_white_space(std::string_view text);

}  // namespace orvo::workspace
