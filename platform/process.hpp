#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/unique_fd.hpp"

namespace orvo::platform {

// Where one standard stream of a child goes.
enum class Stdio { inherit, null, pipe };

// One change to the environment a child inherits: a value, or a removal
// when `value` is empty.
struct EnvOverride {
  std::string name;
  std::optional<std::string> value;

  friend bool operator==(const EnvOverride&, const EnvOverride&) = default;
};

// What to start: the program, its arguments (argv[0] is the program as
// given), the daemon's environment changed by the overrides, an optional
// working folder and the three streams.
class ProcessCommand {
 public:
  explicit ProcessCommand(std::filesystem::path program) : program(std::move(program)) {}

  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;

  // Overrides are kept sorted by name; names compare exactly, as Linux
  // environment names do, and setting a name again replaces its override.
  void set_env(std::string name, std::string value);
  void remove_env(std::string name);
  const EnvOverride* find_env(std::string_view name) const;
  const std::vector<EnvOverride>& env() const { return env_; }

 private:
  void put(EnvOverride entry);
  std::vector<EnvOverride> env_;
};

// How a child ended.
class ExitStatus {
 public:
  // From a status filled in by waitpid.
  static ExitStatus from_wait_status(int status);

  // The exit code, or 128 + N for a child ended by signal N, as shells
  // report it.
  std::uint32_t code() const { return code_; }
  bool success() const { return code_ == 0; }
  std::optional<int> signal() const { return signal_; }

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  std::uint32_t code_ = 0;
  std::optional<int> signal_;
};

// "exit code: " and the decimal code, or "0x" and lower-case hexadecimal
// when the highest bit of the code is set.
std::string exit_status_text(std::uint32_t code);
inline std::string exit_status_text(const ExitStatus& status) { return exit_status_text(status.code()); }

// A started child, leader of a process group of its own. The Process owns
// it: destroying one that was never reaped kills its group and leaves the
// reaping to a background reaper, so no child outlives its owner or stays
// a zombie. Every operation may be called from any thread.
class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t pid() const;
  // A descriptor that polls readable once the child has ended, without
  // reaping it; -1 where the kernel has no pidfd.
  int exit_fd() const;

  // The daemon's ends of the pipes asked for; empty for other streams and
  // once taken.
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Reaps the child if it has ended, without blocking.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child has ended and reaps it.
  Result<ExitStatus> wait();
  // Waits at most `limit`; nothing when the child still runs after it.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

  // SIGTERM to the whole group, for agents that clean up their own
  // children on it. Nothing happens once the child is reaped: its number
  // may name another process by then.
  Result<void> terminate_group();
  // SIGKILL to the whole group.
  Result<void> kill_group();

 private:
  struct State;
  friend Result<Process> spawn(const ProcessCommand& command);
  explicit Process(std::unique_ptr<State> state);
  Result<void> signal_group(int signal);
  std::unique_ptr<State> state_;
};

// Starts `command` with posix_spawn. A bare program name (no "/") is looked
// up in the child's PATH, not the daemon's; any other relative program is
// taken from the daemon's working folder. The child gets its own session
// (so no controlling terminal), the default SIGPIPE action, an empty signal
// mask and only the three standard streams as descriptors. Should the
// daemon die, even by SIGKILL, its guardian ends the child's whole group
// (platform/group_guardian.hpp). Failures are the
// OS error, e.g. a missing working folder gives
// "No such file or directory (os error 2)".
Result<Process> spawn(const ProcessCommand& command);

// Kills every group whose leader is not yet reaped. For the daemon's exit
// path, after the drivers had their own bounded teardown.
void kill_live_process_groups();

}  // namespace orvo::platform
