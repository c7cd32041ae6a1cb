/*
 * Runs the daemon under test as a child process in a throwaway home and lets a test wait on what
 * it does. The constructor builds the environment from scratch, spawns the child with its output
 * on pipes, and gives each stream a capture whose thread appends to a text guarded by a mutex.
 * Waits for output sleep on that capture's condition variable, while exit is polled with waitpid.
 * Teardown keeps an order: kill and reap the child, then join the readers, which end when the
 * pipes close.
 */
#include "tests/e2e/support/daemon_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/file_text.hpp"

namespace orvo::e2e {

namespace fs = std::filesystem;

const char* daemon_binary() { return ORVO_DAEMON_BINARY; }

TempHome::TempHome() {
  std::string pattern = (fs::temp_directory_path() / "orvo-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  fs::create_directories(home());
  fs::create_directories(data());
  fs::create_directories(config());
}

TempHome::~TempHome() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

// reader_ is the last member declared, so the mutex, the condition variable and the text exist
// before the thread first touches them. Keep it last.
OutputCapture::OutputCapture(int fd) : fd_(fd), reader_([this] { read_loop(); }) {}

OutputCapture::~OutputCapture() {
  // join() returns only once read() reports the end or an error, so the child's write ends have to
  // be closed by now. Closing fd_ comes after it, because the thread may still be reading.
  reader_.join();
  ::close(fd_);
}

void OutputCapture::read_loop() {
  char buffer[4096];
  while (true) {
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (got <= 0) {
      closed_ = true;
      changed_.notify_all();
      return;
    }
    text_.append(buffer, static_cast<std::size_t>(got));
    changed_.notify_all();
  }
}

std::string OutputCapture::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

// `done` runs with mutex_ held, so it must use the text it is given; calling text() on this
// capture would deadlock. The last call decides: a stream that closed without the wanted text
// gives false.
bool OutputCapture::wait_until(const std::function<bool(const std::string&)>& done,
                               Clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return closed_ || done(text_); });
  return done(text_);
}

bool OutputCapture::wait_closed(Clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return closed_; });
}

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec keeps stray write ends out of spawned children, where they would hold the stream
  // open. The dup2 copies made for fd 1 and 2 survive the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return {fds[0], fds[1]};
}

}  // namespace

DaemonProcess::DaemonProcess(const TempHome& home, DaemonOptions options) {
  std::vector<std::string> env = {
      "HOME=" + home.home().string(),
      "XDG_DATA_HOME=" + home.data().string(),
      "XDG_CONFIG_HOME=" + home.config().string(),
      "PATH=/usr/bin:/bin",
  };
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  if (options.token) env.push_back("ORVO_DAEMON_TOKEN=" + *options.token);
  // An entry of the options replaces the one of the same name above (the
  // child would read the first).
  for (const auto& entry : options.env) {
    // The name keeps its '=', so PATH=/x removes the entry starting with PATH= but not one called
    // PATHS=.
    const auto name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& base) { return base.starts_with(name); });
  }
  env.insert(env.end(), options.env.begin(), options.env.end());

  std::vector<std::string> argv_text = {options.binary.empty() ? std::string(daemon_binary()) : options.binary};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  // argv and envp point into the strings of argv_text and env, so neither vector may change from
  // here until the spawn.
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  Pipe out = make_pipe();
  Pipe err = options.merge_stderr ? Pipe{} : make_pipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, options.merge_stderr ? out.write : err.write, 2);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out.write);
  // The parent must drop its own write ends, or the readers would never see the end after the
  // child exits. err.write is -1 when stderr shares stdout's pipe.
  if (err.write >= 0) ::close(err.write);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));

  stdout_ = std::make_unique<OutputCapture>(out.read);
  if (options.unread_stderr) {
    // Held open and never read: the daemon's writes fill the pipe.
    unread_stderr_ = err.read;
    err = Pipe{};
  }
  if (options.merge_stderr || options.unread_stderr) {
    // An empty stream, so that err() is always there.
    err = make_pipe();
    ::close(err.write);
  }
  stderr_ = std::make_unique<OutputCapture>(err.read);
}

DaemonProcess::~DaemonProcess() {
  kill();
  // The reader threads end once the child's ends of the pipes are closed.
  stdout_.reset();
  stderr_.reset();
  if (unread_stderr_ >= 0) ::close(unread_stderr_);
}

void DaemonProcess::kill() {
  // Once the exit code is known the child has been reaped and its pid may belong to another
  // process, so no signal goes out.
  if (exit_code_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_exit(Clock::now() + kWait);
}

std::string DaemonProcess::threads() const {
  namespace fs = std::filesystem;
  // A thread may end while it is read.
  auto first_line = [](const fs::path& file) {
    std::string text = test_support::read_text(file);
    return text.substr(0, text.find('\n'));
  };
  std::string out;
  std::error_code ec;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid_) / "task";
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::string stat = first_line(task.path() / "stat");
    // The state follows the name, which is in parentheses and may hold any byte.
    const auto close = stat.rfind(')');
    // For "7 (x) S" the last ')' is at 4, so the state is the one character at 6.
    const std::string state = close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
    out += task.path().filename().string() + " " + first_line(task.path() / "comm") + " " + state + " " +
           first_line(task.path() / "wchan") + "\n";
  }
  return out;
}

// Polls without blocking, and asks waitpid before looking at the clock, so a deadline already past
// still collects a child that has ended. The stored code answers later calls, since a child can be
// reaped only once.
std::optional<int> DaemonProcess::wait_exit(Clock::time_point deadline) {
  while (!exit_code_) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by SIGKILL, signal 9, gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_code_;
}

std::optional<ReadyLine> DaemonProcess::wait_ready(Clock::time_point deadline) {
  stdout_->wait_until([](const std::string& text) { return text.find('\n') != std::string::npos; },
                      deadline);
  auto text = stdout_->text();
  auto end = text.find('\n');
  if (end == std::string::npos) return std::nullopt;
  return parse_ready_line(std::string_view(text).substr(0, end));
}

bool DaemonProcess::wait_stderr_contains(std::string_view text, Clock::time_point deadline) const {
  return stderr_->wait_until(
      [text](const std::string& all) { return all.find(text) != std::string::npos; }, deadline);
}

namespace {

std::uint64_t status_bytes(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // "VmRSS:   1234 kB" becomes 1263616: stoull skips the leading blanks, stops at the unit, and
    // the kernel's kB are 1024 bytes. A missing file or key falls through to 0.
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

}  // namespace

std::uint64_t peak_resident_bytes(pid_t pid) { return status_bytes(pid, "VmHWM:"); }

std::uint64_t resident_bytes(pid_t pid) { return status_bytes(pid, "VmRSS:"); }

std::optional<ReadyLine> parse_ready_line(std::string_view line) {
  constexpr std::string_view head = R"({"address":")";
  constexpr std::string_view middle = R"(","protocolVersion":4,"pid":)";
  if (!line.starts_with(head) || !line.ends_with('}')) return std::nullopt;
  auto split = line.find(middle);
  if (split == std::string_view::npos) return std::nullopt;
  ReadyLine ready;
  ready.text = line;
  ready.address = line.substr(head.size(), split - head.size());
  auto pid = line.substr(split + middle.size(), line.size() - split - middle.size() - 1);
  // The last colon separates the port, so "[::1]:4711" splits into "[::1]" and 4711, and the host
  // loses its brackets below.
  auto colon = ready.address.rfind(':');
  if (colon == std::string::npos || pid.empty()) return std::nullopt;
  ready.host = ready.address.substr(0, colon);
  if (ready.host.starts_with('[') && ready.host.ends_with(']')) ready.host = ready.host.substr(1, ready.host.size() - 2);
  try {
    ready.port = static_cast<std::uint16_t>(std::stoul(ready.address.substr(colon + 1)));
    ready.pid = static_cast<std::uint32_t>(std::stoul(std::string(pid)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return ready;
}

Sleeper::Sleeper() {
  pid_ = ::fork();
  // The child must stay in this loop: leaving it would run the rest of the test a second time in
  // the copy.
  if (pid_ == 0) {
    while (true) ::pause();
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

void Sleeper::kill_unreaped() { ::kill(pid_, SIGKILL); }

Sleeper::~Sleeper() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace orvo::e2e
