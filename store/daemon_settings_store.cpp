#include "store/daemon_settings_store.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/uuid.hpp"
#include "platform/path_list.hpp"
#include "store/record_file.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"

namespace orvo::store {

namespace fs = std::filesystem;
using protocol::DaemonSettings;

namespace {

bool is_missing_settings_file(const Error& error) { return error.os_code() == ENOENT; }

// The settings a start begins with when settings.json is missing: the older
// file's when it parses (to be written to the new place), else the defaults.
Result<std::pair<DaemonSettings, bool>> settings_from_legacy(const fs::path& settings_path,
                                                             const fs::path& legacy_path) {
  if (platform::same_path(settings_path.native(), legacy_path.native())) return std::pair{DaemonSettings{}, false};
  auto text = platform::read_file(legacy_path);
  if (!text) {
    if (is_missing_settings_file(text.error())) return std::pair{DaemonSettings{}, false};
    return fail(std::move(text.error()));
  }
  // An older file that does not parse is left where it is, unreported: the
  // daemon has never owned it.
  auto settings = read_daemon_settings_json(*text);
  if (!settings) return std::pair{DaemonSettings{}, false};
  return std::pair{std::move(*settings), true};
}

}  // namespace

DaemonSettings DaemonSettingsStore::copy() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void write_notice_to_stderr(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Result<DaemonSettings> read_daemon_settings_json(std::string_view text) {
  return json::read<DaemonSettings>(text);
}

Result<fs::path> set_aside_corrupt_settings(const fs::path& path) {
  std::string digits = Uuid::new_v4().to_string();
  std::erase(digits, '-');
  fs::path moved = platform::with_last_extension(path, "json.corrupt-" + digits);
  if (std::rename(path.c_str(), moved.c_str()) != 0) return fail_errno();
  return moved;
}

Result<void> write_daemon_settings_file(const fs::path& path, const DaemonSettings& settings) {
  return write_record_file(path, settings);
}

void strip_ui_settings_keys(DaemonSettings& settings) {
  for (const char* key : {"analytics_enabled", "favorite_models", "theme", "language"}) {
    settings.other_keys.erase(key);
  }
}

Result<DaemonSettingsStore> load_daemon_settings(const fs::path& settings_path, const fs::path& legacy_path,
                                                 const SettingsNotice& notice) {
  DaemonSettings settings;
  bool to_write = false;
  if (auto text = platform::read_file(settings_path); !text) {
    if (!is_missing_settings_file(text.error())) return fail(std::move(text.error()));
    std::tie(settings, to_write) = ORVO_TRY(settings_from_legacy(settings_path, legacy_path));
  } else if (auto read = read_daemon_settings_json(*text)) {
    // Valid settings are not rewritten, even with the application's keys in
    // them: app.json may still be missing, and then those keys are where the
    // application's settings are read from.
    settings = std::move(*read);
  } else {
    fs::path moved = ORVO_TRY(set_aside_corrupt_settings(settings_path));
    notice("Orvo daemon moved invalid settings to " + moved.string() + ": " + read.error().message());
    to_write = true;
  }
  strip_ui_settings_keys(settings);
  if (to_write) ORVO_TRY_VOID(write_daemon_settings_file(settings_path, settings));
  return DaemonSettingsStore(settings_path, std::move(settings));
}

Result<void> update_daemon_settings(DaemonSettingsStore& store, DaemonSettings settings) {
  strip_ui_settings_keys(settings);
  std::lock_guard lock(store.mutex_);
  ORVO_TRY_VOID(write_daemon_settings_file(store.settings_path_, settings));
  store.current_ = std::move(settings);
  return {};
}

}  // namespace orvo::store
