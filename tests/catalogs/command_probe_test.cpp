/*
 * Runs the command probes against fake provider programs and checks what each is sent, what is
 * made of its answer, how long the wait lasts and that the process is gone afterwards. A
 * FakeLister puts a scripted program into the fixture's bin folder, the probe is given its path
 * and the project folder, and the fake's log of its runs is read once the probe has returned. An
 * absent list means that the probe failed, while an empty list is a valid answer, and the tests
 * keep the two apart. Deadlines are passed in, so rows that must time out stay short.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "catalogs/command_probe.hpp"
#include "platform/files.hpp"
#include "json/json.hpp"
#include "tests/support/fake_command_lister.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::catalogs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::ProviderKind;
using protocol::SlashCommand;
using test_support::FakeLister;
using Clock = std::chrono::steady_clock;

// An absent list and an empty one both come out as an empty vector, so a test that cares about the
// difference checks has_value first.
std::vector<std::string> names(const std::optional<std::vector<SlashCommand>>& commands) {
  std::vector<std::string> out;
  if (commands)
    for (const auto& c : *commands) out.push_back(c.name);
  return out;
}

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended but was
// not waited for still exists to kill, so ESRCH shows that the probe also reaped it.
bool process_gone(const json::Value& run) {
  return ::kill(static_cast<pid_t>(run.find("pid")->as_u64()), 0) != 0 && errno == ESRCH;
}

class CommandProbe : public ::testing::Test {
 protected:
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path project() const { return dir_.path() / "project"; }
  void SetUp() override {
    // As in the daemon: a request written to a program that has gone fails
    // with EPIPE instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);
    // The project folder is the working directory of the programs and has to exist: with a missing
    // one the probe gives no list.
    fs::create_directories(project());
  }
  test_support::TempDir dir_{"orvo-probe"};
};

// What each program is sent, byte for byte, and where it runs.
TEST_F(CommandProbe, ExchangesSendExactlyTheirRequests) {
  const std::string listed = R"({"commands":[{"name":"review","description":"Review","argumentHint":"[f]"}]})";
  // One row per provider. A null pointer in an env column means the variable must not reach the
  // program, which the log shows as JSON null. An empty stdin_text means nothing is sent, while Oh
  // My Pi's row expects a lone line feed.
  struct Case {
    ProviderKind provider;
    const char* program;
    std::vector<std::string> argv;
    const char* claude_env;
    const char* pi_env;
    std::string stdin_text;
  } cases[] = {
      {ProviderKind::claude, "claude",
       {"--output-format", "stream-json", "--verbose", "--input-format", "stream-json", "--no-session-persistence",
        "--mcp-config", R"({"mcpServers":{}})", "--strict-mcp-config", "--setting-sources=user,project,local"},
       "false", nullptr,
       R"({"type":"control_request","request_id":"orvo-command-catalog","request":{"subtype":"initialize"}})"
       "\n"},
      {ProviderKind::pi, "pi", {"--mode", "rpc", "--no-session", "--offline"}, nullptr, "1",
       R"({"id":"orvo-command-catalog","type":"get_commands"})"
       "\n"},
      {ProviderKind::oh_my_pi, "omp", {"--mode", "rpc", "--no-session"}, nullptr, nullptr, "\n"},
      {ProviderKind::amp, "amp", {"skill", "list", "--json"}, nullptr, nullptr, ""},
      {ProviderKind::open_code, "opencode", {"debug", "config"}, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // OpenCode's commands are an object keyed by command name, the others' a list of objects that
    // carry their name. Both shapes must lead to the same single "review".
    const std::string commands = c.provider == ProviderKind::open_code ? R"({"review":{"description":"Review"}})"
                                                                       : R"([{"name":"review","description":"Review"}])";
    FakeLister fake(bin(), c.program, R"({"commands":)" + commands + "}");
    auto listed_commands = list_cli_slash_commands(c.provider, fake.path(), project());
    EXPECT_EQ(names(listed_commands), std::vector<std::string>{"review"}) << c.program;
    // The at call throws if the program never ran, which fails the test here instead of reading
    // past an empty log.
    const auto run = fake.runs().at(0);
    std::vector<std::string> argv;
    for (const auto& arg : run.find("argv")->as_array()) argv.push_back(arg.as_string());
    EXPECT_EQ(argv, c.argv) << c.program;
    EXPECT_EQ(run.find("cwd")->as_string(), project().string()) << c.program;
    const auto* env = run.find("env");
    // Turns JSON null into the word "null", so set and unset variables can be compared as plain
    // text. The log must hold an entry for the variable either way, since the pointer is read
    // unchecked.
    const auto text_or_null = [](const json::Value* v) { return v->is_null() ? std::string("null") : v->as_string(); };
    EXPECT_EQ(text_or_null(env->find("ENABLE_CLAUDEAI_MCP_SERVERS")), c.claude_env ? c.claude_env : "null");
    EXPECT_EQ(text_or_null(env->find("PI_SKIP_VERSION_CHECK")), c.pi_env ? c.pi_env : "null");
    EXPECT_EQ(run.find("stdin")->as_string(), c.stdin_text) << c.program;
    // Checked right after the list came back: the probe may not leave its program running, whether
    // or not that program would have ended by itself.
    EXPECT_TRUE(process_gone(run)) << c.program;
  }
  (void)listed;
}

// Short deadlines for the rows that wait them out, a long one for the rows
// that must not wait at all.
TEST_F(CommandProbe, StdioExchangeOutcomes) {
  // Sat out, yet long enough for the fake to start and log on a loaded
  // machine.
  const ProbeDeadlines quick{.claude = 3s, .pi = 3s};
  // Twice the 30s allowed below, so a row that wrongly waits for its deadline fails the time
  // check.
  const ProbeDeadlines slow{.claude = 60s, .pi = 60s};
  // The rows separate three outcomes. A matching answer ends the wait with a list, even an empty
  // one when "commands" is not a list. A program that exits without an answer ends it early with
  // no list. Silence, a wrong id or Pi's failure answer are waited out to the deadline, also with
  // no list. A listing of 600 commands is cut to its first 500.
  struct Case {
    const char* program;
    ProviderKind provider;
    const char* script;
    // True for the rows where no usable answer comes and the program stays, so that the deadline
    // alone ends the wait.
    bool quick_deadline;
    std::optional<std::size_t> count;  // commands listed; nothing for no list
    const char* first = "";
  } cases[] = {
      {"claude", ProviderKind::claude, R"({"scenario":"noise","commands":[{"name":"a"}]})", false, 1, "a"},
      {"claude", ProviderKind::claude, R"({"scenario":"toplevel","commands":[{"name":"top"}]})", false, 1, "top"},
      {"claude", ProviderKind::claude, R"({"scenario":"answer","commands":{"not":"a list"}})", false, 0},
      {"claude", ProviderKind::claude, R"({"scenario":"wrong_id","commands":[{"name":"a"}]})", true, std::nullopt},
      {"claude", ProviderKind::claude, R"({"scenario":"silent"})", true, std::nullopt},
      {"claude", ProviderKind::claude, R"({"scenario":"exit"})", false, std::nullopt},
      {"pi", ProviderKind::pi, R"({"scenario":"exit"})", false, std::nullopt},
      {"omp", ProviderKind::oh_my_pi, R"({"scenario":"grandchild"})", false, std::nullopt},
      {"claude", ProviderKind::claude, R"({"scenario":"exit1"})", false, std::nullopt},
      {"claude", ProviderKind::claude, R"({"scenario":"grandchild"})", false, std::nullopt},
      {"claude", ProviderKind::claude, R"({"many":600})", false, 500, "cmd0"},
      {"pi", ProviderKind::pi, R"({"scenario":"noise","commands":[{"name":"p"}]})", false, 1, "p"},
      {"pi", ProviderKind::pi, R"({"scenario":"failure","commands":[{"name":"p"}]})", true, std::nullopt},
      {"pi", ProviderKind::pi, R"({"scenario":"wrong_id","commands":[{"name":"p"}]})", true, std::nullopt},
      {"pi", ProviderKind::pi, R"({"many":600})", false, 500, "cmd0"},
      {"omp", ProviderKind::oh_my_pi, R"({"scenario":"noise","commands":[{"name":"o"}]})", false, 1, "o"},
      {"omp", ProviderKind::oh_my_pi, R"({"scenario":"silent"})", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.program) + " " + c.script;
    FakeLister fake(bin(), c.program, c.script);
    const auto start = Clock::now();
    const auto listed = list_cli_slash_commands(c.provider, fake.path(), project(), c.quick_deadline ? quick : slow);
    const auto took = Clock::now() - start;
    // Both must agree on whether there is a list before *c.count may be read.
    ASSERT_EQ(listed.has_value(), c.count.has_value()) << label;
    if (listed) {
      EXPECT_EQ(listed->size(), *c.count) << label;
      if (!listed->empty()) {
        // Read only for a list that is not empty, so the rows that expect 0 commands need no first
        // name.
        EXPECT_EQ(listed->front().name, c.first) << label;
      }
    }
    if (c.quick_deadline) {
      // An earlier return would mean that a wrong or failed answer had ended the wait. The 3s
      // repeats the value in quick, and the two must change together.
      EXPECT_GE(took, 3s) << label;
    } else {
      // An ended program (or its answer) ends the wait, grandchild or not:
      // far sooner than the deadline, even on a loaded machine.
      EXPECT_LT(took, 30s) << label;
    }
    EXPECT_TRUE(process_gone(fake.runs().at(0))) << label;
  }
}

TEST_F(CommandProbe, ProvidersWithoutAListStartNothing) {
  for (auto provider : {ProviderKind::cursor, ProviderKind::deep_seek, ProviderKind::fx, ProviderKind::grok,
                        ProviderKind::kimi}) {
    // The program exists and could be run, so ran() being false shows that the provider was turned
    // down before any start, not that a start failed.
    FakeLister fake(bin(), "any");
    EXPECT_FALSE(list_cli_slash_commands(provider, fake.path(), project()));
    EXPECT_FALSE(fake.ran());
  }
  FakeLister claude(bin(), "claude", R"({"commands":[{"name":"a"}]})");
  // Here the program is fine but its working directory is missing; on the next line the program
  // itself is missing. Both give no list instead of an exception.
  EXPECT_FALSE(list_cli_slash_commands(ProviderKind::claude, claude.path(), project() / "missing"));
  EXPECT_FALSE(list_cli_slash_commands(ProviderKind::claude, bin() / "no-such-program", project()));
}

TEST_F(CommandProbe, OneShotJsonCommand) {
  // Programs that print one JSON document and exit have a deadline field of their own; the stdio
  // fields play no part here.
  const ProbeDeadlines quick{.one_shot = 3s};
  const ProbeDeadlines slow{.one_shot = 60s};
  // The whole output has to be a single JSON document from a program that succeeded. The
  // blank_tail row is accepted, but the trailing row gives no list, and exit1 loses its command
  // although one was scripted. An object in place of the array is an empty list, and 600 commands
  // are cut to 500.
  struct Case {
    const char* script;
    bool quick_deadline;
    std::optional<std::size_t> count;
  } cases[] = {
      {R"({"commands":[{"name":"a"},{"name":"b"}]})", false, 2},
      {R"({"scenario":"blank_tail","commands":[{"name":"a"}]})", false, 1},
      {R"({"scenario":"trailing","commands":[{"name":"a"}]})", false, std::nullopt},
      {R"({"scenario":"exit1","commands":[{"name":"a"}]})", false, std::nullopt},
      {R"({"scenario":"silent"})", true, std::nullopt},
      {R"({"scenario":"grandchild","commands":[{"name":"a"}]})", false, 1},
      {R"({"commands":{"not":"an array"}})", false, 0},
      {R"({"many":600})", false, 500},
  };
  for (const auto& c : cases) {
    FakeLister fake(bin(), "amp", c.script);
    const auto start = Clock::now();
    const auto listed = list_cli_slash_commands(ProviderKind::amp, fake.path(), project(),
                                                c.quick_deadline ? quick : slow);
    const auto took = Clock::now() - start;
    ASSERT_EQ(listed.has_value(), c.count.has_value()) << c.script;
    if (listed) {
      EXPECT_EQ(listed->size(), *c.count) << c.script;
    }
    // Holds for the short rows too, so a silent program must be given up between 3s and 30s after
    // the start.
    EXPECT_LT(took, 30s) << c.script;
    if (c.quick_deadline) {
      EXPECT_GE(took, 3s) << c.script;
    }
    EXPECT_TRUE(process_gone(fake.runs().at(0))) << c.script;
  }
  // An OpenCode entry may carry its template, which is passed on as template_text.
  FakeLister opencode(bin(), "opencode", R"({"commands":{"deploy":{"template":"Ship it"}}})");
  const auto listed = list_cli_slash_commands(ProviderKind::open_code, opencode.path(), project());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().template_text, "Ship it");
}

TEST_F(CommandProbe, PipeOutputIsCappedAtFourMebibytes) {
  // The empty output, the largest one accepted and the first one refused.
  for (const std::size_t size : {std::size_t{0}, max_probe_output_bytes, max_probe_output_bytes + 1}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The writing needs its own thread: a pipe buffers far less than 4 MiB, so writing it all
    // before reading would block for good. The lambda owns the write end, which closes when the
    // thread finishes and gives the reader its end of file. In the oversized case the reader may
    // close first; the write then fails with EPIPE, as SetUp ignores SIGPIPE, and its result is
    // dropped on purpose.
    std::thread writer([fd = platform::UniqueFd(fds[1]), size] { (void)platform::write_all(fd.get(), std::string(size, 'x')); });
    const auto output = read_pipe_capped(platform::UniqueFd(fds[0]));
    writer.join();
    if (size > max_probe_output_bytes) {
      // Output past the cap is refused as a whole, not cut, since a cut JSON document could not be
      // parsed anyway.
      EXPECT_FALSE(output);
    } else {
      // Zero bytes count as output: the result is present and empty.
      ASSERT_TRUE(output);
      EXPECT_EQ(output->size(), size);
    }
  }
}

TEST_F(CommandProbe, CodexListingSendsItsFourMessages) {
  FakeLister fake(bin(), "codex", R"({"commands":[{"name":"lint","description":"Lint code"}]})");
  const auto listed = list_codex_commands(fake.path(), project());
  // The script names only lint. The other two depend on the program's answer about its features
  // and come before the skills.
  EXPECT_EQ(names(listed), (std::vector<std::string>{"goal", "fast", "lint"}));
  // The last recorded run is the app-server exchange, so the checks below look at runs.back().
  const auto runs = fake.runs(3);
  std::vector<std::string> sent;
  for (const auto& line : runs.back().find("stdin")->as_array()) sent.push_back(line.as_string());
  // The texts are compared byte for byte, so the order of the keys matters as well. The requests
  // carry the ids 0, 1 and 2; "initialized" is a notification and has none. The project path
  // appears as the only entry of cwds.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"method":"initialize","id":0,"params":{"clientInfo":{"name":"orvo","title":"Orvo","version":"0.1.0"},"capabilities":{"experimentalApi":true}}})"
                      "\n",
                      R"({"method":"initialized","params":{}})"
                      "\n",
                      R"({"method":"experimentalFeature/list","id":1,"params":{"cursor":null,"limit":500,"threadId":null}})"
                      "\n",
                      R"({"method":"skills/list","id":2,"params":{"cwds":[")" + project().string() + R"("]}})"
                      "\n"}));
  std::vector<std::string> argv;
  for (const auto& arg : runs.back().find("argv")->as_array()) argv.push_back(arg.as_string());
  EXPECT_EQ(argv, (std::vector<std::string>{"app-server", "--stdio"}));
  EXPECT_EQ(runs.back().find("cwd")->as_string(), project().string());
  EXPECT_TRUE(process_gone(runs.back()));
}

TEST_F(CommandProbe, CodexListingOutcomes) {
  // A wait that a case must sit out is short; a wait that the fake ends by
  // answering is long enough for a loaded machine to start it.
  const ProbeDeadlines unanswered_start{.codex_start = 2s, .codex_answer = 2s};
  // The start is answered and gets a long wait; only the answer about features never comes, so
  // just the 2s are sat out.
  const ProbeDeadlines unanswered_features{.codex_start = 60s, .codex_answer = 2s};
  const ProbeDeadlines answered{.codex_start = 60s, .codex_answer = 60s};
  // Only silence at the start loses the whole listing. An error reply to initialize changes
  // nothing, and a missing feature answer costs goal and fast but keeps the skills. The last row
  // shows that skills are taken from each folder entry in the answer, even though neither
  // "/elsewhere" nor "/x" is the project.
  struct Case {
    const char* script;
    std::optional<std::vector<std::string>> names;
    // Rows that leave this out run with the long deadlines in answered, through value_or below.
    std::optional<ProbeDeadlines> deadlines = std::nullopt;
  } cases[] = {
      // Notifications, server requests, a string id "1" and another id are
      // passed over; the real answer to 1 lists only fast.
      {R"({"scenario":"noise","commands":[{"name":"s"}]})", std::vector<std::string>{"fast", "s"}},
      {R"({"scenario":"init_error","commands":[{"name":"s"}]})", std::vector<std::string>{"goal", "fast", "s"}},
      {R"({"scenario":"no_features","commands":[{"name":"s"}]})", std::vector<std::string>{"s"}, unanswered_features},
      {R"({"scenario":"silent"})", std::nullopt, unanswered_start},
      {R"({"scenario":"grandchild","commands":[{"name":"s"}]})", std::vector<std::string>{"goal", "fast", "s"}},
      {R"({"features":[],"skills_data":[{"cwd":"/elsewhere","skills":[{"name":"far"}]},{"cwd":"/x","skills":[{"name":"x"}]}]})",
       std::vector<std::string>{"far", "x"}},
  };
  for (const auto& c : cases) {
    FakeLister fake(bin(), "codex", c.script);
    const auto start = Clock::now();
    const auto listed = list_codex_commands(fake.path(), project(), c.deadlines.value_or(answered));
    // Only the short waits are sat out, never a long one, with room for a
    // loaded machine.
    EXPECT_LT(Clock::now() - start, 30s) << c.script;
    ASSERT_EQ(listed.has_value(), c.names.has_value()) << c.script;
    if (listed) {
      EXPECT_EQ(names(listed), *c.names) << c.script;
    }
    EXPECT_TRUE(process_gone(fake.runs().back())) << c.script;
  }
}

TEST_F(CommandProbe, RpcWaitMatchesOnlyANonNegativeIntegerId) {
  auto [sender, receiver] = channel<json::Value>();
  // All six messages are queued before the wait begins, so the outcome depends on matching and not
  // on timing. The first five must be passed over: a text, a negative number, a fraction, no id at
  // all and a different id.
  for (const char* text : {R"({"id":"1"})", R"({"id":-1})", R"({"id":1.5})", R"({"method":"x"})", R"({"id":2})",
                           R"({"id":1,"result":{}})"})
    (void)sender.send(*json::parse(text));
  auto answer = wait_for_rpc_response(receiver, 1, 1s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::to_string(*answer), R"({"id":1,"result":{}})");
  // The first wait has taken the matching message out of the queue, so a second wait for the same
  // id runs into its 50ms and comes back empty.
  EXPECT_FALSE(wait_for_rpc_response(receiver, 1, 50ms));
}

}  // namespace
}  // namespace orvo::catalogs
