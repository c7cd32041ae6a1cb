#pragma once

// The real Codex CLI as a test peer: where the setup script installed the
// pinned version, and a private CODEX_HOME that points it at the fake model
// server's Responses API.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/acceptance/support/claude_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::acceptance {

inline constexpr std::string_view kCodexVersion = "0.172.0";

using CodexPeer = InstalledPeer;

// ORVO_CODEX_BINARY when set, otherwise the setup script's install.
CodexPeer find_codex_peer();

// Folders of one Codex run: HOME, CODEX_HOME with its configuration,
// TMPDIR beside it (Codex warns on every start when CODEX_HOME lies below
// TMPDIR) and a working folder.
class CodexHome {
 public:
  CodexHome();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path codex_home() const { return root() / "codex-home"; }
  std::filesystem::path work() const { return root() / "work"; }
  std::filesystem::path model_log() const { return root() / "model-requests.jsonl"; }

  // Writes CODEX_HOME/config.toml for `server`.
  void configure(const FakeModelServer& server) const;
  // NAME=VALUE entries for the peer's environment.
  std::vector<std::string> peer_env() const;

 private:
  test_support::TempDir dir_{"orvo-codex-peer"};
};

// The bodies of the Responses requests of the tasks' own conversations,
// in order; the title requests (those asking for a JSON schema) apart.
std::vector<json::Value> responses_requests(const FakeModelServer& server);
std::vector<json::Value> title_requests(const FakeModelServer& server);

}  // namespace orvo::acceptance
