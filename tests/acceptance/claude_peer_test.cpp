// The real Claude Code against the fake model server, without the daemon:
// proves that the pair speaks stream-JSON the way the driver expects, so
// that a failure of the daemon's acceptance test points at the daemon.

#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/acceptance/support/claude_peer.hpp"
#include "tests/e2e/support/ws_client.hpp"
#include "tests/support/file_text.hpp"

extern char** environ;

namespace orvo::acceptance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Clock;

std::string user_line(std::string_view text) {
  json::Value line = json::Object{};
  line.insert("type", "user");
  json::Value message = json::Object{};
  message.insert("role", "user");
  json::Value block = json::Object{};
  block.insert("type", "text");
  block.insert("text", std::string(text));
  json::Value content = json::Array{};
  content.push_back(std::move(block));
  message.insert("content", std::move(content));
  line.insert("message", std::move(message));
  line.insert("parent_tool_use_id", nullptr);
  return json::to_string(line) + "\n";
}

const std::string* string_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const auto* found = member_at(value, path);
  return found != nullptr && found->is_string() ? &found->as_string() : nullptr;
}

bool has(const json::Value& value, std::initializer_list<std::string_view> path, std::string_view text) {
  const auto* found = string_at(value, path);
  return found != nullptr && *found == text;
}

// One Claude Code child in streaming-input mode, with only the test's own
// environment.
class DirectPeer {
 public:
  DirectPeer(const ClaudePeer& peer, const PeerHome& home, const FakeModelServer& server,
             std::string_view permission_mode) {
    platform::ProcessCommand command(peer.binary);
    command.args = {"-p",
                    "--input-format", "stream-json",
                    "--output-format", "stream-json",
                    "--verbose",
                    "--include-partial-messages",
                    "--thinking-display", "summarized",
                    "--replay-user-messages",
                    "--permission-prompt-tool", "stdio",
                    "--permission-mode", std::string(permission_mode),
                    "--session-id", e2e::new_uuid()};
    command.working_dir = home.work();
    command.stdin_mode = command.stdout_mode = command.stderr_mode = platform::Stdio::pipe;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      command.remove_env(std::string(text.substr(0, text.find('='))));
    }
    for (const auto& entry : home.peer_env(server)) {
      command.set_env(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1));
    }
    auto process = platform::spawn(command);
    if (!process) throw std::runtime_error("cannot start claude: " + process.error().message());
    process_.emplace(std::move(*process));
    stdin_ = process_->take_stdin();
    stdout_ = std::make_unique<e2e::OutputCapture>(process_->take_stdout().release());
    stderr_ = std::make_unique<e2e::OutputCapture>(process_->take_stderr().release());
  }

  void send(const std::string& line) {
    ASSERT_EQ(::write(stdin_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void close_input() { stdin_ = platform::UniqueFd(); }

  // Every complete stdout line so far, parsed; a line that is not JSON
  // fails the test.
  std::vector<json::Value> lines() const { return parse_lines(stdout_->text()); }
  static std::vector<json::Value> parse_lines(const std::string& text) {
    std::vector<json::Value> out;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      auto value = json::parse(std::string_view(text).substr(start, end - start));
      EXPECT_TRUE(value.has_value()) << text.substr(start, end - start);
      if (value) out.push_back(std::move(*value));
    }
    return out;
  }
  // The first line (after `skip` lines) for which `match` holds.
  std::optional<json::Value> wait_line(const std::function<bool(const json::Value&)>& match,
                                       std::chrono::seconds limit = 60s, std::size_t skip = 0) const {
    std::optional<json::Value> found;
    stdout_->wait_until(
        [&](const std::string& text) {
          // Called under the capture's lock: read only the text given.
          auto all = parse_lines(text);
          for (std::size_t i = skip; i < all.size(); ++i) {
            if (match(all[i])) {
              found = all[i];
              return true;
            }
          }
          return false;
        },
        Clock::now() + limit);
    return found;
  }
  std::optional<platform::ExitStatus> wait_exit(std::chrono::seconds limit) {
    auto status = process_->wait_for(limit);
    return status ? *status : std::nullopt;
  }
  std::string diagnostics() const { return "stdout:\n" + stdout_->text() + "\nstderr:\n" + stderr_->text(); }

 private:
  std::optional<platform::Process> process_;
  platform::UniqueFd stdin_;
  std::unique_ptr<e2e::OutputCapture> stdout_;
  std::unique_ptr<e2e::OutputCapture> stderr_;
};

bool is_result(const json::Value& line) { return has(line, {"type"}, "result"); }

// The text deltas of the partial-message events, joined.
std::string joined_deltas(const std::vector<json::Value>& lines) {
  std::string text;
  for (const auto& line : lines) {
    if (!has(line, {"type"}, "stream_event")) continue;
    if (has(line, {"event", "delta", "type"}, "text_delta")) text += text_at(line, {"event", "delta", "text"});
  }
  return text;
}

class ClaudePeerDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = find_claude_peer();
    if (!peer_.unavailable.empty()) GTEST_SKIP() << peer_.unavailable;
    server_ = std::make_unique<FakeModelServer>(home_.model_log());
  }

  ClaudePeer peer_;
  PeerHome home_;
  std::unique_ptr<FakeModelServer> server_;
};

TEST_F(ClaudePeerDirect, PromptsGetTheScriptedReplyOrTheModelsError) {
  struct Case {
    std::string prompt;
    std::string result;   // the result line's text
    bool is_error;
    std::string deltas;   // the streamed text, joined
  };
  const std::vector<Case> cases = {
      {"hello peer", "Echo: hello peer", false, "Echo: hello peer"},
      {"  spaced   words  ", "Echo: spaced   words", false, "Echo: spaced   words"},
      {"please ERR400 now", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    DirectPeer claude(peer_, home_, *server_, "default");
    claude.send(user_line(c.prompt));
    auto result = claude.wait_line(is_result);
    ASSERT_TRUE(result) << claude.diagnostics();
    const auto* is_error = result->find("is_error");
    ASSERT_TRUE(is_error != nullptr && is_error->is_bool()) << claude.diagnostics();
    EXPECT_EQ(is_error->as_bool(), c.is_error) << claude.diagnostics();
    if (!c.is_error) {
      EXPECT_TRUE(has(*result, {"result"}, c.result)) << claude.diagnostics();
    } else {
      const auto* text = string_at(*result, {"result"});
      ASSERT_NE(text, nullptr) << claude.diagnostics();
      EXPECT_NE(text->find("ERR400"), std::string::npos) << *text;
    }
    EXPECT_EQ(joined_deltas(claude.lines()), c.deltas);

    // The reply arrives once as a whole assistant line too.
    int assistant_lines = 0;
    for (const auto& line : claude.lines()) {
      if (has(line, {"type"}, "assistant") && !c.deltas.empty()) {
        const auto& content = line.find("message")->find("content")->as_array();
        ASSERT_EQ(content.size(), 1u);
        EXPECT_TRUE(has(content[0], {"text"}, c.deltas));
        ++assistant_lines;
      }
    }
    EXPECT_EQ(assistant_lines, c.deltas.empty() ? 0 : 1);

    claude.close_input();
    auto status = claude.wait_exit(30s);
    ASSERT_TRUE(status) << "Claude Code did not end at the end of its input";
  }
  // The model saw each prompt as the last user text, under the fake key.
  auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) EXPECT_TRUE(has(request, {"api_key"}, "sk-ant-fake-test-key"));
  auto turns = server_->main_loop_requests();
  std::vector<std::string> last_prompts;
  for (const auto& body : turns) last_prompts.push_back(user_texts(body).back());
  for (const auto& c : cases) {
    EXPECT_NE(std::find(last_prompts.begin(), last_prompts.end(), c.prompt), last_prompts.end()) << c.prompt;
  }
}

TEST_F(ClaudePeerDirect, ABashCallIsAskedAboutOverStdioAndRunsOnceAllowed) {
  const fs::path marker = home_.root() / "marker.txt";
  DirectPeer claude(peer_, home_, *server_, "default");
  claude.send(user_line("USE_TOOL " + marker.string()));

  auto ask = claude.wait_line([](const json::Value& line) {
    return has(line, {"type"}, "control_request") && has(line, {"request", "subtype"}, "can_use_tool");
  });
  ASSERT_TRUE(ask) << claude.diagnostics();
  EXPECT_TRUE(has(*ask, {"request", "tool_name"}, "Bash"));
  EXPECT_TRUE(has(*ask, {"request", "input", "description"}, "Write a file"));
  EXPECT_FALSE(fs::exists(marker)) << "the tool ran before it was allowed";
  const auto* request_id = string_at(*ask, {"request_id"});
  ASSERT_NE(request_id, nullptr);

  // The daemon's allow answer: a bare behaviour, no updated input.
  claude.send(R"({"type":"control_response","response":{"subtype":"success","request_id":")" + *request_id +
              R"(","response":{"behavior":"allow"}}})" + "\n");
  auto result = claude.wait_line(is_result);
  ASSERT_TRUE(result) << claude.diagnostics();
  EXPECT_TRUE(has(*result, {"result"}, "The tool finished: marker-written")) << claude.diagnostics();
  EXPECT_EQ(test_support::read_text(marker), "written by the tool\n");

  claude.close_input();
  EXPECT_TRUE(claude.wait_exit(30s));
}

TEST_F(ClaudePeerDirect, ADeniedBashCallDoesNotRun) {
  const fs::path marker = home_.root() / "marker.txt";
  DirectPeer claude(peer_, home_, *server_, "default");
  claude.send(user_line("USE_TOOL " + marker.string()));
  auto ask = claude.wait_line([](const json::Value& line) { return has(line, {"type"}, "control_request"); });
  ASSERT_TRUE(ask) << claude.diagnostics();
  claude.send(R"({"type":"control_response","response":{"subtype":"success","request_id":")" +
              *string_at(*ask, {"request_id"}) +
              R"(","response":{"behavior":"deny","message":"The user denied this tool call."}}})" + "\n");
  auto result = claude.wait_line(is_result);
  ASSERT_TRUE(result) << claude.diagnostics();
  EXPECT_FALSE(fs::exists(marker));
  // The model got the denial as the tool's result.
  auto turns = server_->main_loop_requests();
  ASSERT_GE(turns.size(), 2u);
  EXPECT_NE(json::to_string(turns.back()).find("The user denied this tool call."), std::string::npos);
  claude.close_input();
  EXPECT_TRUE(claude.wait_exit(30s));
}

}  // namespace
}  // namespace orvo::acceptance
