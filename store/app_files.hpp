#pragma once

// The application's settings (app.json) and UI state (state.json), written
// whole from their records, and their compact encodings, which the task-state
// load and save fingerprint to tell whether a file needs writing at all.

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "protocol/settings.hpp"

namespace orvo::store {

// Each writes the record alone: a key the file held that the record does
// not carry is gone afterwards. Errors are the OS error unchanged; the file
// keeps its previous bytes.
Result<void> write_app_settings_file(const std::filesystem::path& app_settings_path,
                                     const protocol::AppSettings& settings);
Result<void> write_app_state_file(const std::filesystem::path& state_path, const protocol::AppState& state);

// The same members, order and omissions as the files, without white space.
// Never written to disk.
Result<std::string> app_settings_to_compact_json(const protocol::AppSettings& settings);
Result<std::string> app_state_to_compact_json(const protocol::AppState& state);

}  // namespace orvo::store
