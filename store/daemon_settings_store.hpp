#pragma once

// The daemon's own settings file (settings.json in the configuration folder):
// loading at start-up, with the move from the older location and the
// recovery of a file that does not parse, and the whole-file rewrite of an
// update.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/settings.hpp"

namespace orvo::store {

// The settings the daemon runs with, and the file every update rewrites.
class DaemonSettingsStore {
 public:
  DaemonSettingsStore(std::filesystem::path settings_path, protocol::DaemonSettings settings)
      : settings_path_(std::move(settings_path)), current_(std::move(settings)) {}
  // Moves only before the store is shared: the lock itself is not moved.
  DaemonSettingsStore(DaemonSettingsStore&& other) noexcept
      : settings_path_(std::move(other.settings_path_)), current_(std::move(other.current_)) {}
  DaemonSettingsStore& operator=(DaemonSettingsStore&&) = delete;

  const std::filesystem::path& settings_path() const { return settings_path_; }

  // A copy of the current settings, taken under the lock; callers work on the
  // copy without holding anything.
  protocol::DaemonSettings copy() const;

 private:
  friend Result<void> update_daemon_settings(DaemonSettingsStore& store, protocol::DaemonSettings settings);

  std::filesystem::path settings_path_;
  // Guards current_. Held across the whole file write of an update, so the
  // file and the memory always hold the same settings; no other lock is
  // taken inside it.
  mutable std::mutex mutex_;
  protocol::DaemonSettings current_;
};

// Receives the one line that reports a settings file moved aside (without
// its line feed).
using SettingsNotice = std::function<void(std::string_view line)>;
// Writes the line and a line feed to standard error.
void write_notice_to_stderr(std::string_view line);

// Loads the settings at start-up. A missing file is taken from the older
// location (written to `settings_path` when that holds valid settings) or
// left at the defaults, writing nothing. A file that does not parse is moved
// aside, reported through `notice` and replaced by the defaults. Only an
// unreadable file, a failed move or a failed write is an error.
Result<DaemonSettingsStore> load_daemon_settings(const std::filesystem::path& settings_path,
                                                 const std::filesystem::path& legacy_path,
                                                 const SettingsNotice& notice = write_notice_to_stderr);

// Reads the text of a settings file: one object with only JSON white space
// around it. Errors end with their line and column.
Result<protocol::DaemonSettings> read_daemon_settings_json(std::string_view text);

// Moves an unparsable file to its name with the extension replaced by
// "json.corrupt-" and 32 lower-case hex digits of a fresh UUID; returns the
// new path.
Result<std::filesystem::path> set_aside_corrupt_settings(const std::filesystem::path& path);

// Writes the settings file whole through the atomic replace. Leaves the
// in-memory settings alone.
Result<void> write_daemon_settings_file(const std::filesystem::path& path, const protocol::DaemonSettings& settings);

// Drops the application's keys ("analytics_enabled", "favorite_models",
// "theme", "language"), which live in app.json, from the other keys.
void strip_ui_settings_keys(protocol::DaemonSettings& settings);

// Takes new settings over: written first, kept in memory only once the file
// holds them. On failure both keep the previous settings and the error is
// the OS error unchanged. Other keys not in `settings` are gone afterwards.
Result<void> update_daemon_settings(DaemonSettingsStore& store, protocol::DaemonSettings settings);

}  // namespace orvo::store
