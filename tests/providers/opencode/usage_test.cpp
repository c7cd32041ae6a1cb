/*
 * Checks how OpenCode's token counts and model limits are read from JSON, and how the lookup of
 * context limits behaves against a fake server. For the lookup, run seeds a model state, lets the
 * lookup talk to an endpoint with short timings, then returns the usage events it sent and copies
 * the limits table back. A case's script has to be written and named in the environment before its
 * server starts, because the fake reads it at start.
 */
#include "providers/opencode/usage.hpp"

#include <map>

#include "providers/opencode/pool.hpp"
#include "tests/providers/opencode/fixture.hpp"

namespace orvo::providers::opencode {
namespace {

using namespace std::chrono_literals;

TEST(OpenCodeContextTokens, TotalElseTheSaturatingSum) {
  // A positive whole total wins; otherwise the parts are added, and a part of a wrong type is left
  // out. The first row has total 0 and gives 10 + 5 + 100 + 0 = 115; the one with strings for
  // total and read gives 2 + 4 = 6. A sum past the 64-bit range stays at its maximum, and a sum of
  // 0 means no count.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> rows = {
      {R"({"tokens":{"total":0,"input":10,"output":5,"cache":{"read":100,"write":0}}})", 115},
      {R"({"tokens":{"total":1200}})", 1200},
      {R"({"tokens":{"total":-5,"input":7}})", 7},
      {R"({"tokens":{"input":1.5}})", std::nullopt},
      {R"({"tokens":{"input":18446744073709551615,"output":18446744073709551615}})", 18446744073709551615ull},
      {R"({"tokens":{"input":0,"output":0}})", std::nullopt},
      {R"({"tokens":{"total":"9","input":2,"cache":{"read":"3","write":4}}})", 6},
      {R"({"cost":1})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [info, expected] : rows) EXPECT_EQ(read_opencode_context_tokens(parsed(info)), expected) << info;
}

TEST(OpenCodeContextLimits, WholePositiveLimitsOnlyAndLaterEntriesWin) {
  // Keys are provider and model id joined by a slash, and an id may hold a slash itself: q and b/c
  // give q/b/c. The entry p/a comes twice, and 2000 replaces 1000.
  const auto limits = read_context_limits(parsed(R"({"data":[
      {"providerID":"p","id":"a","limit":{"context":1000}},
      {"providerID":"p","id":"zero","limit":{"context":0}},
      {"providerID":"p","id":"neg","limit":{"context":-3}},
      {"providerID":"p","id":"frac","limit":{"context":2.5}},
      {"providerID":"p","limit":{"context":9}},
      {"providerID":1,"id":"b","limit":{"context":9}},
      "junk",
      {"providerID":"p","id":"a","limit":{"context":2000}},
      {"providerID":"q","id":"b/c","limit":{"context":7}}]})"));
  const std::map<std::string, std::uint64_t> sorted(limits.begin(), limits.end());
  EXPECT_EQ(sorted, (std::map<std::string, std::uint64_t>{{"p/a", 2000}, {"q/b/c", 7}}));
  EXPECT_TRUE(read_context_limits(parsed(R"({"data":{"a":1}})")).empty());
}

class OpenCodeContextLimitLookup : public OpenCodeFixture {
 protected:
  OpenCodeServerPool pool_{quick()};

  static ContextLimitTimings fast() {
    // At 20 ms a pause, the case with three bad answers before the good one has ample room within
    // 1500 ms.
    return ContextLimitTimings{.give_up_after = 1500ms, .retry_pause = 20ms, .request_limit = 2s};
  }

  // Runs the lookup to its end; the usage events it sent.
  std::vector<protocol::runtime_event::UsageUpdated> run(OpenCodeModelState& state_out, OpenCodeEndpoint endpoint,
                                                         std::optional<std::string> model) {
    auto state = std::make_shared<OpenCodeModelState>();
    state->set_current_model(std::move(model));
    {
      // The inner block frees the mutex before the lookup starts; held across the call, it would
      // block a lookup that takes it on this same thread.
      std::lock_guard lock(state->limits_mutex);
      state->context_limits = state_out.context_limits;
    }
    auto [sender, receiver] = channel<protocol::RuntimeEvent>();
    fetch_opencode_context_limit(std::move(sender), state, std::move(endpoint), fast());
    std::vector<protocol::runtime_event::UsageUpdated> events;
    // try_recv does not wait, so the lookup must have sent its events by the time it returns.
    while (auto event = receiver.try_recv()) {
      if (auto* usage = std::get_if<protocol::runtime_event::UsageUpdated>(&*event)) events.push_back(*usage);
      else ADD_FAILURE() << "another event";
    }
    std::lock_guard lock(state->limits_mutex);
    state_out.context_limits = state->context_limits;
    return events;
  }
};

TEST_F(OpenCodeContextLimitLookup, AnswersOverTimeGiveTheTableAndAtMostOneEvent) {
  const std::string models =
      R"({"status": 200, "body": {"data": [{"providerID": "fake", "id": "m", "limit": {"context": 100000}},
                                            {"providerID": "fake", "id": "n", "limit": {"context": 5000}}]}})";
  struct Case {
    const char* name;
    std::string answers;
    std::optional<std::string> model;
    std::map<std::string, std::uint64_t> table;
    std::vector<protocol::runtime_event::UsageUpdated> events;
  };
  const std::map<std::string, std::uint64_t> both = {{"fake/m", 100000}, {"fake/n", 5000}};
  const std::map<std::string, std::uint64_t> before = {{"old/x", 1}};
  // The table and the event are separate results. Empty lists to the end clear the table, while
  // failures leave it alone. In the last case old/x has a limit of 1 in the kept table, and still
  // no event goes out.
  const std::vector<Case> cases = {
      {"at once, model known", "[" + models + "]", "fake/n", both, {{std::nullopt, 5000}}},
      {"after failures and empty lists", R"([{"status": 500, "body": {}}, {"status": 200, "body": {"data": []}},
                                             {"status": 200, "raw": "nope"}, )" + models + "]",
       "fake/m", both, {{std::nullopt, 100000}}},
      {"model not yet known", "[" + models + "]", std::nullopt, both, {}},
      {"model without a limit", "[" + models + "]", "other/x", both, {}},
      {"always empty: the table is emptied", R"([{"status": 200, "body": {"data": []}}])", "fake/m", {}, {}},
      {"always failing: the table stays", R"([{"status": 500, "body": {}}])", "old/x", before, {}},
  };
  auto server = pool_.acquire(binary(), home());
  ASSERT_TRUE(server) << server.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = home() / "script.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the new server reads it.
    std::ofstream(path) << R"({"routes": {"GET /api/model": )" + c.answers + "}}";
    // The fake reads its script at start: use a server per case.
    server->reset();
    ::setenv("FAKE_OPENCODE_SCRIPT", path.c_str(), 1);
    server = pool_.acquire(binary(), home());
    ASSERT_TRUE(server) << server.error().message();
    OpenCodeModelState state;
    state.context_limits = {before.begin(), before.end()};
    const auto events = run(state, (*server)->endpoint(), c.model);
    EXPECT_EQ((std::map<std::string, std::uint64_t>(state.context_limits.begin(), state.context_limits.end())), c.table);
    EXPECT_EQ(events, c.events);
  }
}

TEST_F(OpenCodeContextLimitLookup, AServerThatNeverAnswersEndsTheLookupQuietly) {
  OpenCodeModelState state;
  state.context_limits = {{"old/x", 1}};
  // Port 1 on loopback: nothing listens there.
  const auto events = run(state, OpenCodeEndpoint{1, ""}, "old/x");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(state.context_limits.size(), 1u);
}

}  // namespace
}  // namespace orvo::providers::opencode
