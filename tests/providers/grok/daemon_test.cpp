// The real daemon forks a Grok session through tests/fakes/fake_grok,
// asked over WebSocket as the desktop asks.

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tests/e2e/support/core_client.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/e2e/support/test_values.hpp"
#include "tests/support/file_text.hpp"

namespace orvo::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// Serves as the source's folder name on disk and as session_id in the request; the two must agree
// for the session to be found.
constexpr const char* kSource = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Writes a session of two turns, forks it with one turn kept, and reads the copy from disk to see
// that the second turn is gone from both history files.
TEST(GrokOverWebSocket, ForkProviderSessionCutsGroksCopy) {
  TempHome home;
  const fs::path grok_home = home.root() / "grok";
  const fs::path source = grok_home / "sessions" / "2026-12" / kSource;
  // The 3 is there to be replaced. After the cut the copy has one update and two chat records, so
  // its summary must say num_messages 1 and num_chat_messages 2.
  write_text(source / "summary.json", R"({"generated_title":"Source","num_messages":3})");
  // The cut for one turn falls before the record with prompt_index 1, which leaves the first two
  // lines.
  write_text(source / "chat_history.jsonl",
             "{\"type\":\"user\",\"prompt_index\":0}\n{\"type\":\"assistant\"}\n{\"type\":\"user\",\"prompt_index\":1}\n");
  write_text(source / "updates.jsonl",
             "{\"params\":{\"update\":{\"sessionUpdate\":\"user_message_chunk\"}}}\n"
             "{\"params\":{\"update\":{\"sessionUpdate\":\"user_message_chunk\"}}}\n");
  fs::create_directories(grok_home);
  // exec replaces the shell, so the process the daemon started becomes the fake itself, and "$@"
  // hands its arguments on unchanged.
  write_text(home.root() / "bin" / "grok", "#!/bin/sh\nexec " ORVO_FAKES_DIR "/fake_grok \"$@\"\n");
  fs::permissions(home.root() / "bin" / "grok", fs::perms::owner_all);

  DaemonProcess daemon(home, DaemonOptions{.env = {"GROK_HOME=" + grok_home.string()}});
  auto ready = daemon.wait_ready();
  ASSERT_TRUE(ready) << daemon.err().text();
  Client client(*ready);
  // The binary's path is put through json::to_string to be quoted and escaped, since it depends on
  // the temporary folder. The other values are fixed text or numbers that need no escaping.
  const auto fork = [&](std::uint64_t turns) {
    return client.request(new_uuid(), new_uuid(),
                          R"({"type":"forkProviderSession","request":{"provider":"grok","binary":)" +
                              json::to_string(json::Value((home.root() / "bin" / "grok").string())) +
                              R"(,"cwd":"/tmp","session_id":")" + kSource + R"(","turn_count":)" +
                              std::to_string(turns) + "}}");
  };

  auto answer = fork(1);
  ASSERT_EQ(error(answer), "");
  const json::Value& body = payload(answer);
  // The cursor is accepted directly in the payload or one level down, under result.
  const json::Value* cursor = body.find("cursor") ? body.find("cursor") : body.find("result")->find("cursor");
  ASSERT_NE(cursor, nullptr) << json::to_string(body);
  EXPECT_EQ(cursor->find("provider")->as_string(), "grok");
  const std::string new_id = cursor->find("sessionId")->as_string();
  // The copy is expected beside the source, in the same group folder.
  const fs::path copy = source.parent_path() / new_id;
  EXPECT_EQ(read_text(copy / "chat_history.jsonl"), "{\"type\":\"user\",\"prompt_index\":0}\n{\"type\":\"assistant\"}\n");
  EXPECT_EQ(read_text(copy / "updates.jsonl"), "{\"params\":{\"update\":{\"sessionUpdate\":\"user_message_chunk\"}}}\n");
  auto summary = json::parse(read_text(copy / "summary.json"));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->find("generated_title")->as_string(), "Source");
  EXPECT_EQ(summary->find("num_messages")->as_u64(), 1u);
  EXPECT_EQ(summary->find("num_chat_messages")->as_u64(), 2u);

  // Too few turns: an error, and the daemon goes on.
  EXPECT_EQ(error(fork(5)), "Grok has only 2 native turns, but Orvo needs 5");
  // Keeping no turns is a valid request, and its success right after a failed one shows that the
  // daemon still answers.
  EXPECT_EQ(error(fork(0)), "");
  // A sanitizer report on the daemon's stderr fails the test even when every answer was right.
  EXPECT_EQ(daemon.err().text().find("Sanitizer"), std::string::npos) << daemon.err().text();
}

}  // namespace
}  // namespace orvo::e2e
