// A task started on a forked transcript resumes the copy: the fake Claude
// Code is run with "--resume" and the new session id, and the copy's title
// and checkpoint come back at the end of the first turn.

#include "providers/claude/fork.hpp"
#include "tests/providers/claude/fixture.hpp"

namespace orvo::providers::claude {
namespace {

class ClaudeForkLaunchTest : public test_support::ClaudeFixture {};

TEST_F(ClaudeForkLaunchTest, ATaskResumesTheCopy) {
  const std::string source = "0a1b2c3d-0000-4000-8000-0000000000f0";
  const std::string user = "0a1b2c3d-0000-4000-8000-0000000000f1";
  const std::string answer = "0a1b2c3d-0000-4000-8000-0000000000f2";
  const std::string later = "0a1b2c3d-0000-4000-8000-0000000000f3";
  const auto folder = config_dir() / "projects" / "fake-project";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / (source + ".jsonl"))
      << R"({"type":"user","uuid":")" << user << R"(","parentUuid":null,"message":{"content":"Say hello"}})" << "\n"
      << R"({"type":"assistant","uuid":")" << answer << R"(","parentUuid":")" << user
      << R"(","message":{"content":[{"type":"text","text":"Hello"}]}})" << "\n"
      << R"({"type":"user","uuid":")" << later << R"(","parentUuid":")" << answer
      << R"(","message":{"content":"Third prompt"}})" << "\n";

  auto fork = fork_claude_session(source, "Forked task", answer, 0);
  ASSERT_TRUE(fork) << fork.error().diagnostic();
  const auto& cursor = std::get<protocol::ClaudeResumeCursor>(fork->cursor);
  const std::string connected = R"(connected {"provider":"claude","sessionId":")" + cursor.session_id +
                                R"(","resumeAt":")" + fork->message_ids.at(answer) + R"("})";

  // The reply leaves the transcript alone, so the copy's checkpoint stays
  // its newest message.
  script(R"({"user": {"*": [{"out": "{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"ok\"}"}]}})");
  auto o = options();
  o.provider_cursor = fork->cursor;
  auto handle = launch(o);
  ASSERT_TRUE(handle) << handle.error().diagnostic();
  EXPECT_EQ(events_until("connected").back(), connected);
  const auto args = argv();
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
            (std::vector<std::string>{"--resume", cursor.session_id}));

  (*handle)->prompt("Fourth prompt");
  const auto turn = events_until("turnFinished");
  EXPECT_NE(std::find(turn.begin(), turn.end(), R"(autoTitleUpdated "Forked task")"), turn.end());
  EXPECT_NE(std::find(turn.begin(), turn.end(), connected), turn.end());
  handle->reset();
  events_until("processExited");
}

}  // namespace
}  // namespace orvo::providers::claude
