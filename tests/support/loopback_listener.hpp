#pragma once

// A listening TCP socket on 127.0.0.1 at a port the system picked, for
// tests that play a server by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <utility>

#include "platform/unique_fd.hpp"

namespace orvo::test_support {

// The listener (invalid when the system refused) and its port.
inline std::pair<platform::UniqueFd, std::uint16_t> listen_on_loopback() {
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 8) != 0)
    return {platform::UniqueFd(), 0};
  socklen_t length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return {std::move(listener), ntohs(address.sin_port)};
}

}  // namespace orvo::test_support
