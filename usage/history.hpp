#pragma once

// The token-usage history: the window of local days a request asks for, the
// records of the agents' logs in it, priced, de-duplicated and added up by
// provider, model, day, month and project.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/folders.hpp"
#include "protocol/command_records.hpp"
#include "protocol/usage.hpp"
#include "usage/logs.hpp"
#include "usage/model_rates.hpp"

namespace orvo::usage {

using protocol::CalendarDay;
using protocol::UsageHistoryRange;

struct UsageWindow {
  CalendarDay since_day{};
  CalendarDay until_day{};
  friend bool operator==(const UsageWindow&, const UsageWindow&) = default;
};

// The first and last local day of `range` when today is `today`. A window
// that would start before 1970-01-01 starts there: no log is older.
UsageWindow resolve_usage_window(const UsageHistoryRange& range, CalendarDay today);

// The calendar day of `unix_ms` in the local time zone (TZ), or nothing when
// the instant lies beyond what the C library converts.
std::optional<CalendarDay> local_day_of(std::int64_t unix_ms);

// Files last written before this instant cannot hold a record of the
// window: local midnight at the start of `since_day` (the earlier instant
// when it occurs twice; when it does not occur, `now_ms` less the window's
// length in days, at least one), less 36 hours for logs that were written
// to after their last counted line.
std::int64_t usage_file_cutoff(const UsageWindow& window, std::int64_t now_ms);

// What the history reads besides the cache and the prices: the environment
// (HOME and the agents' folders) and the clock. The daemon uses the
// defaults; tests fix both.
struct UsageHistorySystem {
  platform::EnvLookup env = platform::process_env();
  std::function<std::int64_t()> now_ms;  // empty: the system clock
};

// The whole history for `range`. `project_roots` group records by the
// longest root their cwd lies in. Never fails: unreadable roots become
// texts in "errors". Holds the cache's scan lock throughout, so a second
// call made meanwhile waits for this one to finish.
protocol::UsageHistory scan_usage_history(UsageLogCache& cache, const ModelRateTable& rates,
                                          const UsageHistoryRange& range,
                                          const std::vector<std::filesystem::path>& project_roots,
                                          const UsageHistorySystem& system = {});

}  // namespace orvo::usage
