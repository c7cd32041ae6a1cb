/*
 * Finds a session's wire log and takes from it the reason a turn failed. A caller notes the log's
 * size with find_kimi_wire_log as a prompt starts and hands it to poll_kimi_wire_log as `start`,
 * which keeps the records of earlier turns out. Each poll looks the path up afresh, opens the log,
 * reads the bytes past `start` and parses them line by line up to the first turn end. Nothing is
 * kept between passes, and a log that cannot be found or read gives the caller the same empty
 * answer as a turn without a failure message.
 */
#include "providers/kimi/wire_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/unicode.hpp"
#include "base/text_lines.hpp"
#include "json/text_reader.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
#include "providers/common/json_access.hpp"

namespace orvo::providers::kimi {

namespace fs = std::filesystem;

namespace {

// The id becomes a path component under the Kimi home.
bool usable_session_id(std::string_view id) {
  // The explicit length 3 keeps the NUL in the searched set; a view built from the bare literal
  // would end after the backslash.
  return !id.empty() && id != "." && id != ".." && !id.starts_with('-') &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The bytes from max(start, size - tail) to the size it has now, or nothing
// when the log has not grown past `start` or is no regular file.
std::optional<std::string> read_after(const fs::path& log, std::uint64_t start) {
  auto fd = platform::open_regular_file(log);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  return read_kimi_wire_log_tail(fd->get(), static_cast<std::uint64_t>(st.st_size), start);
}

}  // namespace

std::optional<std::string> read_kimi_wire_log_tail(int fd, std::uint64_t size, std::uint64_t start) {
  if (size <= start) return std::nullopt;
  // The size test keeps the unsigned subtraction from wrapping on a short log. With size 200000
  // and start 1000 the read begins at 200000 - 131072 = 68928, perhaps in the middle of a line;
  // with size 100000 it begins at 1000.
  std::uint64_t at = std::max(start, size > kKimiWireLogTail ? size - kKimiWireLogTail : 0);
  std::string bytes;
  char buffer[16384];
  while (at < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, size - at));
    const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // The file became shorter than `size`; what was read so far is still returned.
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return bytes;
}

std::optional<fs::path> kimi_code_home(const platform::EnvLookup& env) {
  if (auto home = env("KIMI_CODE_HOME"); home && !home->empty()) return fs::path(*home);
  auto profile = platform::profile_dir(env);
  if (!profile) return std::nullopt;
  return *profile / ".kimi-code";
}

std::optional<fs::path> kimi_wire_log_path(const fs::path& home, std::string_view session_id) {
  if (!usable_session_id(session_id)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator groups(home / "sessions", ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; groups != end; groups.increment(ec)) {
    if (ec) break;
    const fs::path log = groups->path() / session_id / "agents" / "main" / "wire.jsonl";
    // A separate error code, so that a group folder without this session does not look like a
    // failed listing.
    std::error_code probe;
    const auto status = fs::status(log, probe);
    if (!probe && fs::exists(status) && !fs::is_directory(status)) return log;
  }
  return std::nullopt;
}

std::uint64_t find_kimi_wire_log(std::string_view session_id, const platform::EnvLookup& env) {
  if (!usable_session_id(session_id)) return 0;
  const auto home = kimi_code_home(env);
  if (!home) return 0;
  const auto log = kimi_wire_log_path(*home, session_id);
  if (!log) return 0;
  std::error_code ec;
  const auto size = fs::file_size(*log, ec);
  return ec ? 0 : size;
}

KimiTurnEnd read_kimi_turn_end(std::string_view bytes) {
  // The bytes may begin or end inside a multi-byte character, so they are made valid UTF-8 before
  // the lines are split.
  const std::string text = utf8_lossy(bytes);
  TextLines lines(text);
  while (auto line = lines.next()) {
    // A line cut by the read position or still being written does not parse.
    auto record = json::parse(*line);
    if (!record) continue;
    const auto* type = string_at(&*record, "type");
    if (type == nullptr || *type != "turn.ended") continue;
    KimiTurnEnd turn_end{.found = true, .failure = std::nullopt};
    const auto* reason = string_at(&*record, "reason");
    const auto* error = member(&*record, "error");
    if (reason != nullptr && *reason == "failed" && error != nullptr && error->is_object()) {
      if (const auto* message = string_at(error, "message")) {
        const auto trimmed = trim_white_space(*message);
        if (!trimmed.empty()) turn_end.failure = std::string(trimmed);
      }
    }
    // The first turn end settles the answer, with `failure` left empty when its reason is not
    // "failed" or its message is blank.
    return turn_end;
  }
  return {};
}

std::optional<std::string> poll_kimi_wire_log(std::string_view session_id, std::uint64_t start,
                                              const platform::EnvLookup& env, KimiPollTimings timings) {
  const auto home = kimi_code_home(env);
  if (!home || !usable_session_id(session_id)) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timings.limit;
  while (true) {
    if (const auto log = kimi_wire_log_path(*home, session_id)) {
      if (const auto bytes = read_after(*log, start)) {
        auto turn_end = read_kimi_turn_end(*bytes);
        if (turn_end.failure) return std::move(turn_end.failure);
      }
    }
    // Checked after the look, so even a limit of zero gives one look; the defaults of 1000 and 25
    // ms give about 40 at most.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(timings.pause);
  }
}

}  // namespace orvo::providers::kimi
