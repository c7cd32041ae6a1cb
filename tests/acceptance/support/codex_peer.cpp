#include "tests/acceptance/support/codex_peer.hpp"

#include <cstdlib>
#include <fstream>

#include "tests/support/file_text.hpp"

namespace orvo::acceptance {

namespace fs = std::filesystem;

CodexPeer find_codex_peer() {
  const std::string version(kCodexVersion);
  // Even --version writes under CODEX_HOME: a throw-away one.
  test_support::TempDir scratch("orvo-codex-version");
  return find_peer({.name = "Codex CLI " + version,
                    .override_variable = "ORVO_CODEX_BINARY",
                    .folder = "codex-" + version,
                    .command = "codex",
                    .version_line = "codex-cli " + version,
                    .version_env = {{"HOME", scratch.path().string()}, {"CODEX_HOME", scratch.path().string()}}});
}

CodexHome::CodexHome() {
  for (const char* folder : {"home", "codex-home", "work", "tmp"}) fs::create_directories(root() / folder);
}

void CodexHome::configure(const FakeModelServer& server) const {
  std::ofstream(codex_home() / "config.toml") << "model = \"fake-model\"\n"
                                                 "model_provider = \"fake\"\n"
                                                 "\n"
                                                 "[model_providers.fake]\n"
                                                 "name = \"fake\"\n"
                                                 "base_url = \""
                                              << server.base_url()
                                              << "/v1\"\n"
                                                 "wire_api = \"responses\"\n"
                                                 "env_key = \"ORVO_FAKE_MODEL_KEY\"\n"
                                                 "request_max_retries = 0\n"
                                                 "stream_max_retries = 0\n"
                                                 "\n"
                                                 "[analytics]\n"
                                                 "enabled = false\n";
}

std::vector<std::string> CodexHome::peer_env() const {
  return {
      "HOME=" + (root() / "home").string(),
      "CODEX_HOME=" + codex_home().string(),
      "TMPDIR=" + (root() / "tmp").string(),
      "ORVO_FAKE_MODEL_KEY=sk-fake-test-key",
      "NO_PROXY=127.0.0.1,localhost",
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
}

namespace {

bool asks_for_a_schema(const json::Value& body) {
  const auto* format = member_at(body, {"text", "format", "type"});
  return format && format->is_string() && format->as_string() == "json_schema";
}

std::vector<json::Value> responses_bodies(const FakeModelServer& server, bool titles) {
  std::vector<json::Value> bodies;
  for (auto& request : server.requests()) {
    const auto* path = request.find("path");
    const auto* body = request.find("body");
    if (path && path->is_string() && path->as_string().starts_with("/v1/responses") && body &&
        asks_for_a_schema(*body) == titles)
      bodies.push_back(*body);
  }
  return bodies;
}

}  // namespace

std::vector<json::Value> responses_requests(const FakeModelServer& server) {
  return responses_bodies(server, false);
}

std::vector<json::Value> title_requests(const FakeModelServer& server) { return responses_bodies(server, true); }

}  // namespace orvo::acceptance
