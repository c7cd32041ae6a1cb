#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/support/daemon_process.hpp"

namespace orvo::e2e {

// What one read from the daemon gave.
struct Received {
  enum class Kind { text, binary, closed, error, timeout } kind = Kind::timeout;
  std::string data;  // the message, or the error text

  bool is_text(std::string_view text) const { return kind == Kind::text && data == text; }
};

std::string describe(const Received& received);

struct WsOptions {
  std::string target = "/v1";
  std::optional<std::string> origin;
};

// A WebSocket client on its own io_context. Every wait is bounded; a read
// that times out stays outstanding and the next read continues it, so the
// connection stays usable.
class WsClient {
 public:
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and upgrades; nothing when the upgrade fails (`error` tells why).
  static std::unique_ptr<WsClient> connect(const std::string& host, std::uint16_t port, WsOptions options = {},
                                           std::string* error = nullptr);
  static std::unique_ptr<WsClient> connect(const ReadyLine& ready, WsOptions options = {},
                                           std::string* error = nullptr) {
    return connect(ready.host, ready.port, std::move(options), error);
  }

  bool send_text(std::string_view text);
  bool send_raw(std::string_view bytes);
  // Half-closes: the daemon reads the end of the stream.
  void finish_sending();
  bool send_binary(std::string_view bytes);
  bool ping();
  // Sends a close frame and waits for the daemon's end of the connection.
  bool close();

  Received read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until a pong has arrived (reading and keeping messages meanwhile).
  bool wait_pong(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Stops reading from the socket: the daemon's writes pile up in the kernel.
  void stop_reading();
  int pongs() const;

  // Sends a hello and returns the daemon's first answer.
  Received hello(std::string_view token = kTestToken, std::uint32_t version = 4);

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The hello a client sends.
std::string hello_json(std::string_view token = kTestToken, std::uint32_t version = 4);
// A request for `command` (its JSON text) with a fresh session and runtime.
std::string request_json(std::string_view request_id, std::string_view command);
std::string new_uuid();

// The daemon's hello as it is sent.
inline constexpr std::string_view kDaemonHello = R"({"type":"hello","protocolVersion":4,"daemonVersion":"0.1.0"})";

// Sends raw bytes and collects what comes back until the daemon closes the
// connection, the reply holds `until` (when given) or the time runs out.
std::string raw_exchange(const std::string& host, std::uint16_t port, std::string_view request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10), std::string_view until = {});

// A WebSocket upgrade request for `target`, with extra header lines.
std::string upgrade_request(std::string_view target, std::string_view extra_headers = "");

// A plain TCP connection that sends nothing; `closed_by_peer` tells whether
// the daemon has ended it (end of stream or reset) within the time.
class RawConnection {
 public:
  RawConnection(const std::string& host, std::uint16_t port);
  ~RawConnection();
  bool connected() const { return fd_ >= 0; }
  bool closed_by_peer(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

}  // namespace orvo::e2e

namespace orvo::e2e {

// The header of a masked client frame (FIN set) announcing `length` bytes,
// with the mask key 12 34 56 78.
std::string masked_frame_header(std::uint8_t opcode, std::uint64_t length);

// A WebSocket client on a plain socket with a tiny receive buffer that
// reads nothing after the upgrade until asked to, so the daemon's writes to
// it pile up; it can also send frames no library would. Sends give up after
// a second instead of blocking.
class RawWsClient {
 public:
  RawWsClient(const std::string& host, std::uint16_t port);
  ~RawWsClient();
  bool upgraded() const { return upgraded_; }
  // One masked text frame; false when the daemon stopped taking data in.
  bool send_text(std::string_view text);
  bool send_raw(std::string_view bytes);
  // Half-closes: the daemon reads the end of the stream.
  void finish_sending();
  // Bytes waiting in this end's receive queue.
  int unread_bytes() const;
  // Reads text messages until `count` arrived or the time ran out.
  std::vector<std::string> read_texts(std::size_t count, std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  bool upgraded_ = false;
  std::string pending_;
};

}  // namespace orvo::e2e
