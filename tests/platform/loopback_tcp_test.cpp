/*
 * Checks which loopback ports count as taken, using real sockets. A port that was merely reserved
 * counts as free, while one held by a listener or by the client end of a live connection counts as
 * taken.
 */
#include "platform/loopback_tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace orvo::platform {
namespace {

// The kernel picks the port when a socket binds to 0, so it has to be read back; it arrives in
// network byte order.
std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  return ntohs(address.sin_port);
}

UniqueFd listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // port 0: any free one
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

TEST(LoopbackPortTaken, ListenersAndConnectionEndsHoldAPortAReservedOneIsFree) {
  auto reserved = reserve_loopback_port("reserve");
  ASSERT_TRUE(reserved) << reserved.error().message();
  EXPECT_FALSE(loopback_port_taken(*reserved));

  auto server = listener();
  const auto server_port = local_port(server.get());
  EXPECT_TRUE(loopback_port_taken(server_port));

  // A client's own end: the port a connection took is one a server cannot
  // listen on while it lasts.
  auto client = LoopbackStream::connect(server_port);
  ASSERT_TRUE(client) << client.error().message();
  // Held in a variable so that the connection still stands when the client's port is checked.
  UniqueFd accepted(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  const auto client_port = local_port(client->fd());
  EXPECT_TRUE(loopback_port_taken(client_port));
}

}  // namespace
}  // namespace orvo::platform
