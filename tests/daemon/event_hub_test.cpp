#include "daemon/event_hub.hpp"

#include <gtest/gtest.h>

namespace orvo::daemon {
namespace {

TEST(EventHub, ConnectionsGetIncreasingIdsAndLeaveOnUnregister) {
  EventHub hub;
  EXPECT_EQ(hub.epoch().to_string()[14], '4');
  auto [tx, rx] = channel<ServerMessage>();
  EXPECT_EQ(hub.register_connection_with_replay({}, tx), 0u);
  EXPECT_EQ(hub.register_connection_with_replay({}, tx), 1u);
  EXPECT_EQ(hub.connection_count(), 2u);
  hub.unregister_connection(0);
  hub.unregister_connection(0);
  EXPECT_EQ(hub.connection_count(), 1u);
  EXPECT_EQ(hub.register_connection_with_replay({}, tx), 2u);
  EXPECT_NE(EventHub().epoch(), hub.epoch());
}

}  // namespace
}  // namespace orvo::daemon
