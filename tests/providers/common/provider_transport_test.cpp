/*
 * Checks the default behaviour of a transport that overrides nothing beyond the required
 * operations. Optional calls go through a base class reference, and the shared counter must still
 * be zero after them, which proves that no default forwards to a required operation. Those calls
 * return quietly, while rollback and fork answer with an error.
 */
#include "providers/common/provider_transport.hpp"

#include <gtest/gtest.h>

namespace orvo::providers {
namespace {

// Only the operations every transport must provide, each counting its
// calls: whatever the defaults do, they must not reach these.
class MinimalTransport final : public ProviderTransport {
 public:
  void prompt(std::string) override { ++calls; }
  void steer(std::string) override { ++calls; }
  void cancel() override { ++calls; }
  bool apply_options(SessionOptions) override {
    ++calls;
    return false;
  }
  int calls = 0;
};

TEST(ProviderTransportDefaults, AcceptEveryOptionalCallAndRefuseRollbackAndFork) {
  MinimalTransport transport;
  ProviderTransport& base = transport;
  EXPECT_TRUE(base.supports_steer());

  protocol::WireComputerToolRequest request{"call-1", "click", json::Value(nullptr)};
  base.cancel_computer_use();
  base.refresh_background_work();
  base.stop_background_work({protocol::BackgroundWorkKind::process, "p1"}, "c1");
  base.respond("r1", "o1");
  base.respond_user_input("r1", {{"q1", {"yes"}}});
  base.goal(protocol::RefreshGoal{});
  base.run_computer_tool(request);
  base.reject_computer_tool(request, "no");
  EXPECT_EQ(transport.calls, 0);

  auto rolled = base.rollback(2);
  ASSERT_FALSE(rolled);
  // Comparing the whole chain, not just the last message, also proves that the default wraps its
  // refusal in no further context. The assertion before it matters, since error() is read next.
  EXPECT_EQ(rolled.error().chain(),
            std::vector<std::string>{"conversation rollback is not supported by this provider transport"});
  auto forked = base.fork(2);
  ASSERT_FALSE(forked);
  EXPECT_EQ(forked.error().chain(),
            std::vector<std::string>{"conversation forking is not supported by this provider transport"});
}

}  // namespace
}  // namespace orvo::providers
