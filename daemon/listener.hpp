#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/unique_fd.hpp"

namespace orvo::daemon {

// An IPv4 or IPv6 socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The standard text form: "a.b.c.d:port", or "[v6]:port" with "%scope"
// inside the brackets when the scope id is not 0.
std::string format_socket_address(const SocketAddress& address);

// IPv4 127.0.0.0/8, or exactly ::1. An IPv4-mapped address is not loopback.
bool is_loopback(const SocketAddress& address);

// A literal "a.b.c.d:port" or "[v6]:port" gives itself; otherwise the text
// is split at its last ":" and the host name goes through the resolver.
Result<std::vector<SocketAddress>> resolve_socket_addresses(std::string_view text);

struct Listener {
  platform::UniqueFd fd;
  SocketAddress local;  // as bound: port 0 has become the real port
};

// Resolves `bind` and listens on the first address that can be bound,
// failing with "could not bind Orvo daemon to " + `bind` over the cause.
Result<Listener> bind_listener(std::string_view bind);

}  // namespace orvo::daemon
