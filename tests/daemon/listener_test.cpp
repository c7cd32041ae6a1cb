/*
 * Covers the path from an address text to a listening socket: resolving, formatting back, the
 * loopback rule, binding, and the line that announces the result. The tests use real sockets and
 * the system's resolver, and expect Linux error numbers.
 */
#include "daemon/listener.hpp"

#include <gtest/gtest.h>

#include "daemon/run_daemon.hpp"

namespace orvo::daemon {
namespace {

SocketAddress literal(std::string_view text) {
  auto resolved = resolve_socket_addresses(text);
  EXPECT_TRUE(resolved) << text;
  EXPECT_EQ(resolved->size(), 1u) << text;
  return resolved->front();
}

TEST(Listener, LiteralAddressesRoundTripAndLoopbackRule) {
  struct Case {
    std::string_view text;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:80", true},     {"127.255.0.9:0", true},          {"0.0.0.0:0", false},
      {"10.1.2.3:65535", false},  {"[::1]:8080", true},             {"[::]:0", false},
      {"[::ffff:127.0.0.1]:0", false}, {"[fe80::1%3]:9", false},
  };
  for (const auto& c : cases) {
    auto address = literal(c.text);
    EXPECT_EQ(format_socket_address(address), c.text);
    EXPECT_EQ(is_loopback(address), c.loopback) << c.text;
  }
}

TEST(Listener, ResolutionErrors) {
  EXPECT_EQ(resolve_socket_addresses("--help").error().message(), "invalid socket address");
  // 65536 is one above the largest 16-bit port.
  EXPECT_EQ(resolve_socket_addresses("localhost:65536").error().message(), "invalid port value");
  EXPECT_EQ(resolve_socket_addresses("localhost:").error().message(), "invalid port value");
}

TEST(Listener, HostNamesTakeThePort) {
  auto resolved = resolve_socket_addresses("localhost:4321");
  ASSERT_TRUE(resolved) << resolved.error().diagnostic();
  ASSERT_FALSE(resolved->empty());
  // localhost may give both an IPv4 and an IPv6 address, so just the port is checked.
  for (const auto& address : *resolved) EXPECT_TRUE(format_socket_address(address).ends_with(":4321"));
}

TEST(Listener, BindReportsTheRealPortAndBusyPortsFail) {
  auto first = bind_listener("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().diagnostic();
  auto text = format_socket_address(first->local);
  EXPECT_NE(text, "127.0.0.1:0");

  // Port 0 let the system choose; `first` still holds that port, which makes the second bind fail.
  auto second = bind_listener(text);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(), (std::vector<std::string>{"could not bind Orvo daemon to " + text,
                                                              "Address already in use (os error 98)"}));
}

TEST(Listener, ReadyLineIsCompactJson) {
  EXPECT_EQ(format_ready_line("[::1]:5", 77), "{\"address\":\"[::1]:5\",\"protocolVersion\":4,\"pid\":77}\n");
}

}  // namespace
}  // namespace orvo::daemon
