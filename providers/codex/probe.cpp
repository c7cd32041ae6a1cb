/*
 * Runs an executable's app-server help and looks for --stdio in what it prints, to choose the
 * arguments for the real start. A call finds its path's entry under the cache mutex, then holds
 * that entry's own mutex through run_probe, which spawns the child and lets collect drain both
 * pipes. A yes or no stays in the entry for the life of the process; a timeout leaves it empty.
 */
#include "providers/codex/probe.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/unicode.hpp"
#include "platform/process.hpp"

namespace orvo::providers::codex {

namespace {

using Clock = std::chrono::steady_clock;

struct ProbeEntry {
  std::mutex mutex;  // held while this path's probe runs
  std::optional<bool> takes_stdio;
};

struct ProbeCache {
  std::mutex mutex;  // held only to find or add an entry
  std::map<std::filesystem::path, std::shared_ptr<ProbeEntry>> entries;
};

// Allocated and never destroyed, so a thread still probing at process exit finds the cache intact.
ProbeCache& cache() {
  static auto* instance = new ProbeCache;
  return *instance;
}

std::atomic<int> probes_started{0};

// Both streams to their end, unless `deadline` passes first.
bool collect(int out_fd, int err_fd, std::string& out, std::string& err, Clock::time_point deadline) {
  // Both pipes are read together: draining one to its end first could leave the child blocked on
  // the other once that is full.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[8192];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // poll skips negative descriptors, so an ended stream cannot wake the loop again.
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
    }
  }
  return true;
}

// Whether the help names --stdio; nothing when the probe ran out of its
// time, which is not an answer to keep.
std::optional<bool> run_probe(const std::filesystem::path& executable, std::chrono::milliseconds bound) {
  probes_started.fetch_add(1);
  platform::ProcessCommand command(executable);
  command.args = {"app-server", "--help"};
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = command.stderr_mode = platform::Stdio::pipe;
  auto child = platform::spawn(command);
  // A failed spawn counts as a real no and is kept, unlike the timeout below.
  if (!child) return false;
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  std::string out_text, err_text;
  if (!out || !err) {
    (void)child->kill_group();
    (void)child->wait();
    return false;
  }
  const bool complete = collect(out.get(), err.get(), out_text, err_text, Clock::now() + bound);
  // Without the kill, the wait below could last as long as the hung child.
  if (!complete) (void)child->kill_group();
  out.reset();
  err.reset();
  (void)child->wait();
  if (!complete) return std::nullopt;
  // Either stream may carry the help text, so both are searched.
  return (utf8_lossy(out_text) + utf8_lossy(err_text)).find("--stdio") != std::string::npos;
}

}  // namespace

std::vector<std::string> codex_app_server_args(const std::filesystem::path& executable,
                                               std::chrono::milliseconds bound) {
  std::shared_ptr<ProbeEntry> entry;
  {
    std::lock_guard lock(cache().mutex);
    auto& slot = cache().entries[executable];
    if (!slot) slot = std::make_shared<ProbeEntry>();
    entry = slot;
  }
  std::lock_guard lock(entry->mutex);
  std::optional<bool> takes_stdio = entry->takes_stdio;
  if (!takes_stdio) {
    // A probe that ran out of time is asked again at the next start.
    takes_stdio = run_probe(executable, bound);
    entry->takes_stdio = takes_stdio;
  }
  // After a timeout this start goes without --stdio.
  if (takes_stdio.value_or(false)) return {"app-server", "--stdio"};
  return {"app-server"};
}

int codex_probe_count() { return probes_started.load(); }

}  // namespace orvo::providers::codex
