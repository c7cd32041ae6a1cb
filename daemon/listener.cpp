/*
 * Turns a bind text into a listening TCP socket. The text is first read as a numeric address, and
 * only if that fails is it split into host and port for the system resolver, so a literal needs no
 * lookup. The resulting addresses are tried in order until one can be bound and listened on, and
 * the kernel is then asked which address the socket really got. Ports sit in network byte order
 * inside SocketAddress and are converted when parsed or formatted.
 */
#include "daemon/listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace orvo::daemon {

namespace {

constexpr int kBacklog = 128;

// Accepts decimal digits after one optional plus sign, so "+8080" gives 8080, while "+" alone and
// "65536" give nothing. The limit of five digits keeps the sum at 99999 or less, far from
// overflow, before the range check.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Ten digits can reach 9999999999, which does not fit in 32 bits, so the sum is kept in 64 bits
// and compared with UINT32_MAX before it is narrowed.
std::optional<std::uint32_t> parse_scope_id(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<SocketAddress> parse_literal(std::string_view text) {
  SocketAddress address;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size test comes before the index, so a text ending in "]" is refused without reading
    // past its end. In "[::1]:80" the bracket is at 4, the colon at 5, and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    std::string_view host = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    // inet_pton takes no scope suffix, so it is cut off first: "fe80::1%3" leaves "fe80::1" and
    // scope 3. Only numeric scopes pass here.
    if (auto percent = host.find('%'); percent != std::string_view::npos) {
      auto parsed = parse_scope_id(host.substr(percent + 1));
      if (!parsed) return std::nullopt;
      scope = *parsed;
      host = host.substr(0, percent);
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    // The copy into a std::string supplies the terminating zero that inet_pton needs and a
    // string_view does not promise.
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    v6->sin6_scope_id = scope;
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &v4->sin_addr) != 1) {
    return std::nullopt;
  }
  v4->sin_family = AF_INET;
  v4->sin_port = htons(*port);
  address.length = sizeof(sockaddr_in);
  return address;
}

Result<platform::UniqueFd> listen_on(const SocketAddress& address) {
  // SOCK_CLOEXEC keeps the listening socket, and with it the port, from leaking into programs the
  // daemon executes.
  platform::UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail_errno();
  // Lets a restarted daemon take its old port while connections of the
  // previous run linger in TIME_WAIT.
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail_errno();
  if (::bind(fd.get(), address.get(), address.length) != 0) return fail_errno();
  if (::listen(fd.get(), kBacklog) != 0) return fail_errno();
  return fd;
}

}  // namespace

std::string format_socket_address(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  if (v6->sin6_scope_id != 0) {
    return fmt::format("[{}%{}]:{}", text, v6->sin6_scope_id, ntohs(v6->sin6_port));
  }
  return fmt::format("[{}]:{}", text, ntohs(v6->sin6_port));
}

bool is_loopback(const SocketAddress& address) {
  if (address.family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

Result<std::vector<SocketAddress>> resolve_socket_addresses(std::string_view text) {
  if (auto literal = parse_literal(text)) return std::vector<SocketAddress>{*literal};
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return fail("invalid port value");

  std::string host(text.substr(0, colon));
  // The family stays 0, AF_UNSPEC, so both IPv4 and IPv6 results come back. Fixing the socket type
  // avoids the same address being repeated for each type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // No service name is passed, so the port parsed above is written into each result below.
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return fail_errno();
    return fail(fmt::format("failed to lookup address information: {}", gai_strerror(rc)));
  }
  std::vector<SocketAddress> addresses;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    SocketAddress address;
    // The copy outlives the list, which is freed below. The family filter above makes sure the
    // address fits the storage and that the casts match.
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    if (entry->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(*port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(*port);
    }
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

Result<Listener> bind_listener(std::string_view bind) {
  const auto context_text = "could not bind Orvo daemon to " + std::string(bind);
  auto addresses = ORVO_TRY(context(resolve_socket_addresses(bind), context_text));
  std::optional<Error> last_error;
  for (const auto& address : addresses) {
    auto fd = listen_on(address);
    if (!fd) {
      last_error = std::move(fd.error());
      continue;
    }
    Listener listener{.fd = std::move(*fd), .local = {}};
    // getsockname reads the length as the room available and overwrites it with the size of the
    // address it stored.
    listener.local.length = sizeof listener.local.storage;
    if (::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&listener.local.storage),
                      &listener.local.length) != 0) {
      return fail_errno();
    }
    return listener;
  }
  // Reached without an error only when the address list was empty, so the loop never ran.
  if (!last_error) last_error = Error("could not resolve to any addresses");
  return fail(std::move(*last_error).context(context_text));
}

}  // namespace orvo::daemon
