#pragma once

// The token usage the agents log themselves: Claude Code's transcripts and
// Codex's session logs, found on disk, read line by line into one record per
// model call, and kept per file so that a repeated history request reads
// only the files that changed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json/value.hpp"
#include "platform/dir_walk.hpp"
#include "platform/folders.hpp"
#include "protocol/usage.hpp"

namespace orvo::usage {

using protocol::UsageProvider;

struct UsageLogFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;  // a time before 1970 counts as 0
};

// One counted model call.
struct UsageRecord {
  bool cost_reported = false;
  double reported_cost = 0;  // dollars, when cost_reported
  std::string model;         // never empty
  std::string session_id;
  std::string cwd;
  std::optional<std::string> dedup_key;  // Claude only: the same call in several lines or files
  std::int64_t timestamp_ms = 0;
  std::uint64_t uncached_input = 0;
  std::uint64_t cached_input = 0;
  std::uint64_t cache_creation = 0;
  std::uint64_t output = 0;
  std::uint64_t reasoning = 0;  // part of output, never more
  UsageProvider provider = UsageProvider::claude;
  friend bool operator==(const UsageRecord&, const UsageRecord&) = default;
};

struct CachedUsageLog {
  std::vector<UsageRecord> records;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  UsageProvider provider = UsageProvider::claude;
};

// The records of every log file read so far, by path (compared by
// components). Entries are replaced, never removed: a deleted log costs a
// little memory, and the cache lives as long as the daemon.
//
// A history scan holds `lock_for_scan()` from before it looks at the first
// root until its result is built, so history requests made at once scan one
// after the other: the later one finds in the cache what the earlier one
// read, rather than reading every changed log a second time beside it. No
// log can keep a scan, and so the lock, waiting: every log is opened
// without waiting and read only when it is a regular file. `find`, `store`
// and `size` are safe on their own as well, and an entry handed out stays
// whole while a newer one replaces it.
class UsageLogCache {
 public:
  [[nodiscard]] std::unique_lock<std::mutex> lock_for_scan() { return std::unique_lock(scan_mutex_); }

  std::shared_ptr<const CachedUsageLog> find(const std::filesystem::path& path) const;
  std::shared_ptr<const CachedUsageLog> store(const std::filesystem::path& path, CachedUsageLog log);
  std::size_t size() const;

 private:
  // Guards the cache across one whole scan: its look-ups and stores are
  // never interleaved with another scan's. Only mutex_ is taken inside it
  // (and the C library's own, for stderr and the time zone), never a lock
  // of the daemon core; and the core holds none of its own while it scans.
  std::mutex scan_mutex_;
  // Guards entries_. Nothing is taken inside it.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const CachedUsageLog>> entries_;
};

// "Claude Code" or "Codex", as the error texts name them.
std::string_view usage_provider_label(UsageProvider provider);

// The folder holding the provider's logs: $CLAUDE_CONFIG_DIR/projects and
// $CODEX_HOME/sessions when set and not empty (unchanged, not trimmed), else
// ~/.claude/projects and ~/.codex/sessions; nothing without a home.
std::optional<std::filesystem::path> usage_log_root(UsageProvider provider, const platform::EnvLookup& env);

// The bounds of the walk below a provider's root. Claude Code's logs lie
// three folders deep (project, session, sub-agents) and Codex's four (year,
// month, day); a real root lists some ten thousand entries.
inline constexpr platform::TreeWalkBounds kUsageWalkBounds{.max_depth = 16, .max_entries = 500'000};

struct CollectedLogFiles {
  std::uint64_t skipped = 0;  // left out as older than the cutoff
  bool cut_short = false;     // the walk reached a bound
};

// Appends the "*.jsonl" files below `folder`, depth first, descending only
// into real folders (never through a link), each folder once, within
// `bounds`. Size and last-write time come from the listing. Folders that
// cannot be listed are passed over.
CollectedLogFiles collect_usage_log_files(const std::filesystem::path& folder, std::int64_t cutoff_ms,
                                          std::vector<UsageLogFile>& files,
                                          const platform::TreeWalkBounds& bounds = kUsageWalkBounds);

// The instant of an RFC 3339 string value in whole milliseconds since
// 1970; nothing for anything else.
std::optional<std::int64_t> parse_timestamp_millis(const json::Value* value);

// Turns one log's lines into records. Holds the state a file carries from
// line to line (Claude's keys seen, Codex's model, cwd, session and fork
// state), so one parser reads one file.
class UsageLogParser {
 public:
  explicit UsageLogParser(UsageProvider provider);
  ~UsageLogParser();
  UsageLogParser(UsageLogParser&&) noexcept;
  UsageLogParser& operator=(UsageLogParser&&) noexcept;

  // One line, its line feed included or not. False when it is not UTF-8:
  // the whole file is then unreadable.
  bool line(std::string_view text);
  std::vector<UsageRecord> take_records();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The records of a whole log text, split at line feeds; nothing when a line
// is not UTF-8.
std::optional<std::vector<UsageRecord>> read_usage_log_text(std::string_view text, UsageProvider provider);

// The records of one file, read line by line without holding it whole: a
// line over the log line cap is passed over. Nothing when it cannot be
// opened (a FIFO or a device is refused at once) or read, or a line is not
// UTF-8.
std::optional<std::vector<UsageRecord>> read_usage_log(const std::filesystem::path& path, UsageProvider provider);

// The records of `file` from the cache when its size, last-write time and
// provider are unchanged, else read and stored. An unreadable file gives
// nothing and leaves the cache as it was, so it is tried again next time.
std::shared_ptr<const CachedUsageLog> cached_usage_records(UsageLogCache& cache, const UsageLogFile& file,
                                                           UsageProvider provider);

struct ProviderScan {
  std::uint64_t scanned_files = 0;
  std::uint64_t skipped_files = 0;
  std::optional<std::string> error;  // the root could not be listed
};

using UsageRecordSink = std::function<void(std::span<const UsageRecord>)>;

// One provider whole: its root, the walk, each file's records handed to
// `sink` in walk order.
ProviderScan scan_provider_logs(UsageLogCache& cache, UsageProvider provider, std::int64_t cutoff_ms,
                                const platform::EnvLookup& env, const UsageRecordSink& sink);

}  // namespace orvo::usage
