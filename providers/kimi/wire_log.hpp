#pragma once

// Kimi Code's wire log of a session, read to learn why a turn that showed
// nothing failed. Nothing under the Kimi home is ever written.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folders.hpp"

namespace orvo::providers::kimi {

// `KIMI_CODE_HOME` when set and not empty, else the profile folder's ".kimi-code".
std::optional<std::filesystem::path> kimi_code_home(const platform::EnvLookup& env = platform::process_env());

// sessions/<group>/<id>/agents/main/wire.jsonl under the first group folder,
// in listing order, where it exists and is no folder. An id that could
// step out of its folder (empty, "." or "..", holding "/", "\" or NUL, or
// starting with "-") has no log.
std::optional<std::filesystem::path> kimi_wire_log_path(const std::filesystem::path& home,
                                                         std::string_view session_id);

// The log's size as a prompt starts: where that prompt's records begin.
// 0 when there is no home, no log or no size.
std::uint64_t find_kimi_wire_log(std::string_view session_id,
                                 const platform::EnvLookup& env = platform::process_env());

struct KimiPollTimings {
  std::chrono::milliseconds limit{1000};
  std::chrono::milliseconds pause{25};
};

// The failure message of the first "turn.ended" written after `start`,
// looked for again every pause until the limit: the trimmed
// error.message of a record whose reason is "failed"; nothing when that
// first turn end is any other, or none comes in time.
std::optional<std::string> poll_kimi_wire_log(std::string_view session_id, std::uint64_t start,
                                              const platform::EnvLookup& env = platform::process_env(),
                                              KimiPollTimings timings = {});

// One pass over the bytes read from the log: the same answer for those
// lines, and whether a turn end was among them.
struct KimiTurnEnd {
  bool found = false;
  std::optional<std::string> failure;
};
KimiTurnEnd read_kimi_turn_end(std::string_view bytes);

// How many bytes one pass reads at most, back from the end of the log.
inline constexpr std::uint64_t kKimiWireLogTail = 128 * 1024;

// One pass over an open log whose size was `size` when the pass began: the
// bytes from max(start, size - kKimiWireLogTail) up to `size`, never what
// Kimi appended since; nothing when the log has not grown past `start` or
// cannot be read.
std::optional<std::string> read_kimi_wire_log_tail(int fd, std::uint64_t size, std::uint64_t start);

}  // namespace orvo::providers::kimi
