/*
 * Runs the user's shells to learn the PATH and the few other variables that agents and git need,
 * once per run of the process. ensure_login_environment lets one caller through the gate while
 * others wait, and capture_shell_environment then tries the shells in order, first as login shells
 * and then plainly. Each try hands the shell a fresh file by name, waits for it to exit and reads
 * the file back. The first try that yields a usable PATH is stored and ends the search.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "providers/common/command_env.hpp"
#include "platform/path_list.hpp"

namespace orvo::providers {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCaptureFileTries = 16;
// Carries the capture file's path to the script, so the result does not have to share stdout with
// whatever a profile prints.
constexpr std::string_view kCaptureFileVariable = "ORVO_SHELL_ENV_CAPTURE_FILE";

// Only these reach agents and git: the rest of a login environment (SHLVL,
// PWD, whatever a profile exports) describes the shell, not the user's tools.
constexpr std::string_view kKeptVariables[] = {"PATH", "FNM_DIR", "FNM_MULTISHELL_PATH"};

// Each attempt at a file name draws a new number, so threads of this process never try the same
// name.
std::atomic<std::uint64_t> capture_file_counter{0};

// The once-per-run gate. Guards `state`; nothing else is locked inside it,
// and the capture itself runs outside it.
struct Gate {
  // Moves from idle to running to done; only the reset for tests goes back to idle.
  enum class State { idle, running, done };
  std::mutex mutex;
  std::condition_variable finished;
  State state = State::idle;
};

Gate& gate() {
  // Never deleted, so the mutex and condition variable remain valid for a thread still in the gate
  // while statics are destroyed at exit.
  static auto* instance = new Gate;
  return *instance;
}

// Deletes the capture file on every way out of a run.
class CaptureFile {
 public:
  explicit CaptureFile(fs::path path) : path_(std::move(path)) {}
  // A copy would delete the file when it went away, while the other object still names it.
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  ~CaptureFile() { ::unlink(path_.c_str()); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::optional<fs::path> create_capture_file(const platform::EnvLookup& env) {
  const auto dir = capture_file_dir(env);
  for (int attempt = 0; attempt < kCaptureFileTries; ++attempt) {
    const auto number = capture_file_counter.fetch_add(1);
    auto path = dir / (".orvo-shell-env-" + std::to_string(::getpid()) + "-" + std::to_string(number));
    // O_EXCL makes the call fail when the name exists, even as a link, so the file is newly made
    // here, and mode 0600 keeps it to this user. Only the name is needed afterwards, as the shell
    // opens the file itself.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Only a taken name is worth another number; another error, such as a missing directory, ends
    // the attempts.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The file as the shell left it; a link or anything but a regular file is
// refused, since another user's process could have swapped it.
std::optional<std::string> read_capture_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  platform::UniqueFd owned(fd);
  struct stat info {};
  // Checks the open descriptor rather than the path, so the file examined is the very one read
  // below.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// Kills the run's whole group (a profile may have started helpers) and reaps it.
void stop_run(platform::Process& process) {
  (void)process.kill_group();
  (void)process.wait();
}

}  // namespace

// The first variable with an absolute path wins; an unset, empty or relative one is passed over.
// With XDG_RUNTIME_DIR unset and TMPDIR "tmp" the answer is "/tmp".
fs::path capture_file_dir(const platform::EnvLookup& env) {
  for (auto name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    auto value = env(name);
    if (value && value->starts_with('/')) return *value;
  }
  return "/tmp";
}

std::uint64_t next_capture_file_number_for_testing() { return capture_file_counter.load(); }

// Reads NAME=VALUE pieces separated by NUL bytes, so a value may hold line feeds, and splitting at
// the first '=' lets it hold further ones. "PATH=/a:/b", NUL, "SHLVL=1", NUL gives the PATH pair
// alone; the empty piece after the last NUL has no '=' and is skipped.
EnvPairs parse_captured_environment(std::string_view bytes) {
  EnvPairs pairs;
  while (true) {
    const auto end = bytes.find('\0');
    const auto piece = bytes.substr(0, end);
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos && equals > 0) {
      const auto name = piece.substr(0, equals);
      const auto value = piece.substr(equals + 1);
      const bool kept = std::find(std::begin(kKeptVariables), std::end(kKeptVariables), name) != std::end(kKeptVariables);
      if (kept && !value.empty()) pairs.emplace_back(name, value);
    }
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return pairs;
}

// Drops repeated PATH entries, keeping the first of each because lookup order matters: "/a:/b:/a"
// becomes "/a:/b". PATH ends up first among the pairs; without a PATH that can be rebuilt there is
// no result, even if other variables were captured.
std::optional<EnvPairs> build_captured_path(EnvPairs pairs) {
  auto path = std::find_if(pairs.begin(), pairs.end(), [](const auto& pair) { return pair.first == "PATH"; });
  if (path == pairs.end()) return std::nullopt;
  std::vector<std::string> entries;
  for (auto& entry : platform::split_path_list(path->second))
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(std::move(entry));
  // Invalidates `path`, so its value has to be split before this.
  pairs.erase(path);
  if (entries.empty()) return std::nullopt;
  auto joined = platform::join_path_list(entries);
  if (!joined) return std::nullopt;
  pairs.insert(pairs.begin(), {"PATH", std::move(*joined)});
  return pairs;
}

std::optional<EnvPairs> run_shell_env_capture(const fs::path& shell, bool login, std::chrono::milliseconds limit,
                                              std::chrono::milliseconds poll, const platform::EnvLookup& env) {
  auto created = create_capture_file(env);
  if (!created) return std::nullopt;
  // From here on every return deletes the file, including a failed spawn.
  CaptureFile file(std::move(*created));

  platform::ProcessCommand command(shell);
  // Login and interactive, so that the shell reads the startup files in which users set their
  // PATH.
  if (login) command.args = {"-l", "-i"};
  command.args.emplace_back("-c");
  command.args.emplace_back(shell_env_capture_script);
  command.set_env(std::string(kCaptureFileVariable), file.path().native());
  // A startup file that reads input gets end of file at once instead of waiting for a terminal.
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = platform::Stdio::null;
  command.stderr_mode = platform::Stdio::null;
  auto process = platform::spawn(command);
  if (!process) return std::nullopt;

  const auto started = Clock::now();
  std::optional<platform::ExitStatus> status;
  while (true) {
    auto checked = process->try_wait();
    if (!checked) {
      stop_run(*process);
      return std::nullopt;
    }
    if (*checked) {
      status = **checked;
      break;
    }
    // Tested only after try_wait, so a shell that has already ended is accepted even past the
    // limit. The wait can overrun by about one poll: with a limit of 100 ms and a poll of 30 ms,
    // the kill comes at about 120 ms.
    if (Clock::now() - started >= limit) {
      stop_run(*process);
      return std::nullopt;
    }
    std::this_thread::sleep_for(poll);
  }
  if (!status->success()) return std::nullopt;
  auto bytes = read_capture_file(file.path());
  if (!bytes) return std::nullopt;
  auto pairs = parse_captured_environment(*bytes);
  if (pairs.empty()) return std::nullopt;
  return pairs;
}

// The first pass shares one budget among all shells: of 5 s, a first shell that fails after 2 s
// leaves 3 s for the next. In the second pass each shell gets the whole of its own budget.
bool capture_shell_environment(const std::vector<fs::path>& shells, const CaptureBudgets& budgets,
                               const platform::EnvLookup& env) {
  const auto started = Clock::now();
  for (const auto& shell : shells) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // Returns rather than breaks, so a budget found spent here skips the second pass too.
    if (elapsed >= budgets.first_pass) return false;
    if (auto pairs = run_shell_env_capture(shell, true, budgets.first_pass - elapsed, budgets.poll, env))
      if (auto list = build_captured_path(std::move(*pairs))) return store_captured_environment(std::move(*list));
  }
  for (const auto& shell : shells) {
    if (auto pairs = run_shell_env_capture(shell, false, budgets.second_pass, budgets.poll, env))
      if (auto list = build_captured_path(std::move(*pairs))) return store_captured_environment(std::move(*list));
  }
  return false;
}

// Returns once a capture has finished, whether or not it found anything; a failed one is not
// repeated, because the gate is done either way.
void ensure_login_environment(const std::vector<fs::path>& shells, const CaptureBudgets& budgets,
                              const platform::EnvLookup& env) {
  auto& g = gate();
  {
    std::unique_lock lock(g.mutex);
    // The capture runs without the lock, so later callers can get here and sleep until it is done.
    if (g.state == Gate::State::running) g.finished.wait(lock, [&] { return g.state == Gate::State::done; });
    if (g.state == Gate::State::done) return;
    g.state = Gate::State::running;
  }
  // The gate closes for good whatever happens, so a failure in the capture
  // cannot leave callers waiting.
  try {
    capture_shell_environment(shells, budgets, env);
  } catch (...) {
  }
  {
    std::lock_guard lock(g.mutex);
    g.state = Gate::State::done;
  }
  g.finished.notify_all();
}

void ensure_login_environment() {
  const auto env = platform::process_env();
  ensure_login_environment(login_shells(env), CaptureBudgets{}, env);
}

void reset_login_environment_for_testing() {
  {
    // Expects no capture under way: with the state set back to idle, the next caller would start a
    // second one beside it.
    std::lock_guard lock(gate().mutex);
    gate().state = Gate::State::idle;
  }
  replace_captured_environment_for_testing(std::nullopt);
}

}  // namespace orvo::providers
