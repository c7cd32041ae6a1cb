#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/channel.hpp"
#include "base/thread.hpp"
#include "platform/group_guardian.hpp"
#include "platform/program_search.hpp"

extern char** environ;

namespace orvo::platform {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- command

void ProcessCommand::put(EnvOverride entry) {
  auto at = std::lower_bound(env_.begin(), env_.end(), entry.name,
                             [](const EnvOverride& item, const std::string& name) { return item.name < name; });
  if (at != env_.end() && at->name == entry.name) {
    *at = std::move(entry);
  } else {
    env_.insert(at, std::move(entry));
  }
}

void ProcessCommand::set_env(std::string name, std::string value) {
  put({.name = std::move(name), .value = std::move(value)});
}

void ProcessCommand::remove_env(std::string name) { put({.name = std::move(name), .value = std::nullopt}); }

const EnvOverride* ProcessCommand::find_env(std::string_view name) const {
  auto at = std::lower_bound(env_.begin(), env_.end(), name,
                             [](const EnvOverride& item, std::string_view key) { return item.name < key; });
  if (at != env_.end() && at->name == name) return &*at;
  return nullptr;
}

// ------------------------------------------------------------ exit status

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus result;
  if (WIFSIGNALED(status)) {
    result.signal_ = WTERMSIG(status);
    result.code_ = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  } else {
    result.code_ = static_cast<std::uint32_t>(WEXITSTATUS(status));
  }
  return result;
}

std::string exit_status_text(std::uint32_t code) {
  if ((code & 0x80000000u) != 0) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

// ------------------------------------------------------------ live groups

namespace {

// Leaders that are started and not yet reaped: their numbers cannot be
// reused, so signalling their groups is safe. A leader leaves the set in
// the same critical section that reaps it; the guardian, which ends these
// groups should the daemon die, is told in the same sections.
struct LiveGroups {
  // Guards both fields; only the guardian's own lock is taken inside it.
  std::mutex mutex;
  std::unordered_set<pid_t> pids;
  // Set by the exit path: a child that starts later is killed at once.
  bool exiting = false;
};

// Never destroyed: the exit path and the reaper may use it while static
// destructors would run.
LiveGroups& live_groups() {
  static auto* groups = new LiveGroups;
  return *groups;
}

enum class ReapOutcome { running, reaped, failed };

// Reaps `pid` if it has ended. Only ever asks for this one child: waiting
// for any child would steal the statuses of children that other parts of
// the daemon (or libraries) wait for.
ReapOutcome reap_if_ended(pid_t pid, int& status, int& error) {
  auto& groups = live_groups();
  std::lock_guard lock(groups.mutex);
  pid_t result;
  do {
    result = ::waitpid(pid, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == pid) {
    groups.pids.erase(pid);
    release_group(pid);
    return ReapOutcome::reaped;
  }
  if (result == 0) return ReapOutcome::running;
  error = errno;
  return ReapOutcome::failed;
}

// Blocks until `pid` has ended, leaving it unreaped.
void wait_for_end_unreaped(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

// One thread reaps the children whose owners were destroyed before them.
// They were sent SIGKILL, so each wait is short.
Sender<pid_t>* start_reaper() {
  auto [sender, receiver] = channel<pid_t>();
  auto shared_receiver = std::make_shared<Receiver<pid_t>>(std::move(receiver));
  auto started = spawn_thread("orvo-process-reaper", [shared_receiver] {
    while (auto pid = shared_receiver->recv()) {
      int status = 0;
      int error = 0;
      while (true) {
        wait_for_end_unreaped(*pid);
        auto outcome = reap_if_ended(*pid, status, error);
        if (outcome != ReapOutcome::running) break;
      }
    }
  });
  if (!started) return nullptr;
  return new Sender<pid_t>(std::move(sender));
}

void hand_to_reaper(pid_t pid) {
  static Sender<pid_t>* reaper = start_reaper();
  // Without a reaper thread the child stays a zombie until the daemon
  // exits; its group was killed already.
  if (reaper != nullptr) (void)reaper->send(pid);
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// ---------------------------------------------------------------- spawning

std::optional<std::string> child_path_value(const ProcessCommand& command) {
  if (const auto* entry = command.find_env("PATH")) return entry->value;
  const char* inherited = std::getenv("PATH");
  if (inherited == nullptr) return std::nullopt;
  return std::string(inherited);
}

Result<fs::path> program_to_start(const ProcessCommand& command) {
  const std::string& text = command.program.native();
  if (text.find('/') == std::string::npos) {
    // posix_spawnp would search the daemon's PATH; the child's is the one
    // that was prepared for this program.
    auto path_value = child_path_value(command);
    std::optional<fs::path> found;
    if (path_value) found = find_program_in_path(text, *path_value);
    if (!found) return fail(Error::from_errno(ENOENT));
    return *found;
  }
  std::error_code error;
  fs::path absolute = fs::absolute(command.program, error);
  if (error) return fail(Error::from_errno(error.value()));
  return absolute;
}

std::vector<std::string> child_environment(const ProcessCommand& command) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (command.find_env(text.substr(0, equals)) != nullptr) continue;
    entries.emplace_back(text);
  }
  for (const auto& override_entry : command.env()) {
    if (override_entry.value) entries.push_back(override_entry.name + "=" + *override_entry.value);
  }
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// The daemon's and the child's ends of one standard stream.
struct StreamEnds {
  UniqueFd daemon_end;
  UniqueFd child_end;
};

Result<StreamEnds> open_stream(Stdio mode, bool child_reads) {
  if (mode != Stdio::pipe) return StreamEnds{};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno();
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  if (child_reads) return StreamEnds{std::move(write_end), std::move(read_end)};
  return StreamEnds{std::move(read_end), std::move(write_end)};
}

}  // namespace

// ---------------------------------------------------------------- process

struct Process::State {
  // Guards `status` and every signal sent to the group, so that a group is
  // never signalled after its leader was reaped and its number freed.
  std::mutex mutex;
  pid_t pid = 0;
  UniqueFd pidfd;
  std::optional<ExitStatus> status;
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
};

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->status) return;
  ::kill(-state_->pid, SIGKILL);
  int status = 0;
  int error = 0;
  if (reap_if_ended(state_->pid, status, error) == ReapOutcome::running) hand_to_reaper(state_->pid);
}

pid_t Process::pid() const { return state_->pid; }

UniqueFd Process::take_stdin() { return std::move(state_->stdin_fd); }
UniqueFd Process::take_stdout() { return std::move(state_->stdout_fd); }
UniqueFd Process::take_stderr() { return std::move(state_->stderr_fd); }

Result<std::optional<ExitStatus>> Process::try_wait() {
  std::lock_guard lock(state_->mutex);
  if (state_->status) return state_->status;
  int status = 0;
  int error = 0;
  switch (reap_if_ended(state_->pid, status, error)) {
    case ReapOutcome::running:
      return std::nullopt;
    case ReapOutcome::reaped:
      state_->status = ExitStatus::from_wait_status(status);
      return state_->status;
    case ReapOutcome::failed:
      break;
  }
  return fail(Error::from_errno(error, "could not wait for child process"));
}

int Process::exit_fd() const { return state_->pidfd ? state_->pidfd.get() : -1; }

Result<ExitStatus> Process::wait() {
  while (true) {
    auto status = ORVO_TRY(try_wait());
    if (status) return *status;
    if (state_->pidfd) {
      pollfd entry{.fd = state_->pidfd.get(), .events = POLLIN, .revents = 0};
      ::poll(&entry, 1, -1);
    } else {
      wait_for_end_unreaped(state_->pid);
    }
  }
}

Result<std::optional<ExitStatus>> Process::wait_for(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  while (true) {
    auto status = ORVO_TRY(try_wait());
    if (status) return status;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    if (state_->pidfd) {
      pollfd entry{.fd = state_->pidfd.get(), .events = POLLIN, .revents = 0};
      ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), INT32_MAX)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

Result<void> Process::signal_group(int signal) {
  std::lock_guard lock(state_->mutex);
  if (state_->status) return {};
  if (::kill(-state_->pid, signal) != 0 && errno != ESRCH) {
    return fail(Error::from_errno(errno, "could not signal child process group"));
  }
  return {};
}

Result<void> Process::terminate_group() { return signal_group(SIGTERM); }
Result<void> Process::kill_group() { return signal_group(SIGKILL); }

Result<Process> spawn(const ProcessCommand& command) {
  fs::path program = ORVO_TRY(program_to_start(command));

  StreamEnds in = ORVO_TRY(open_stream(command.stdin_mode, true));
  StreamEnds out = ORVO_TRY(open_stream(command.stdout_mode, false));
  StreamEnds err = ORVO_TRY(open_stream(command.stderr_mode, false));

  // The set-up calls fail only for lack of memory or a bad descriptor;
  // a child started without one of them would run in the wrong place.
  int setup = 0;
  auto check = [&setup](int rc) {
    if (setup == 0) setup = rc;
  };

  FileActions actions;
  // The working folder first: a missing one fails the start before
  // anything else is done in the child.
  if (command.working_dir) check(posix_spawn_file_actions_addchdir_np(&actions.value, command.working_dir->c_str()));
  const std::pair<Stdio, const StreamEnds*> streams[] = {
      {command.stdin_mode, &in}, {command.stdout_mode, &out}, {command.stderr_mode, &err}};
  for (int fd = 0; fd < 3; ++fd) {
    auto [mode, ends] = streams[fd];
    if (mode == Stdio::null) {
      check(posix_spawn_file_actions_addopen(&actions.value, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0));
    } else if (mode == Stdio::pipe) {
      check(posix_spawn_file_actions_adddup2(&actions.value, ends->child_end.get(), fd));
    }
  }
  // Descriptors opened without O_CLOEXEC (by libraries, or by another
  // thread between its open and fcntl) must not reach the child either.
  check(posix_spawn_file_actions_addclosefrom_np(&actions.value, 3));

  SpawnAttributes attributes;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t mask;
  sigemptyset(&mask);
  check(posix_spawnattr_setsigdefault(&attributes.value, &defaults));
  check(posix_spawnattr_setsigmask(&attributes.value, &mask));
  // A session of its own: the child leads a new group that can be killed
  // as a whole, and has no controlling terminal.
  check(posix_spawnattr_setflags(&attributes.value,
                                 POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  if (setup != 0) return fail(Error::from_errno(setup));

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program.native());
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  auto argv = pointers(argv_texts);
  auto env_texts = child_environment(command);
  auto envp = pointers(env_texts);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions.value, &attributes.value, argv.data(), envp.data());
  if (rc != 0) return fail(Error::from_errno(rc));
  {
    auto& groups = live_groups();
    std::lock_guard lock(groups.mutex);
    groups.pids.insert(pid);
    guard_group(pid);
    // Started while the daemon was leaving: the exit path has already
    // gone through the set.
    if (groups.exiting) ::kill(-pid, SIGKILL);
  }

  auto state = std::make_unique<Process::State>();
  state->pid = pid;
  state->pidfd = UniqueFd(open_pidfd(pid));
  state->stdin_fd = std::move(in.daemon_end);
  state->stdout_fd = std::move(out.daemon_end);
  state->stderr_fd = std::move(err.daemon_end);
  return Process(std::move(state));
}

void kill_live_process_groups() {
  auto& groups = live_groups();
  std::lock_guard lock(groups.mutex);
  groups.exiting = true;
  for (pid_t pid : groups.pids) ::kill(-pid, SIGKILL);
}

}  // namespace orvo::platform
