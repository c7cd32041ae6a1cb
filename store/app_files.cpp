/*
 * Passes the settings and UI state records on to the shared encoders, write_record_file for the
 * files and json::to_string for the compact text, and returns their results, errors included, to
 * the caller as they are.
 */
#include "store/app_files.hpp"

#include "store/record_file.hpp"
#include "json/json.hpp"

namespace orvo::store {

namespace fs = std::filesystem;

Result<void> write_app_settings_file(const fs::path& app_settings_path, const protocol::AppSettings& settings) {
  return write_record_file(app_settings_path, settings);
}

Result<void> write_app_state_file(const fs::path& state_path, const protocol::AppState& state) {
  return write_record_file(state_path, state);
}

Result<std::string> app_settings_to_compact_json(const protocol::AppSettings& settings) {
  return json::to_string(settings);
}

Result<std::string> app_state_to_compact_json(const protocol::AppState& state) { return json::to_string(state); }

}  // namespace orvo::store
