#pragma once

// The real Claude Code as a test peer: where the setup script installed the
// pinned version, a private environment for it, and the fake model server it
// talks to instead of a real model.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "platform/process.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::acceptance {

inline constexpr std::string_view kClaudeVersion = "2.1.346";

// The installed peer, or why there is none (the test skips with that text).
struct InstalledPeer {
  std::filesystem::path binary;
  std::string unavailable;  // empty when `binary` runs and is the pinned version
};
using ClaudePeer = InstalledPeer;

// Where the setup script installs the peers:
// ${XDG_CACHE_HOME:-$HOME/.cache}/orvo-peers.
std::filesystem::path peers_folder();

// The first line `binary --version` prints, run with `env` added ("" on any
// failure).
std::string version_line(const std::filesystem::path& binary,
                         const std::vector<std::pair<std::string, std::string>>& env = {});

// How to find one installed peer.
struct PeerLookup {
  std::string name;  // with its version, for the skip reason
  const char* override_variable;
  std::string folder;  // under peers_folder()
  std::string command;  // in the folder's node_modules/.bin
  std::string version_line;  // what `--version` prints
  std::vector<std::pair<std::string, std::string>> version_env;
};

// The override variable's program when set, else the setup script's
// install; `unavailable` says why it cannot be used.
InstalledPeer find_peer(const PeerLookup& lookup);

// ORVO_CLAUDE_BINARY when set, otherwise the setup script's install under
// ${XDG_CACHE_HOME:-$HOME/.cache}/orvo-peers.
ClaudePeer find_claude_peer();

// The fake Anthropic Messages API on 127.0.0.1, stopped with the object.
class FakeModelServer {
 public:
  explicit FakeModelServer(const std::filesystem::path& log);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Without /v1: the peer adds it.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request so far, in arrival order, each as logged.
  std::vector<json::Value> requests() const;
  // The bodies of POST /v1/messages requests that offered tools: the turns
  // of the agent's main loop, leaving out side requests.
  std::vector<json::Value> main_loop_requests() const;

 private:
  std::filesystem::path log_;
  std::optional<platform::Process> process_;
  std::unique_ptr<e2e::OutputCapture> stdout_;
  std::uint16_t port_ = 0;
};

// Folders of one peer run: HOME, the XDG folders, TMPDIR, CLAUDE_CONFIG_DIR
// and a working folder, all inside one temporary folder.
class PeerHome {
 public:
  PeerHome();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path config_dir() const { return root() / "claude-config"; }
  std::filesystem::path work() const { return root() / "work"; }
  std::filesystem::path model_log() const { return root() / "model-requests.jsonl"; }

  // NAME=VALUE entries that point the peer at `server` and at these folders,
  // with a fake key and no traffic beyond the model.
  std::vector<std::string> peer_env(const FakeModelServer& server) const;

 private:
  test_support::TempDir dir_{"orvo-claude-peer"};
};

// The member at `path` of nested objects, or null.
const json::Value* member_at(const json::Value& value, std::initializer_list<std::string_view> path);
// The string at `path`, or "" when there is none.
std::string text_at(const json::Value& value, std::initializer_list<std::string_view> path);

// The text of every text block of an assistant message in a request body,
// in order: what the model was shown of earlier turns.
std::vector<std::string> assistant_texts(const json::Value& body);
// The text blocks of the user messages in a request body.
std::vector<std::string> user_texts(const json::Value& body);

}  // namespace orvo::acceptance
