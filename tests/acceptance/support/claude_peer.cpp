#include "tests/acceptance/support/claude_peer.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/support/file_text.hpp"

namespace orvo::acceptance {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path peers_folder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && *cache != '\0') return fs::path(cache) / "orvo-peers";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/nonexistent") / ".cache" / "orvo-peers";
}

std::string version_line(const fs::path& binary, const std::vector<std::pair<std::string, std::string>>& env) {
  platform::ProcessCommand command(binary);
  command.args = {"--version"};
  for (const auto& [name, value] : env) command.set_env(name, value);
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::null;
  auto process = platform::spawn(command);
  if (!process) return "";
  e2e::OutputCapture out(process->take_stdout().release());
  out.wait_closed(e2e::Clock::now() + 60s);
  (void)process->wait_for(10s);
  std::string text = out.text();
  return text.substr(0, text.find('\n'));
}

InstalledPeer find_peer(const PeerLookup& lookup) {
  InstalledPeer peer;
  if (const char* chosen = std::getenv(lookup.override_variable); chosen != nullptr && *chosen != '\0') {
    peer.binary = chosen;
  } else {
    peer.binary = peers_folder() / lookup.folder / "node_modules" / ".bin" / lookup.command;
  }
  if (!fs::exists(peer.binary)) {
    std::string note = test_support::read_text(peers_folder() / (lookup.folder + ".unavailable"));
    while (!note.empty() && note.back() == '\n') note.pop_back();
    peer.unavailable = note.empty() ? lookup.name + " is not installed at " + peer.binary.string() +
                                          "; scripts/setup.sh installs it"
                                    : note;
    return peer;
  }
  if (std::string line = version_line(peer.binary, lookup.version_env); line != lookup.version_line) {
    peer.unavailable =
        peer.binary.string() + " --version printed \"" + line + "\", not \"" + lookup.version_line + "\"";
  }
  return peer;
}

ClaudePeer find_claude_peer() {
  const std::string version(kClaudeVersion);
  return find_peer({.name = "Claude Code " + version,
                    .override_variable = "ORVO_CLAUDE_BINARY",
                    .folder = "claude-code-" + version,
                    .command = "claude",
                    .version_line = version + " (Claude Code)",
                    .version_env = {}});
}

FakeModelServer::FakeModelServer(const fs::path& log) : log_(log) {
  // Debian's interpreter, as the fakes' own first lines name it: an
  // interpreter manager's shim on PATH costs more than the server's start.
  platform::ProcessCommand command("/usr/bin/python3");
  command.args = {"-u", ORVO_FAKE_MODEL_SERVER, "--log", log.string()};
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::inherit;
  auto process = platform::spawn(command);
  if (!process) throw std::runtime_error("cannot start the fake model server: " + process.error().message());
  process_.emplace(std::move(*process));
  stdout_ = std::make_unique<e2e::OutputCapture>(process_->take_stdout().release());
  const bool ready = stdout_->wait_until([](const std::string& text) { return text.find('\n') != std::string::npos; },
                                         e2e::Clock::now() + 30s);
  std::string text = stdout_->text();
  if (!ready || text.find('\n') == std::string::npos) throw std::runtime_error("the fake model server printed no port");
  port_ = static_cast<std::uint16_t>(std::stoul(text.substr(0, text.find('\n'))));
}

FakeModelServer::~FakeModelServer() {
  if (process_) {
    (void)process_->kill_group();
    (void)process_->wait();
  }
}

std::vector<json::Value> FakeModelServer::requests() const {
  std::vector<json::Value> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    if (auto value = json::parse(line)) out.push_back(std::move(*value));
  }
  return out;
}

std::vector<json::Value> FakeModelServer::main_loop_requests() const {
  std::vector<json::Value> out;
  for (auto& request : requests()) {
    const auto* path = request.find("path");
    const auto* body = request.find("body");
    if (path == nullptr || !path->is_string() || !path->as_string().starts_with("/v1/messages") ||
        path->as_string().starts_with("/v1/messages/") || body == nullptr) {
      continue;
    }
    const auto* tools = body->find("tools");
    if (tools != nullptr && tools->is_array() && !tools->as_array().empty()) out.push_back(*body);
  }
  return out;
}

PeerHome::PeerHome() {
  for (const char* folder : {"home", "claude-config", "work", "tmp", "xdg-config", "xdg-data", "xdg-state",
                             "xdg-cache"}) {
    fs::create_directories(root() / folder);
  }
}

std::vector<std::string> PeerHome::peer_env(const FakeModelServer& server) const {
  return {
      "HOME=" + home().string(),
      "XDG_CONFIG_HOME=" + (root() / "xdg-config").string(),
      "XDG_DATA_HOME=" + (root() / "xdg-data").string(),
      "XDG_STATE_HOME=" + (root() / "xdg-state").string(),
      "XDG_CACHE_HOME=" + (root() / "xdg-cache").string(),
      "TMPDIR=" + (root() / "tmp").string(),
      "CLAUDE_CONFIG_DIR=" + config_dir().string(),
      "ANTHROPIC_BASE_URL=" + server.base_url(),
      "ANTHROPIC_API_KEY=sk-ant-fake-test-key",
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
      // Loopback only, whatever proxy the machine names.
      "NO_PROXY=127.0.0.1,localhost",
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
}

namespace {

std::vector<std::string> texts_of_role(const json::Value& body, std::string_view role) {
  std::vector<std::string> out;
  const auto* messages = body.find("messages");
  if (messages == nullptr || !messages->is_array()) return out;
  for (const auto& message : messages->as_array()) {
    const auto* r = message.find("role");
    if (r == nullptr || !r->is_string() || r->as_string() != role) continue;
    const auto* content = message.find("content");
    if (content == nullptr) continue;
    if (content->is_string()) {
      out.push_back(content->as_string());
      continue;
    }
    if (!content->is_array()) continue;
    for (const auto& block : content->as_array()) {
      const auto* type = block.find("type");
      const auto* text = block.find("text");
      if (type != nullptr && type->is_string() && type->as_string() == "text" && text != nullptr && text->is_string()) {
        out.push_back(text->as_string());
      }
    }
  }
  return out;
}

}  // namespace

const json::Value* member_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* found = &value;
  for (auto key : path) {
    if ((found = found->find(key)) == nullptr) return nullptr;
  }
  return found;
}

std::string text_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const auto* found = member_at(value, path);
  return found != nullptr && found->is_string() ? found->as_string() : "";
}

std::vector<std::string> assistant_texts(const json::Value& body) { return texts_of_role(body, "assistant"); }
std::vector<std::string> user_texts(const json::Value& body) { return texts_of_role(body, "user"); }

}  // namespace orvo::acceptance
