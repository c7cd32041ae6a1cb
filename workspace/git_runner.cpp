/*
 * Runs child programs, mostly git, and turns what they print into text, an optional value or a
 * failure. A command is built, gets its streams from prepare_collected_streams before it is
 * spawned, and is then drained and reaped by collect_process. Two ladders stand on that loop:
 * direct_git_command, run_direct_git and run_git up to the trimmed forms, and build_git_command
 * over run_process_with_timeout up to run_git_checked_text. The lower rungs hand back any exit
 * code as a ProcessOutput; the upper ones decide which codes are failures.
 */
#include "workspace/git_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/unicode.hpp"
#include "providers/common/command_env.hpp"

namespace orvo::workspace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadChunk = 8192;
// Without a pidfd the loop looks for the child's end this often.
constexpr std::chrono::milliseconds kPollInterval{40};

// run_process_with_timeout recognises a time-out by the first words of this text, so the two must
// change together.
std::string timed_out_text(std::chrono::seconds limit) {
  return "process timed out after " + std::to_string(limit.count()) + " seconds";
}

// Whether the child has ended, without reaping it: its group must stay
// addressable until the pipes are drained.
bool has_exited(pid_t pid) {
  // With WNOHANG, waitid returns 0 even while the child still runs; si_pid is then zero, which
  // tells the two cases apart. WNOWAIT leaves the ended child as a zombie, so its process id
  // cannot be reused while the group may still have to be killed. ECHILD counts as ended, since
  // there is no child left to wait for.
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

// One output stream being drained. An empty `fd` means the stream is over, which is what the loop
// tests; `cap` bounds the bytes kept, not the bytes read.
struct Capture {
  platform::UniqueFd fd;
  std::string bytes;
  std::optional<std::size_t> cap;

  // One read; false once the stream has ended or failed (a read error only
  // ends the capture early).
  bool read_once() {
    std::array<char, kReadChunk> chunk;
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      fd.reset();
      return false;
    }
    std::size_t keep = static_cast<std::size_t>(n);
    // With a cap of 1,048,576 and 1,048,000 bytes held, a full chunk of 8192 adds 576 and the next
    // adds 0. The comparison keeps the unsigned subtraction from wrapping.
    if (cap) keep = std::min(keep, *cap > bytes.size() ? *cap - bytes.size() : 0);
    bytes.append(chunk.data(), keep);
    return true;
  }
};

}  // namespace

void prepare_collected_streams(platform::ProcessCommand& command, bool has_input) {
  command.stdin_mode = has_input ? platform::Stdio::pipe : platform::Stdio::null;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;
}

Result<ProcessOutput> collect_process(platform::Process& process, const CollectOptions& options) {
  const auto deadline = Clock::now() + options.limit;
  Capture out{process.take_stdout(), {}, options.stdout_cap};
  Capture err{process.take_stderr(), {}, options.stderr_cap};
  platform::UniqueFd in = process.take_stdin();
  std::string_view pending = options.input;
  // Feeding must not block: a child waiting for room in its output pipe would not read its input,
  // and both sides would stand still. With nothing to feed, the pipe is closed at once so that the
  // child reads end of file.
  if (in) {
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
    if (pending.empty()) in.reset();
  }
  const int exit_fd = process.exit_fd();
  bool exited = false;

  while (true) {
    if (!exited) exited = has_exited(process.pid());
    // Both conditions are needed: an ended child can leave unread bytes in the pipes, and a child
    // that closed its outputs may still be running.
    if (exited && !out.fd && !err.fd) break;
    // Rounded up, so that a last fraction of a millisecond polls for 1 ms instead of counting as a
    // time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      // The group goes either way: a child still running has timed out,
      // and whatever an exited one left behind holds our pipes.
      (void)process.kill_group();
      if (!exited) {
        (void)process.wait();
        return fail(timed_out_text(options.limit));
      }
      break;
    }

    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    // Closed streams are left out, so positions in `fds` shift between rounds and the events below
    // are matched by descriptor. The exit descriptor is dropped once the child has ended, because
    // it would stay readable and keep poll from sleeping.
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[count++] = pollfd{.fd = fd, .events = events, .revents = 0};
    };
    add(out.fd ? out.fd.get() : -1, POLLIN);
    add(err.fd ? err.fd.get() : -1, POLLIN);
    add(in ? in.get() : -1, POLLOUT);
    if (!exited) add(exit_fd, POLLIN);
    auto wait = left;
    if (exit_fd < 0 && !exited) wait = std::min(wait, kPollInterval);
    int ready = ::poll(fds.data(), count, static_cast<int>(std::min<long long>(wait.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) return fail(Error::from_errno(errno, "could not wait for process"));
    if (ready <= 0) continue;
    for (std::size_t i = 0; i < count; ++i) {
      const short revents = fds[i].revents;
      // POLLHUP and POLLERR are handled like data: the read or write then meets the end or the
      // error and closes the stream. An event on the exit descriptor matches no branch, as its
      // work is to wake the loop for has_exited.
      if (revents == 0) continue;
      const int fd = fds[i].fd;
      if (out.fd && fd == out.fd.get()) {
        out.read_once();
      } else if (err.fd && fd == err.fd.get()) {
        err.read_once();
      } else if (in && fd == in.get()) {
        ssize_t n = ::write(in.get(), pending.data(), pending.size());
        if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
        // A child that stops reading (EPIPE) just gets no more input.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.reset();
      }
    }
  }
  in.reset();
  auto status = process.wait();
  if (!status) return fail(std::move(status.error()).context("could not wait for process"));
  return ProcessOutput{std::move(out.bytes), std::move(err.bytes), status->code()};
}

Result<ProcessOutput> run_process_with_timeout(platform::ProcessCommand command, std::uint64_t limit_seconds) {
  prepare_collected_streams(command, false);
  auto process = platform::spawn(command);
  if (!process) return fail(std::move(process.error()).context("could not start process"));
  CollectOptions options;
  options.limit = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
      std::min<std::uint64_t>(limit_seconds, std::uint64_t{1} << 40)));
  options.stdout_cap = kRunnerStdoutCap;
  options.stderr_cap = kRunnerStderrCap;
  auto output = collect_process(*process, options);
  if (!output && output.error().message().starts_with("process timed out")) {
    return fail("process timed out after " + std::to_string(limit_seconds) + " seconds");
  }
  return output;
}

std::string strip_ansi_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\x1b') {
      out.push_back(text[i++]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      // Parameters such as "31;" lie below "@", so in ESC "[31mred" the scan stops at "m" and
      // copying goes on with "red". An ESC without "[" is kept.
      std::size_t j = i + 2;
      // Final bytes are ASCII, so a byte scan never splits a character.
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
      if (j >= text.size()) break;
      i = j + 1;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::string_view trim_end_white_space(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  // Text that is all white space returns here, before the arithmetic below relies on `trimmed`
  // lying inside `text`. For "  a b \n" the trimmed part starts at 2 and has 3 bytes, so the first
  // 5 are kept.
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

std::string process_failure_message(const ProcessOutput& output) {
  const std::string cleaned = strip_ansi_escapes(utf8_lossy(output.stderr_bytes));
  const std::string_view text = trim_white_space(cleaned);
  if (text.empty()) return "process exited with " + platform::exit_status_text(output.status);
  std::size_t count = 0;
  std::size_t pos = 0;
  // Counts characters, not bytes, so the cut falls between two of them. A text of exactly 4000
  // ends with `pos` at its size and is returned whole.
  while (pos < text.size() && count < kFailureMessageChars) {
    decode_utf8(text, pos);
    ++count;
  }
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "\n\u2026output truncated";
}

std::string git_failure_message(const ProcessOutput& output) {
  const std::string text = utf8_lossy(output.stderr_bytes);
  const std::string_view trimmed = trim_white_space(text);
  if (!trimmed.empty()) return std::string(trimmed);
  return "git exited with " + platform::exit_status_text(output.status);
}

const std::vector<std::string_view>& git_local_env_vars() {
  static const std::vector<std::string_view> names = {
      "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG",       "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
      "GIT_OBJECT_DIRECTORY",             "GIT_DIR",          "GIT_WORK_TREE",         "GIT_IMPLICIT_WORK_TREE",
      "GIT_GRAFT_FILE",                   "GIT_INDEX_FILE",   "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE",
      "GIT_PREFIX",                       "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE", "GIT_COMMON_DIR"};
  return names;
}

namespace {

void clear_local_env(platform::ProcessCommand& command) {
  for (std::string_view name : git_local_env_vars()) command.remove_env(std::string(name));
}

}  // namespace

platform::ProcessCommand direct_git_command(const fs::path& cwd, const std::vector<std::string>& args) {
  platform::ProcessCommand command("git");
  clear_local_env(command);
  command.args = args;
  if (!cwd.empty()) command.working_dir = cwd;
  return command;
}

Result<ProcessOutput> run_direct_git(platform::ProcessCommand command, std::string input,
                                     std::chrono::seconds limit) {
  prepare_collected_streams(command, !input.empty());
  auto process = platform::spawn(command);
  if (!process) return fail(std::move(process.error()).context("failed to execute git"));
  CollectOptions options;
  options.limit = limit;
  options.input = std::move(input);
  return context(collect_process(*process, options), "failed to execute git");
}

Result<ProcessOutput> run_git(const fs::path& cwd, const std::vector<std::string>& args, std::chrono::seconds limit) {
  return run_direct_git(direct_git_command(cwd, args), {}, limit);
}

Result<std::string> run_git_text(const fs::path& cwd, const std::vector<std::string>& args,
                                 std::chrono::seconds limit) {
  ProcessOutput output = ORVO_TRY(run_git(cwd, args, limit));
  if (!output.success()) return fail(git_failure_message(output));
  return utf8_lossy(output.stdout_bytes);
}

Result<std::string> run_git_trimmed(const fs::path& cwd, const std::vector<std::string>& args,
                                    std::chrono::seconds limit) {
  std::string text = ORVO_TRY(run_git_text(cwd, args, limit));
  return std::string(trim_white_space(text));
}

Result<std::optional<std::string>> run_git_trimmed_optional(const fs::path& cwd,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::seconds limit) {
  ProcessOutput output = ORVO_TRY(run_git(cwd, args, limit));
  // Tested before success(), which would make 1 a failure. Nothing stays distinct from an empty
  // string, which is an exit 0 without output.
  if (output.status == 1) return std::optional<std::string>();
  if (!output.success()) return fail(git_failure_message(output));
  return std::optional<std::string>(std::string(trim_white_space(utf8_lossy(output.stdout_bytes))));
}

Result<ProcessOutput> build_git_command(const fs::path& cwd, const std::vector<std::string>& args,
                                        std::chrono::seconds limit) {
  platform::ProcessCommand command = providers::new_child_command("git");
  // Follows new_child_command, so that repository variables in the environment it brings are
  // dropped as well.
  clear_local_env(command);
  command.args = args;
  command.working_dir = cwd;
  command.set_env("GIT_TERMINAL_PROMPT", "0");
  // git runs `true` as its editor, which exits 0 at once and leaves the prepared text unchanged
  // instead of waiting for a user.
  command.set_env("GIT_EDITOR", "true");
  return run_process_with_timeout(std::move(command), static_cast<std::uint64_t>(limit.count()));
}

Result<ProcessOutput> run_git_checked(const fs::path& cwd, const std::vector<std::string>& args,
                                      std::chrono::seconds limit) {
  ProcessOutput output = ORVO_TRY(build_git_command(cwd, args, limit));
  if (!output.success()) return fail("Git command failed: " + process_failure_message(output));
  return output;
}

Result<std::string> run_git_checked_text(const fs::path& cwd, const std::vector<std::string>& args,
                                         std::chrono::seconds limit) {
  ProcessOutput output = ORVO_TRY(run_git_checked(cwd, args, limit));
  const std::string text = utf8_lossy(output.stdout_bytes);
  // Leading white space stays because it can carry meaning: in `git status --porcelain` the line "
  // M a.txt" begins with a space for an unstaged change.
  return std::string(trim_end_white_space(text));
}

}  // namespace orvo::workspace
