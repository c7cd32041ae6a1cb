#include "providers/deepseek/launch.hpp"

#include "tests/providers/deepseek/fixture.hpp"

namespace orvo::providers::deepseek {
namespace {

TEST(DeepSeekSessionId, ComesFromItsOwnCursorsOnly) {
  struct Case {
    std::optional<protocol::ProviderResumeCursor> cursor;
    std::string id_or_error;
  };
  const Case cases[] = {
      {protocol::DeepSeekResumeCursor{"ses-1"}, "ses-1"},
      {protocol::DeepSeekResumeCursor{""}, "cannot resume DeepSeek Harness from a DeepSeek Harness cursor"},
      {protocol::CodexResumeCursor{}, "cannot resume DeepSeek Harness from a Codex CLI cursor"},
      {protocol::OpenCodeResumeCursor{"ses-1"}, "cannot resume DeepSeek Harness from a OpenCode cursor"},
  };
  for (const auto& c : cases) {
    auto id = deepseek_session_id(c.cursor);
    EXPECT_EQ(id ? *id : id.error().message(), c.id_or_error);
  }
  auto fresh = deepseek_session_id(std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 36u);
  EXPECT_NE(*fresh, *deepseek_session_id(std::nullopt));
}

class DeepSeekOpen : public DeepSeekFixture {
 protected:
  Result<std::shared_ptr<ProviderTransport>> open(std::optional<protocol::ProviderResumeCursor> cursor) {
    DriverStartOptions options;
    options.provider_cursor = std::move(cursor);
    options.binary = binary();
    options.cwd = home();
    auto [events, receiver] = channel<protocol::RuntimeEvent>();
    return open_deepseek_session(std::move(options), std::move(events));
  }
};

TEST_F(DeepSeekOpen, AForeignCursorStartsNoServer) {
  auto opened = open(protocol::CodexResumeCursor{});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "cannot resume DeepSeek Harness from a Codex CLI cursor");
  EXPECT_TRUE(logged("start").empty());
  EXPECT_TRUE(logged("help").empty());
}

TEST_F(DeepSeekOpen, AFailedOpenLeavesNothingRunning) {
  script(R"({"rpc": {"session.create": [{"body": {"type": "server-response", "rpcId": "$rpcId", "result": {"ok": false, "error": {"code": "busy", "message": "later"}}}}]}})");
  auto opened = open(std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "could not open a DeepSeek Harness session");
  ASSERT_EQ(logged("start").size(), 1u);
  for (auto pid : started_pids()) EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  // Every stream connection that was made has been closed.
  for (const std::string path : {"/api/events.mux", "/api/events.host"})
    EXPECT_TRUE(eventually([&] { return logged("ws_closed", path).size() == logged("upgrade", path).size(); })) << path;
}

}  // namespace
}  // namespace orvo::providers::deepseek
