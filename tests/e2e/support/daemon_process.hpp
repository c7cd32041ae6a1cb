#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvo::e2e {

using Clock = std::chrono::steady_clock;
// How long a test waits for what it expects to happen. The wait ends as
// soon as it does, so the limit only has to outlast a loaded machine.
inline constexpr auto kWait = std::chrono::seconds(60);

inline constexpr std::string_view kTestToken = "e2e-token-7c1d93f0a4b2";

// Path of the orvo-daemon binary under test.
const char* daemon_binary();

// A private home for one daemon: HOME, XDG_DATA_HOME and XDG_CONFIG_HOME
// inside one temporary folder, removed again at the end.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path config() const { return root_ / "config"; }

 private:
  std::filesystem::path root_;
};

struct DaemonOptions {
  // The program to start; empty for the orvo-daemon under test.
  std::string binary;
  std::vector<std::string> args;
  // More NAME=VALUE entries of the environment.
  std::vector<std::string> env;
  // ORVO_DAEMON_TOKEN; nothing leaves the variable unset.
  std::optional<std::string> token = std::string(kTestToken);
  // Both streams into one pipe, so that their relative order shows.
  bool merge_stderr = false;
  // Standard error goes into a pipe that nobody reads (err() stays empty).
  bool unread_stderr = false;
};

struct ReadyLine {
  std::string text;     // the line, without its line feed
  std::string address;  // as announced, e.g. "127.0.0.1:4711" or "[::1]:4711"
  std::string host;     // without brackets
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
};

// Everything a stream of the child has written so far; filled by a reader
// thread until the stream ends.
class OutputCapture {
 public:
  explicit OutputCapture(int fd);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  std::string text() const;
  // Waits until `done(text)` holds or the stream has ended (then it is asked
  // once more) or the deadline passes.
  bool wait_until(const std::function<bool(const std::string&)>& done, Clock::time_point deadline) const;
  // Waits for the end of the stream.
  bool wait_closed(Clock::time_point deadline) const;

 private:
  void read_loop();

  int fd_;
  mutable std::mutex mutex_;  // guards text_ and closed_
  mutable std::condition_variable changed_;
  std::string text_;
  bool closed_ = false;
  std::thread reader_;
};

// The real daemon as a child process, killed and reaped at the end.
class DaemonProcess {
 public:
  DaemonProcess(const TempHome& home, DaemonOptions options = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  const OutputCapture& out() const { return *stdout_; }
  // Empty when stderr is merged into stdout.
  const OutputCapture& err() const { return *stderr_; }

  // The first line of standard output, parsed as the ready line.
  std::optional<ReadyLine> wait_ready(Clock::time_point deadline = Clock::now() + kWait);
  bool wait_stderr_contains(std::string_view text, Clock::time_point deadline = Clock::now() + kWait) const;
  // The exit code, or 128 + the signal number; nothing before the deadline.
  std::optional<int> wait_exit(Clock::time_point deadline = Clock::now() + kWait);
  void kill();
  // One line per thread of the running daemon: its name, state and the
  // kernel function it waits in, for a test that failed on a missing
  // answer to say where the daemon stood.
  std::string threads() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::unique_ptr<OutputCapture> stdout_;
  std::unique_ptr<OutputCapture> stderr_;
  int unread_stderr_ = -1;
};

// Peak resident memory of a process (VmHWM), in bytes; 0 when it cannot be
// read.
std::uint64_t peak_resident_bytes(pid_t pid);
// Resident memory of a process now (VmRSS), in bytes; 0 when it cannot be
// read.
std::uint64_t resident_bytes(pid_t pid);

// Parses `{"address":"…","protocolVersion":4,"pid":N}`.
std::optional<ReadyLine> parse_ready_line(std::string_view line);

// A process of our own that runs until killed; reaped by wait_killed.
class Sleeper {
 public:
  Sleeper();
  ~Sleeper();
  pid_t pid() const { return pid_; }
  // Kills it without reaping, so that it lingers as a zombie like a parent
  // whose own parent has not collected it yet.
  void kill_unreaped();

 private:
  pid_t pid_ = -1;
};

}  // namespace orvo::e2e
