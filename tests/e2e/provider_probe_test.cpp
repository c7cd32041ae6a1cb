// probeProvider end to end: the real daemon over WebSocket, with fake
// programs on its PATH and a model cache in its data folder.

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tests/e2e/support/core_client.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/support/fake_model_lister.hpp"
#include "tests/support/file_text.hpp"

namespace orvo::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::FakeModelLister;

constexpr std::string_view kCachedCursor =
    R"([{"id":"cached","name":"Cached","is_default":false,"reasoning_efforts":[],"service_tiers":[],"context_windows":[]}])";

class ProviderProbeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<DaemonProcess>(
        home_, DaemonOptions{.binary = ORVO_SCRIPTED_DAEMON, .env = {"PATH=" + bin().string() + ":/usr/bin:/bin"}});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<Client>(*ready);
  }
  fs::path bin() const { return home_.root() / "bin"; }
  fs::path cache(std::string_view name) const {
    return home_.data() / "Tindlewharf" / "models" / (std::string(name) + ".json");
  }

  // The reply's payload as compact JSON, or the error text.
  std::string probe(std::string_view fields) {
    const auto response =
        client_->request(new_uuid(), new_uuid(), R"({"type":"probeProvider",)" + std::string(fields) + "}");
    if (auto text = error(response); !text.empty()) return "error: " + text;
    return json::to_string(payload(response));
  }
  // "version|installed|model ids" of a reply.
  std::string brief(std::string_view fields) {
    const std::string text = probe(fields);
    auto reply = json::parse(text);
    if (!reply || !reply->find("probe")) return text;
    const json::Value& found = *reply->find("probe");
    std::string out = json::to_string(*reply->find("version")) + "|" + json::to_string(*found.find("installed")) + "|";
    for (const auto& model : found.find("models")->as_array()) out += model.find("id")->as_string() + ",";
    return out;
  }

  TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<Client> client_;
};

TEST_F(ProviderProbeEndToEnd, FlagCombinations) {
  FakeModelLister cursor(bin(), "cursor-agent",
                         R"({"--version":{"stderr":"cursor 1.2.3\n"},"models":{"stdout":"live-a\nlive-b (default)\n"}})");
  test_support::write_text(cache("cursor"), kCachedCursor);

  // Neither flag: the cache, nothing run, and the whole reply as written.
  EXPECT_EQ(probe(R"("provider":"cursor","discoverModels":false,"probeVersion":false)"),
            R"({"type":"providerProbe","probe":{"provider":"cursor","installed":true,"path":")" +
                (bin() / "cursor-agent").string() + R"(","models":)" + std::string(kCachedCursor) +
                R"(,"agent_presets":[]},"version":null})");
  EXPECT_TRUE(cursor.argvs().empty());

  // The version alone: the built-in list, though a cache exists.
  EXPECT_EQ(brief(R"("provider":"cursor","discoverModels":false,"probeVersion":true)"), R"("1.2.3"|true|auto,)");
  // Discovery alone: the live list, which is now the cache.
  EXPECT_EQ(brief(R"("provider":"cursor","discoverModels":true,"probeVersion":false)"), R"(null|true|live-a,live-b,)");
  EXPECT_NE(test_support::read_text(cache("cursor")).find("live-b"), std::string::npos);
  EXPECT_EQ(brief(R"("provider":"cursor","discoverModels":true,"probeVersion":true)"), R"("1.2.3"|true|live-a,live-b,)");
  EXPECT_EQ(cursor.argvs(), (std::vector<std::string>{R"(["--version"])", R"(["models"])", R"(["--version"])",
                                                       R"(["models"])"}));

  // A blank override finds nothing, though the program is on the PATH.
  EXPECT_EQ(brief(R"("provider":"cursor","binaryOverride":"   ","discoverModels":true,"probeVersion":true)"),
            "null|false|auto,");
  EXPECT_EQ(cursor.argvs().size(), 4u);
}

TEST_F(ProviderProbeEndToEnd, VersionsAndTheProvidersNeverAsked) {
  FakeModelLister claude(bin(), "claude", R"({"--version":{"stdout":"Version 2.1.0\n","exit":1},"models":{"stdout":"x\n"}})");
  test_support::write_text(cache("claude"), kCachedCursor);
  // Claude Code's own list is never asked for, and its cache never read.
  EXPECT_EQ(brief(R"("provider":"claude","discoverModels":true,"probeVersion":true)"),
            R"("2.1.0"|true|claude-fable-5,claude-opus-5,claude-opus-4-8,claude-opus-4-7,claude-opus-4-6,claude-opus-4-5,claude-sonnet-5,claude-sonnet-4-6,claude-haiku-4-5,)");
  EXPECT_EQ(brief(R"("provider":"claude","discoverModels":false,"probeVersion":false)"),
            R"(null|true|claude-fable-5,claude-opus-5,claude-opus-4-8,claude-opus-4-7,claude-opus-4-6,claude-opus-4-5,claude-sonnet-5,claude-sonnet-4-6,claude-haiku-4-5,)");
  EXPECT_EQ(claude.argvs(), std::vector<std::string>{R"(["--version"])"});

  // Not installed: built-in presets and no version; no error.
  const std::string deepseek = probe(R"("provider":"deepSeek","discoverModels":true,"probeVersion":true)");
  EXPECT_NE(deepseek.find(R"("installed":false,"path":null,"models":[],"agent_presets":[{"id":"standard","name":"Standard mode")"),
            std::string::npos)
      << deepseek;
  EXPECT_TRUE(deepseek.ends_with(R"("version":null})")) << deepseek;
}

}  // namespace
}  // namespace orvo::e2e
