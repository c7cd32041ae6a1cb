/*
 * Runs one `amp` command to its end and returns both outputs with the exit code. run_amp_command
 * polls the two pipes together, since draining one first could leave the child blocked on the
 * other when it fills. One deadline, taken after the spawn, covers the reading and the final wait.
 * A non-zero exit code still counts as a result here, so callers check `code` themselves.
 */
#include "providers/amp/one_shot.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/unicode.hpp"
#include "platform/process.hpp"
#include "providers/common/command_env.hpp"

namespace orvo::providers::amp {

namespace {

using Clock = std::chrono::steady_clock;

std::string limit_text(std::chrono::milliseconds limit) {
  // 120000 gives `120 seconds`, 1500 gives `1500 milliseconds`.
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " seconds";
  return std::to_string(limit.count()) + " milliseconds";
}

// Reads once from a ready pipe; closes it at its end or on a failure.
void read_some(platform::UniqueFd& fd, std::string& into) {
  std::array<char, 8192> chunk;
  const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
  // Nothing was read or lost: the pipe stays open for the next poll.
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got <= 0) {
    fd.reset();
    return;
  }
  into.append(chunk.data(), static_cast<std::size_t>(got));
}

}  // namespace

Result<AmpRunOutput> run_amp_command(const std::filesystem::path& binary, const std::filesystem::path& cwd,
                                     std::vector<std::string> args, std::chrono::milliseconds limit) {
  auto command = new_child_command(binary);
  command.args = std::move(args);
  command.working_dir = cwd;
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = command.stderr_mode = platform::Stdio::pipe;
  auto process = ORVO_TRY(platform::spawn(command));

  const auto deadline = Clock::now() + limit;
  AmpRunOutput output;
  platform::UniqueFd out = process.take_stdout();
  platform::UniqueFd err = process.take_stderr();
  while (out || err) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      (void)process.kill_group();
      (void)process.wait();
      return fail("timed out after " + limit_text(limit));
    }
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    if (out) fds[count++] = pollfd{.fd = out.get(), .events = POLLIN, .revents = 0};
    if (err) fds[count++] = pollfd{.fd = err.get(), .events = POLLIN, .revents = 0};
    // The cap keeps the cast within int; a wait that ends at it just goes round the loop.
    const int ready = ::poll(fds.data(), count, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) {
      // Saved first, as killing and waiting may change errno.
      const int error = errno;
      (void)process.kill_group();
      (void)process.wait();
      return fail(Error::from_errno(error, "could not wait for `amp`"));
    }
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      // Hang-ups and errors lead to a read as well, because the read is what finds the end and
      // closes the pipe.
      if (fds[i].revents == 0) continue;
      // Matched by descriptor, not by slot: once stdout has closed, stderr sits in slot 0.
      if (out && fds[i].fd == out.get()) read_some(out, output.stdout_bytes);
      else if (err && fds[i].fd == err.get()) read_some(err, output.stderr_bytes);
    }
  }
  // Both pipes have ended; what remains is the child's own exit, which the
  // limit still bounds.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  // A deadline that passed during the last read becomes a zero wait, not a negative one.
  auto status = ORVO_TRY(process.wait_for(std::max(left, std::chrono::milliseconds::zero())));
  if (!status) {
    (void)process.kill_group();
    (void)process.wait();
    return fail("timed out after " + limit_text(limit));
  }
  output.code = status->code();
  return output;
}

std::string amp_stderr_text(const AmpRunOutput& output) {
  return std::string(trim_white_space(utf8_lossy(output.stderr_bytes)));
}

}  // namespace orvo::providers::amp
