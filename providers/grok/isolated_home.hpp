#pragma once

// A private Grok home for a launch with Computer Use: links to everything
// of the user's Grok home but its configuration and credentials, and a
// config.toml of its own that adds the JavaScript REPL as an MCP server.
// The user's files are never written.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/folders.hpp"

namespace orvo::providers::grok {

// What a launch's Computer Use set-up gives Grok.
struct GrokComputerUsePaths {
  std::filesystem::path helper;       // ORVO_COMPUTER_USE_SERVER
  std::filesystem::path js_repl;      // the MCP server's command
  std::filesystem::path skill_file;   // its text becomes Grok's rules
  std::filesystem::path process_dir;  // holds "grok-home"
};

struct IsolatedGrokHome {
  GrokComputerUsePaths computer_use;
  std::filesystem::path home;
  std::string rules;
  std::optional<std::filesystem::path> auth_path;
};

// Builds process_dir/"grok-home" (mode 0700; an existing one fails). An
// empty `GROK_HOME` counts as unset, as for the user's sessions.
Result<IsolatedGrokHome> prepare_isolated_grok_home(GrokComputerUsePaths paths,
                                                    const platform::EnvLookup& env = platform::process_env());

// The user's config.toml text with the "orvo_js_repl" MCP server put in,
// keys sorted; comments and layout are not kept.
Result<std::string> add_js_repl_server(std::string_view user_config, const GrokComputerUsePaths& paths);

}  // namespace orvo::providers::grok
