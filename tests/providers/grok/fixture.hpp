/*
 * Lays out session folders on disk and hands out a variable lookup that leads the code under test
 * to them, so that tests need not change the process's own environment.
 */
#pragma once

// A Grok home under a temporary folder, sessions written into it, and an
// environment that points at it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/folders.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::providers::grok::testing {

namespace fs = std::filesystem;

struct GrokHomeFixture {
  test_support::TempDir root{"orvo-grok"};
  std::map<std::string, std::string> vars;

  GrokHomeFixture() {
    // Set as well, to a folder the fixture does not create, so that code falling back on HOME
    // still stays under the temporary folder.
    vars["HOME"] = (root.path() / "profile").string();
    vars["GROK_HOME"] = home().string();
  }
  fs::path home() const { return root.path() / "grok"; }

  platform::EnvLookup env() const {
    // Captures a copy of the map. The lookup may outlive the fixture, and a later change to vars
    // shows only in a lookup made after it.
    return [vars = vars](std::string_view name) -> std::optional<std::string> {
      auto found = vars.find(std::string(name));
      // A name that is not in the map counts as unset; the real environment is not asked.
      if (found == vars.end()) return std::nullopt;
      return found->second;
    };
  }

  // sessions/<group>/<id>/ with the given files (empty text: no file).
  fs::path session(const std::string& group, const std::string& id, const std::string& summary,
                   const std::string& chat = "", const std::string& updates = "") const {
    const fs::path folder = home() / "sessions" / group / id;
    fs::create_directories(folder);
    if (!summary.empty()) test_support::write_text(folder / "summary.json", summary);
    if (!chat.empty()) test_support::write_text(folder / "chat_history.jsonl", chat);
    if (!updates.empty()) test_support::write_text(folder / "updates.jsonl", updates);
    return folder;
  }
};

inline constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

}  // namespace orvo::providers::grok::testing
