#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"

namespace orvo::store {

// Writes one record as an indented JSON file through the atomic replace.
// The folder comes first, so it exists even when the record cannot be
// written as text (a path that is not UTF-8); then nothing else is touched.
template <class T>
Result<void> write_record_file(const std::filesystem::path& path, const T& record) {
  ORVO_TRY_VOID(platform::create_private_dirs(path.parent_path()));
  std::string text = ORVO_TRY(json::to_string_pretty(record));
  return platform::replace_json_file(path, text);
}

}  // namespace orvo::store
