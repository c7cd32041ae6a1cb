/*
 * Exercises the billing reader at two levels: read_grok_billing on JSON text alone, and
 * probe_grok_plan_usage against a fake program that exchanges JSON-RPC lines with it. The FakeGrok
 * fixture shares one temporary folder with that program through an environment variable. A test
 * writes the script there before it probes, and reads the logged requests and the pid only after
 * the probe has returned.
 */
#include "usage/grok.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "platform/process_watch.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/usage/fake_curl.hpp"

namespace orvo::usage {
namespace {

using protocol::PlanUsage;
using test::parsed;
using protocol::PlanUsageWindow;

TEST(GrokBilling, ResultToPlanUsage) {
  struct Case {
    std::string_view result;
    std::optional<PlanUsage> want;  // nothing: "Grok reported no billing data; run `grok` to sign in"
  };
  // A tier at the top level hides the one in config even when it is a number, so 7 gives no tier
  // instead of "inner". Without creditUsagePercent the amounts decide: 50 used of 200 is 25
  // percent, and a limit without usage is 0. Percentages are clamped, so 150 becomes 100 and -3
  // becomes 0. A limit of 0 gives no window, as nothing can be divided by it. Reset times are
  // whole seconds: 00:00:00.9 on 2 January 1970 is 86400.
  const Case cases[] = {
      {R"({"creditUsagePercent":42,"currentPeriod":{"type":"WEEKLY"}})",
       PlanUsage{std::nullopt, {{"Weekly limit", 42, std::nullopt}}}},
      {R"({"subscription_tier":"SuperGrok","config":{"subscription_tier":"inner","creditUsagePercent":1,"currentPeriod":{"type":"BILLING_PERIOD_DAILY"}}})",
       PlanUsage{"SuperGrok", {{"Daily limit", 1, std::nullopt}}}},
      {R"({"config":{"subscription_tier":"inner","creditUsagePercent":1}})",
       PlanUsage{"inner", {{"Monthly limit", 1, std::nullopt}}}},
      {R"({"subscription_tier":7,"config":{"subscription_tier":"inner","creditUsagePercent":1}})",
       PlanUsage{std::nullopt, {{"Monthly limit", 1, std::nullopt}}}},
      {R"({"monthlyLimit":{"val":200},"usage":{"totalUsed":{"val":50}},"currentPeriod":{"type":"weekly"}})",
       PlanUsage{std::nullopt, {{"Monthly limit", 25, std::nullopt}}}},
      {R"({"monthlyLimit":{"val":200}})", PlanUsage{std::nullopt, {{"Monthly limit", 0, std::nullopt}}}},
      {R"({"creditUsagePercent":150,"billingPeriodEnd":"1970-01-02T00:00:00.9Z"})",
       PlanUsage{std::nullopt, {{"Monthly limit", 100, 86400}}}},
      {R"({"creditUsagePercent":-3,"billingPeriodEnd":5,"currentPeriod":{"end":"2025-01-01T00:00:00Z"}})",
       PlanUsage{std::nullopt, {{"Monthly limit", 0, std::nullopt}}}},
      {R"({"creditUsagePercent":1,"billingCycle":{"billingPeriodEnd":"2025-01-01 09:00:00+09:00"}})",
       PlanUsage{std::nullopt, {{"Monthly limit", 1, 1735689600}}}},
      {R"({"subscription_tier":"  Heavy "})", PlanUsage{"Heavy", {}}},
      {R"({"monthlyLimit":{"val":0},"usage":{"totalUsed":{"val":5}}})", std::nullopt},
      {R"({"subscription_tier":"  "})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_grok_billing(parsed(c.result));
    if (c.want) {
      // ASSERT leaves the test before an error result could be dereferenced on the next line.
      ASSERT_TRUE(got) << c.result << ": " << got.error().diagnostic();
      EXPECT_EQ(*got, *c.want) << c.result;
    } else {
      ASSERT_FALSE(got) << c.result;
      EXPECT_EQ(got.error().message(), "Grok reported no billing data; run `grok` to sign in");
    }
  }
}

// The fake grok with a script, and what it logged.
class FakeGrok : public ::testing::Test {
 protected:
  // The probe has no parameter for this folder, so it travels in the process environment and must
  // be set before the probe starts its child.
  void SetUp() override { ::setenv("ORVO_FAKE_GROK_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("ORVO_FAKE_GROK_DIR"); }

  // The script maps a method name to the lines the fake prints for it; {id} stands for the id of
  // the request being answered.
  void script(std::string_view text) { test_support::write_text(dir_.path() / "script.json", text); }
  Result<PlanUsage> probe(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return probe_grok_plan_usage(std::filesystem::path(ORVO_FAKES_DIR) / "fake_grok_billing", limit);
  }
  // Reads the file anew on every call. A missing log gives an empty list, and lines that do not
  // parse are dropped.
  std::vector<json::Value> log() const {
    std::vector<json::Value> entries;
    std::ifstream in(dir_.path() / "log.jsonl");
    std::string line;
    while (std::getline(in, line))
      if (auto value = json::parse(line)) entries.push_back(std::move(*value));
    return entries;
  }
  // Keeps only entries with a "line" member, so the entry that records the arguments is not
  // counted as a request.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    for (const auto& entry : log())
      if (const auto* line = entry.find("line")) lines.push_back(line->as_string());
    return lines;
  }
  // The fake is gone once the probe returns.
  void expect_fake_ended() const {
    const auto pid = std::stoul(test_support::read_text(dir_.path() / "pid"));
    EXPECT_TRUE(platform::process_has_ended(static_cast<std::uint32_t>(pid)));
  }

  test_support::TempDir dir_{"orvo-grok"};
};

TEST_F(FakeGrok, InitializeThenBilling) {
  // Four lines must be passed over before the answer: text that is not JSON, a notification
  // without an id, the right id as a string, and id 1, which belonged to initialize. The decoys
  // carry 99 and 98 percent, so a wrong match would show in the result. The real answer ends in a
  // carriage return, which must not spoil it.
  script(R"({"_x.ai/billing": [
      "not json",
      "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{}}",
      "{\"jsonrpc\":\"2.0\",\"id\":\"{id}\",\"result\":{\"creditUsagePercent\":99}}",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"creditUsagePercent\":98}}",
      "{\"jsonrpc\":\"2.0\",\"id\":{id},\"result\":{\"config\":{\"creditUsagePercent\":42,\"currentPeriod\":{\"type\":\"WEEKLY\"}},\"subscription_tier\":\"SuperGrok\"}}\r"]})");
  auto usage = probe();
  ASSERT_TRUE(usage) << usage.error().diagnostic();
  EXPECT_EQ(*usage, (PlanUsage{"SuperGrok", {{"Weekly limit", 42, std::nullopt}}}));
  // Compared as exact text, so key order and spacing count as well as the values.
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1","clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false}}})",
                            R"({"jsonrpc":"2.0","id":2,"method":"_x.ai/billing","params":{}})"}));
  // Copied, because log() returns a temporary list and a reference into it would dangle.
  const auto first = log().front();
  EXPECT_EQ(json::to_string(*first.find("argv")), R"(["agent","stdio"])");
  EXPECT_EQ(first.find("referrer")->as_string(), "orvo");
  expect_fake_ended();
}

TEST_F(FakeGrok, EndsOfTheExchange) {
  struct Case {
    std::string_view name;
    std::string_view script;
    std::string_view want;
    std::size_t requests;
    bool quick;  // ends without waiting out the limit
  };
  // The request count shows how far the exchange got: 1 when it ends at initialize, 2 once billing
  // was asked. In the case that is not UTF-8 a good answer follows the bad bytes, yet the exchange
  // has already ended.
  const Case cases[] = {
      {"error on initialize",
       R"({"initialize": ["{\"jsonrpc\":\"2.0\",\"id\":{id},\"error\":{\"code\":-1,\"message\":\"not signed in\"}}"]})",
       "Grok answered: not signed in", 1, true},
      {"error without message is a null result",
       R"({"_x.ai/billing": ["{\"jsonrpc\":\"2.0\",\"id\":{id},\"error\":{\"code\":-1}}"]})",
       "Grok reported no billing data; run `grok` to sign in", 2, true},
      {"end of output", R"({"_x.ai/billing": ["@eof"]})", "Grok did not answer the billing request in time", 2, true},
      {"exit", R"({"initialize": ["@exit"]})", "Grok did not answer the billing request in time", 1, true},
      {"not UTF-8", R"({"_x.ai/billing": [{"raw_hex": "ff0a"}, "{\"jsonrpc\":\"2.0\",\"id\":{id},\"result\":{\"creditUsagePercent\":1}}"]})",
       "Grok did not answer the billing request in time", 2, true},
      {"silence", R"({"_x.ai/billing": ["@silence"]})", "Grok did not answer the billing request in time", 2, false},
  };
  for (const auto& c : cases) {
    // The count below covers the whole log, so lines of the previous case must not remain. On the
    // first pass there is no file, which remove accepts.
    std::filesystem::remove(dir_.path() / "log.jsonl");
    script(c.script);
    // Silence waits out the limit: long enough for the fake to start and answer initialize.
    const auto limit = std::chrono::milliseconds(c.quick ? 30'000 : 10'000);
    const auto started = std::chrono::steady_clock::now();
    auto usage = probe(limit);
    ASSERT_FALSE(usage) << c.name;
    EXPECT_EQ(usage.error().message(), c.want) << c.name;
    if (c.quick) {
      // The limit here is 30 seconds, so ending within 20 proves that the probe noticed the end
      // itself.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.name;
    }
    EXPECT_EQ(requests().size(), c.requests) << c.name;
    expect_fake_ended();
  }
}

TEST_F(FakeGrok, AMissingProgramIsTheStartFailure) {
  auto usage = probe_grok_plan_usage("/nonexistent/grok");
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().message(), "Failed to start `grok agent stdio`");
  EXPECT_EQ(usage.error().chain().size(), 2u);
}

}  // namespace
}  // namespace orvo::usage
