#pragma once

// TCP on the loopback interface, for talking to the local servers that
// agent programs run. Plain blocking sockets: each read and write is bounded
// by the socket's own time limits, which a time-out reports as EAGAIN.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "platform/unique_fd.hpp"

namespace orvo::platform {

class LoopbackStream {
 public:
  // Connects to 127.0.0.1:`port`; the attempt has no limit of its own.
  static Result<LoopbackStream> connect(std::uint16_t port);

  // Bounds every later read and write; zero means no bound.
  Result<void> set_time_limits(std::chrono::milliseconds limit);
  // Bounds later reads only; zero means no bound.
  Result<void> set_receive_limit(std::chrono::milliseconds limit);
  // Another descriptor of the same connection, with which another thread
  // can shut it down under a blocked read.
  Result<UniqueFd> duplicate() const;
  // Bytes read; 0 at the end of the stream.
  Result<std::size_t> read(std::span<char> into);
  // Fails with "failed to write whole buffer" when a write accepts nothing.
  Result<void> write_all(std::string_view bytes);
  // Shuts both directions down; failures are ignored.
  void shutdown_both();

  int fd() const { return fd_.get(); }

 private:
  explicit LoopbackStream(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// A port the system gave a listener on 127.0.0.1, free again once this
// returns: the listener is closed before the caller hands the number on.
// A failed bind is `bind_context` over the system error.
Result<std::uint16_t> reserve_loopback_port(std::string_view bind_context);

// Whether some socket now holds 127.0.0.1:`port` as its own end, so that a
// server told to listen there cannot: a listener, or a connection that the
// system gave that port.
bool loopback_port_taken(std::uint16_t port);

}  // namespace orvo::platform
