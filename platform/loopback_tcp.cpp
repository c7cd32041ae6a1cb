#include "platform/loopback_tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace orvo::platform {

namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Result<UniqueFd> new_socket() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail_errno();
  return fd;
}

}  // namespace

Result<LoopbackStream> LoopbackStream::connect(std::uint16_t port) {
  auto fd = ORVO_TRY(new_socket());
  const auto address = loopback_address(port);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail_errno();
  return LoopbackStream(std::move(fd));
}

namespace {

Result<void> set_limit(int fd, int option, std::chrono::milliseconds limit) {
  timeval value{};
  // 1500 ms becomes 1 s and 500000 µs; the remainder keeps `tv_usec` below one million, as
  // setsockopt demands.
  value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return fail_errno();
  return {};
}

}  // namespace

Result<void> LoopbackStream::set_time_limits(std::chrono::milliseconds limit) {
  ORVO_TRY_VOID(set_limit(fd_.get(), SO_RCVTIMEO, limit));
  return set_limit(fd_.get(), SO_SNDTIMEO, limit);
}

Result<void> LoopbackStream::set_receive_limit(std::chrono::milliseconds limit) {
  return set_limit(fd_.get(), SO_RCVTIMEO, limit);
}

Result<UniqueFd> LoopbackStream::duplicate() const {
  // Close-on-exec is set in the same call, so a child started by another thread cannot inherit the
  // copy and hold the connection open.
  UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return fail_errno();
  return copy;
}

Result<std::size_t> LoopbackStream::read(std::span<char> into) {
  while (true) {
    const auto got = ::recv(fd_.get(), into.data(), into.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return fail_errno();
  }
}

Result<void> LoopbackStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that hung up gives EPIPE, not a signal.
    const auto sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (sent == 0) return fail("failed to write whole buffer");
    // A send may take only part: if 4 of 10 bytes go out, the next round offers the other 6. After
    // a failure the caller cannot tell how many bytes had already left.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

void LoopbackStream::shutdown_both() { (void)::shutdown(fd_.get(), SHUT_RDWR); }

Result<std::uint16_t> reserve_loopback_port(std::string_view bind_context) {
  auto fd = ORVO_TRY(new_socket());
  // Port 0 lets the system choose; getsockname below then overwrites `address` with the chosen
  // port, in network byte order.
  auto address = loopback_address(0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail_errno(std::string(bind_context));
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail_errno();
  return ntohs(address.sin_port);
}

bool loopback_port_taken(std::uint16_t port) {
  auto fd = new_socket();
  if (!fd) return false;
  // As a server binds, so that only what would stop one counts.
  const int on = 1;
  (void)::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const auto address = loopback_address(port);
  // `errno` is read before `fd` is closed on return, which could change it. Other bind errors,
  // such as EACCES for a privileged port, count as not taken.
  return ::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
}

}  // namespace orvo::platform
