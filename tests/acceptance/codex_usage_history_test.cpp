// The token-usage history of a real Codex run: `codex exec` against the fake
// Responses API writes its rollout, and the history reads it back.

#include <stdlib.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "tests/acceptance/support/claude_peer.hpp"
#include "tests/acceptance/support/codex_peer.hpp"
#include "usage/history.hpp"

namespace orvo::acceptance {
namespace {

// Runs a real `codex exec` whose model replies come from a fake server with fixed token counts,
// then scans the resulting history through the same environment the child had. The server must
// exist before the home is configured, and Codex must have exited with code 0 before the scan. The
// final checks expect one scanned file holding one record, one session, one model and one project.
TEST(CodexUsageHistory, OneExecIsOneRecordWithTheReportedCounts) {
  const auto peer = find_codex_peer();
  if (!peer.unavailable.empty()) GTEST_SKIP() << peer.unavailable;
  CodexHome home;
  ::setenv("ORVO_FAKE_MODEL_USAGE", R"({"input_tokens":1234,"cache_read_input_tokens":567,"output_tokens":42})", 1);
  // The usage variable is set only around this construction, so the counts have to be taken up
  // here; Codex is spawned after it is gone.
  FakeModelServer server(home.model_log());
  ::unsetenv("ORVO_FAKE_MODEL_USAGE");
  home.configure(server);

  platform::ProcessCommand command(peer.binary);
  command.args = {"exec", "--skip-git-repo-check", "say hello"};
  command.working_dir = home.work();
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = platform::Stdio::null;
  command.stderr_mode = platform::Stdio::null;
  // Kept beyond the spawn because the scan below looks up its variables in this same list.
  std::vector<std::pair<std::string, std::string>> env;
  for (const auto& entry : home.peer_env()) {
    // Splits at the first '=', so a value may itself contain one, as in `A=b=c`, which gives `A`
    // and `b=c`.
    const auto equals = entry.find('=');
    env.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    command.set_env(env.back().first, env.back().second);
  }
  auto process = platform::spawn(command);
  ASSERT_TRUE(process) << process.error().message();
  auto status = process->wait();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->code(), 0);

  ASSERT_EQ(status->code(), 0u);

  usage::UsageLogCache cache;
  const usage::UsageHistorySystem system{
      .env = [&env](std::string_view name) -> std::optional<std::string> {
        // Names outside the list give no value instead of falling back to the test's own
        // environment, which could point the scan at other history.
        for (const auto& [key, value] : env)
          if (key == name) return value;
        return std::nullopt;
      }};
  const auto history =
      usage::scan_usage_history(cache, usage::ModelRateTable{}, protocol::usage_range::TrailingDays{1}, {}, system);
  EXPECT_EQ(history.records, 1u);
  // Codex counts the cached tokens inside its input.
  EXPECT_EQ(history.totals, (protocol::UsageTokenTotals{1234 - 567, 567, 0, 42, 0}));
  EXPECT_EQ(history.sessions, 1u);
  ASSERT_EQ(history.models.size(), 1u);
  EXPECT_EQ(history.models[0].provider, protocol::UsageProvider::codex);
  EXPECT_EQ(history.models[0].model, "fake-model");
  ASSERT_EQ(history.projects.size(), 1u);
  EXPECT_EQ(history.projects[0].path, home.work().string());
  EXPECT_EQ(history.scanned_files, 1u);
}

}  // namespace
}  // namespace orvo::acceptance
