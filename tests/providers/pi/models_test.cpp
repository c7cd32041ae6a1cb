/*
 * Asks a fake agent for its models and then for its state, and checks the listing, the command
 * line, the environment and the requests the agent received. The models come first and decide
 * whether there is a result at all: without a successful answer to them the state is not
 * requested. A state that is missing or incomplete costs no more than the fields it would have
 * filled.
 */
#include "providers/pi/models.hpp"

#include "tests/providers/pi/fixture.hpp"

namespace orvo::providers::pi::test {
namespace {

// A script member without braces, which list() adds; more members follow after a comma.
constexpr const char* kModels = R"("models":[{"provider":"fake","id":"a"},{"provider":"fake","id":"b"}])";

class PiModels : public PiFixture {
 protected:
  std::optional<PiModelListing> list(const std::string& script_members, bool oh_my_pi = false,
                                     std::chrono::milliseconds wait = 10s,
                                     std::optional<std::chrono::milliseconds> state_wait = std::nullopt) {
    script("{" + script_members + "}");
    return list_pi_models(fake("fake_pi"), oh_my_pi, wait, state_wait);
  }
};

TEST_F(PiModels, ListsTheModelsAndTheCurrentOne) {
  // Events, other responses and lines without an id come first.
  auto listing = list(std::string(kModels) +
                      R"(,"start":[{"out":{"type":"agent_start"}},{"out":{"type":"response","id":"other","success":true}},)"
                      R"({"out":"not json"}],"state":{"thinkingLevel":"high"})");
  ASSERT_TRUE(listing);
  EXPECT_EQ(json::to_string(json::Value(listing->models)), R"([{"provider":"fake","id":"a"},{"provider":"fake","id":"b"}])");
  // The current model is given as provider/id and need not be in the listing, which has just a and
  // b.
  EXPECT_EQ(listing->default_model, "fake/fake-model");
  EXPECT_EQ(listing->thinking_level, "high");
  EXPECT_EQ(argv(), (std::vector<std::string>{"--mode", "rpc", "--no-session", "--no-skills", "--no-prompt-templates",
                                              "--no-context-files"}));
  EXPECT_EQ(env(), R"({"PI_SKIP_VERSION_CHECK":"1"})");
  EXPECT_EQ(stdin_lines(2), (std::vector<std::string>{R"({"id":"orvo-models","type":"get_available_models"})",
                                                      R"({"id":"orvo-state","type":"get_state"})"}));
}

TEST_F(PiModels, OhMyPiProbeLoadsNothingAndSkipsTheVersionCheckFlag) {
  ASSERT_TRUE(list(kModels, true));
  EXPECT_EQ(argv(), (std::vector<std::string>{"--mode", "rpc", "--no-session", "--no-skills", "--no-rules",
                                              "--no-extensions"}));
  EXPECT_EQ(env(), "{}");
}

TEST_F(PiModels, NothingWithoutASuccessfulListing) {
  EXPECT_FALSE(list_pi_models(home() / "no-such-pi", false));
  EXPECT_FALSE(list(R"("commands":{"get_available_models":[{"success":false,"error":"offline"}]})"));
  // The state was never asked for.
  for (const auto& line : stdin_lines(1)) EXPECT_EQ(line.find("get_state"), std::string::npos);
  // An unanswered request must end with the 300 ms wait, not hang the caller.
  EXPECT_FALSE(list(R"("commands":{"get_available_models":[{"never":true}]})", false, 300ms));
}

TEST_F(PiModels, StateFaultsLeaveNoDefault) {
  // The listing's wait covers the fake's start on a loaded machine; the
  // state's is sat out.
  auto unanswered = list(std::string(kModels) + R"(,"commands":{"get_state":[{"never":true}]})", false, 60s, 1s);
  ASSERT_TRUE(unanswered);
  EXPECT_EQ(unanswered->models.size(), 2u);
  EXPECT_FALSE(unanswered->default_model);
  EXPECT_FALSE(unanswered->thinking_level);
  // With no provider there is nothing to put before the slash, so the default stays empty while
  // the thinking level is kept.
  auto no_provider =
      list(std::string(kModels) + R"(,"commands":{"get_state":[{"data":{"model":{"id":"x"},"thinkingLevel":"off"}}]})");
  ASSERT_TRUE(no_provider);
  EXPECT_FALSE(no_provider->default_model);
  EXPECT_EQ(no_provider->thinking_level, "off");
  // An object where the array belongs still counts as a successful answer: the result is an empty
  // listing, not nothing.
  auto not_a_list = list(R"("commands":{"get_available_models":[{"data":{"models":{}}}]})");
  ASSERT_TRUE(not_a_list);
  EXPECT_TRUE(not_a_list->models.empty());
}

}  // namespace
}  // namespace orvo::providers::pi::test
