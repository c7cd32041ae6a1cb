/*
 * Runs an installed program with its output piped, collects what it prints under a deadline, and
 * searches that text for an option. An option query gets the help text first, from a process-wide
 * map when the program's file is unchanged and otherwise from a fresh run, then looks for the
 * option as a whole word. One mutex guards the map and is not held while a program runs.
 */
#include "providers/common/help_probe.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <tuple>

#include "base/unicode.hpp"
#include "providers/common/command_env.hpp"

namespace orvo::providers {

namespace {

using ProgramKey = std::tuple<std::string, std::uintmax_t, std::filesystem::file_time_type::rep>;

std::mutex cache_mutex;
// A key with an empty value records a run that gave no text, which differs from a key not yet
// present.
std::map<ProgramKey, std::optional<std::string>>& cache() {
  static std::map<ProgramKey, std::optional<std::string>> answers;
  return answers;
}

// Symbolic links are resolved first, so a link pointed at another release gives another key. A
// file that cannot be examined gives none, and its program is then not run for help.
std::optional<ProgramKey> key_of(const std::filesystem::path& program) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(program, ec);
  if (ec) return std::nullopt;
  const auto size = std::filesystem::file_size(canonical, ec);
  if (ec) return std::nullopt;
  const auto modified = std::filesystem::last_write_time(canonical, ec);
  if (ec) return std::nullopt;
  return ProgramKey{canonical.string(), size, modified.time_since_epoch().count()};
}

bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::optional<std::string> run_probe_command(const std::filesystem::path& program, std::vector<std::string> args,
                                             std::chrono::milliseconds limit, bool keep_stderr) {
  auto command = new_child_command(program);
  command.args = std::move(args);
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = keep_stderr ? platform::Stdio::pipe : platform::Stdio::null;
  auto spawned = platform::spawn(command);
  if (!spawned) return std::nullopt;
  auto& child = *spawned;
  platform::UniqueFd streams[2] = {child.take_stdout(), child.take_stderr()};
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  // Both streams are drained together, since a child blocked on one full pipe would never finish
  // the other. One deadline covers reading and the final wait.
  while (streams[0] || streams[1]) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    for (auto& stream : streams)
      if (stream) fds[count++] = {stream.get(), POLLIN, 0};
    // The cap keeps the cast within int for a long limit; a wait that ends with nothing ready goes
    // round and checks the deadline again. After EINTR, revents are still 0, so no stream is read.
    const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < count; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[8192];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      // End of file or a failed read closes the stream; left open, it would keep poll returning at
      // once.
      for (auto& stream : streams)
        if (stream.get() == fds[i].fd) stream.reset();
    }
  }
  if (timed_out) {
    (void)child.kill_group();
    (void)child.wait();
    return std::nullopt;
  }
  // The streams ended; a program that keeps running without them is not
  // waited for past the limit.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto ended = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!ended || !*ended) {
    (void)child.kill_group();
    (void)child.wait();
    return std::nullopt;
  }
  // The exit status is not looked at, so a program that prints its help and exits with an error
  // still counts.
  return text;
}

bool help_lists_option(std::string_view help, std::string_view option) {
  if (option.empty()) return false;
  // A rejected match does not end the search: for "--model" in "--model-name, --model", the match
  // at 0 is followed by "-", and the one at 14 ends the text and is accepted.
  for (auto at = help.find(option); at != std::string_view::npos; at = help.find(option, at + 1)) {
    const bool clear_before = at == 0 || !word_byte(help[at - 1]);
    const auto end = at + option.size();
    const bool clear_after = end == help.size() || !word_byte(help[end]);
    if (clear_before && clear_after) return true;
  }
  return false;
}

std::optional<std::string> program_help_text(const std::filesystem::path& program, std::chrono::milliseconds limit) {
  const auto key = key_of(program);
  if (!key) return std::nullopt;
  {
    std::lock_guard lock(cache_mutex);
    if (auto found = cache().find(*key); found != cache().end()) return found->second;
  }
  // Run outside the lock: a slow program must not hold up other programs.
  auto text = run_probe_command(program, {"--help"}, limit, true);
  std::lock_guard lock(cache_mutex);
  // When two threads ran the same program at once, the first stored answer stays and both return
  // it. A failed run is stored too, so it is not repeated while the key stays the same.
  return cache().try_emplace(*key, std::move(text)).first->second;
}

bool program_lists_option(const std::filesystem::path& program, std::string_view option) {
  const auto help = program_help_text(program);
  return help && help_lists_option(*help, option);
}

void forget_program_help_for_testing() {
  std::lock_guard lock(cache_mutex);
  cache().clear();
}

}  // namespace orvo::providers
