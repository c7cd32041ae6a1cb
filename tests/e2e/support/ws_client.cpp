/*
 * Talks to the daemon over WebSocket in two ways: through Beast, for whole messages, and over bare
 * sockets, for control of the bytes themselves. The Beast client starts asynchronous operations
 * and pumps its io_context on the calling thread until a completion flag is set or time runs out,
 * so nothing progresses between calls. A read that times out stays pending for the next one to
 * wait on. The raw client does the upgrade by hand, writes masked frames itself and cuts replies
 * into texts from a buffer kept between calls.
 */
#include "tests/e2e/support/ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace orvo::e2e {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

std::string describe(const Received& received) {
  switch (received.kind) {
    case Received::Kind::text:
      return "text " + received.data;
    case Received::Kind::binary:
      return "binary of " + std::to_string(received.data.size()) + " bytes";
    case Received::Kind::closed:
      return "closed";
    case Received::Kind::error:
      return "error " + received.data;
    case Received::Kind::timeout:
      return "timeout";
  }
  return "?";
}

struct WsClient::Impl {
  // Declared before ws, which is built on it and has to be destroyed first.
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  bool reading = false;
  bool read_done = false;
  beast::error_code read_ec;
  int pongs = 0;
  bool stopped_reading = false;

  // Checks `done` before the clock, so an operation already finished succeeds even with a zero
  // timeout. The 5 ms slices bound how far the deadline is overrun while nothing happens.
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      // A context that ran out of work counts as stopped, and without a restart it would not run
      // the handlers of later operations.
      ioc.restart();
      ioc.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void start_read() {
    if (reading || stopped_reading) return;
    reading = true;
    read_done = false;
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      read_ec = ec;
      read_done = true;
      reading = false;
    });
  }

  bool write(std::string_view data, bool text) {
    bool done = false;
    beast::error_code ec;
    ws.text(text);
    ws.async_write(net::buffer(data), [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    // Large messages get a second per MiB on top: a sanitizer build on a busy
    // machine reads tens of MiB far slower than the plain build.
    auto limit = std::chrono::seconds(10) + std::chrono::seconds(data.size() >> 20);
    // A 3 MiB message gets 13 seconds. On a timeout, closing the socket aborts the write, and the
    // second wait lets its handler run while `done` and `ec` still exist.
    if (!run_until([&] { return done; }, limit)) {
      beast::get_lowest_layer(ws).socket().close();
      run_until([&] { return done; }, std::chrono::seconds(10));
      return false;
    }
    return !ec;
  }

  void shut() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    // Closing aborts what is pending; run() then delivers those handlers while the Impl they point
    // to is still alive.
    ioc.restart();
    ioc.run();
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() { impl_->shut(); }

std::unique_ptr<WsClient> WsClient::connect(const std::string& host, std::uint16_t port, WsOptions options,
                                            std::string* error) {
  auto impl = std::make_unique<Impl>();
  auto& stream = beast::get_lowest_layer(impl->ws);
  // One limit of ten seconds covers connect and handshake together. The 15 second waits are
  // longer, so that Beast's timer ends the operation and its handler runs first.
  stream.expires_after(std::chrono::seconds(10));
  beast::error_code ec;
  bool done = false;
  // `host` must be a numeric address: make_address does no lookup and throws on a name.
  tcp::endpoint endpoint(net::ip::make_address(host), port);
  stream.async_connect(endpoint, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  impl->run_until([&] { return done; }, std::chrono::seconds(15));
  if (!ec) {
    impl->ws.set_option(websocket::stream_base::decorator([origin = options.origin](websocket::request_type& req) {
      if (origin) req.set(beast::http::field::origin, *origin);
    }));
    done = false;
    std::string host_field = host + ":" + std::to_string(port);
    impl->ws.async_handshake(host_field, options.target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    impl->run_until([&] { return done; }, std::chrono::seconds(15));
  }
  // Without this the limit set for the handshake would also end later reads and writes.
  stream.expires_never();
  if (ec || !done) {
    // Read before shut(), which can run a late handler that overwrites ec.
    if (error) *error = done ? ec.message() : "timed out";
    impl->shut();
    return nullptr;
  }
  // Beast calls this from within its read operations, so a pong is not counted until something is
  // reading.
  impl->ws.control_callback([raw = impl.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++raw->pongs;
  });
  impl->ws.read_message_max(64 * 1024 * 1024);
  // Each message goes out as a single frame, whatever its size.
  impl->ws.auto_fragment(false);
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

bool WsClient::send_text(std::string_view text) { return impl_->write(text, true); }
bool WsClient::send_binary(std::string_view bytes) { return impl_->write(bytes, false); }

// True means that the ping was sent; wait_pong tells whether it was answered.
bool WsClient::ping() {
  bool done = false;
  beast::error_code ec;
  impl_->ws.async_ping({}, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  impl_->run_until([&] { return done; }, std::chrono::seconds(10));
  return done && !ec;
}

bool WsClient::close() {
  bool done = false;
  beast::error_code ec;
  impl_->ws.async_close(websocket::close_code::normal, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  impl_->run_until([&] { return done; }, std::chrono::seconds(10));
  return done && !ec;
}

Received WsClient::read(std::chrono::milliseconds timeout) {
  impl_->start_read();
  if (!impl_->run_until([&] { return impl_->read_done; }, timeout)) return {Received::Kind::timeout, ""};
  impl_->read_done = false;
  Received received;
  if (impl_->read_ec == websocket::error::closed) {
    received.kind = Received::Kind::closed;
  } else if (impl_->read_ec) {
    received.kind = Received::Kind::error;
    received.data = impl_->read_ec.message();
  } else {
    received.kind = impl_->ws.got_text() ? Received::Kind::text : Received::Kind::binary;
    received.data = beast::buffers_to_string(impl_->buffer.data());
  }
  // Beast appends to the buffer, so leftovers would run into the next message.
  impl_->buffer.clear();
  return received;
}

// Only pongs counted after the call starts matter. A message or error that arrives first ends the
// read, and with it the counting of pongs, so the wait stops there and the result is false unless
// a pong came too.
bool WsClient::wait_pong(std::chrono::milliseconds timeout) {
  int before = impl_->pongs;
  impl_->start_read();
  return impl_->run_until([&] { return impl_->pongs > before || impl_->read_done; }, timeout) &&
         impl_->pongs > before;
}

// With a small receive buffer and no new reads the peer's writes soon back up. A read already
// pending is not cancelled.
void WsClient::stop_reading() {
  impl_->stopped_reading = true;
  int size = 4096;
  ::setsockopt(beast::get_lowest_layer(impl_->ws).socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &size,
               sizeof size);
}

int WsClient::pongs() const { return impl_->pongs; }

Received WsClient::hello(std::string_view token, std::uint32_t version) {
  if (!send_text(hello_json(token, version))) return {Received::Kind::error, "could not send hello"};
  return read();
}

std::string new_uuid() {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(mutex);
  std::uint64_t high = random(), low = random();
  // Puts in the version 4 and variant bits of a random UUID: a group f123 becomes 4123, and a
  // leading ffff in `low` becomes bfff.
  high = (high & 0xFFFFFFFFFFFF0FFFull) | 0x4000ull;
  low = (low & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  return text;
}

// The token goes in as it stands, so it must need no JSON escaping.
std::string hello_json(std::string_view token, std::uint32_t version) {
  return R"({"type":"hello","protocolVersion":)" + std::to_string(version) + R"(,"token":")" + std::string(token) +
         R"(","clientId":")" + new_uuid() + R"("})";
}

// `command` must be a complete JSON value, since it is inserted without quotes. Session and
// runtime are new on each call, so requests made here share neither.
std::string request_json(std::string_view request_id, std::string_view command) {
  return R"({"type":"request","requestId":")" + std::string(request_id) + R"(","sessionId":")" + new_uuid() +
         R"(","runtimeId":")" + new_uuid() + R"(","command":)" + std::string(command) + "}";
}

namespace {

int connect_tcp(const std::string& host, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (host.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
    length = sizeof *v4;
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the end of the stream; false when the time ran out first.
bool read_to_end(int fd, std::string* out, std::chrono::milliseconds timeout, std::string_view until = {}) {
  auto deadline = Clock::now() + timeout;
  char buffer[4096];
  while (true) {
    // Polls at least once, so that a zero timeout still looks.
    auto left = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A reset counts as the end just like an orderly close, so closed_by_peer is true for both.
    if (got <= 0) return true;
    if (out) out->append(buffer, static_cast<std::size_t>(got));
    if (out && !until.empty() && out->find(until) != std::string::npos) return true;
  }
}

}  // namespace

std::string raw_exchange(const std::string& host, std::uint16_t port, std::string_view request,
                         std::chrono::milliseconds timeout, std::string_view until) {
  int fd = connect_tcp(host, port);
  if (fd < 0) return "<connect failed>";
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A peer may refuse and close before taking the whole request, so its reply is still read.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  if (!read_to_end(fd, &reply, timeout, until)) reply += "<timeout>";
  ::close(fd);
  return reply;
}

// Each extra header must bring its own line end, since the one added last is the blank line that
// ends the request.
std::string upgrade_request(std::string_view target, std::string_view extra_headers) {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(extra_headers) + "\r\n";
}

RawConnection::RawConnection(const std::string& host, std::uint16_t port) : fd_(connect_tcp(host, port)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  return fd_ >= 0 && read_to_end(fd_, nullptr, timeout);
}

}  // namespace orvo::e2e

namespace orvo::e2e {

RawWsClient::RawWsClient(const std::string& host, std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // TCP window scaling is agreed in the handshake, so the buffer size has to be set before
  // connect.
  int size = 4096;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // A peer that stops reading makes send fail after a second, so send_raw returns false instead of
  // blocking for good.
  timeval send_timeout{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  auto request = upgrade_request("/v1");
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
  // The 101 response, byte by byte so that nothing after it is taken.
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::read(fd_, &c, 1) == 1) head.push_back(c);
  upgraded_ = head.starts_with("HTTP/1.1 101");
}

RawWsClient::~RawWsClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Length 5 gives the byte 0x85; 300 gives 0xFE 0x01 0x2C, highest byte first; above 65535 eight
// length bytes follow 0xFF. The top bit marks the frame as masked, which the protocol demands of
// clients.
std::string masked_frame_header(std::uint8_t opcode, std::uint64_t length) {
  std::string header;
  header.push_back(static_cast<char>(0x80 | opcode));
  if (length < 126) {
    header.push_back(static_cast<char>(0x80 | length));
  } else if (length <= 0xFFFF) {
    header.push_back(static_cast<char>(0x80 | 126));
    for (int shift = 8; shift >= 0; shift -= 8) header.push_back(static_cast<char>((length >> shift) & 0xFF));
  } else {
    header.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  // send_text must use this same key. No byte of it may be zero, as append() would stop there.
  header.append("\x12\x34\x56\x78");
  return header;
}

bool RawWsClient::send_text(std::string_view text) {
  std::string frame = masked_frame_header(0x1, text.size());
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  for (std::size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  return send_raw(frame);
}

// False can mean that part of the bytes went out, which leaves the peer in the middle of a frame.
bool RawWsClient::send_raw(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void RawWsClient::finish_sending() { ::shutdown(fd_, SHUT_WR); }

int RawWsClient::unread_bytes() const {
  int bytes = 0;
  ::ioctl(fd_, FIONREAD, &bytes);
  return bytes;
}

std::vector<std::string> RawWsClient::read_texts(std::size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::string> texts;
  auto deadline = Clock::now() + timeout;
  while (texts.size() < count) {
    // Server frames are unmasked: opcode byte, length, payload.
    if (pending_.size() >= 2) {
      std::size_t length = static_cast<unsigned char>(pending_[1]) & 0x7F;
      std::size_t header = 2;
      if (length == 126 && pending_.size() >= 4) {
        length = (static_cast<std::size_t>(static_cast<unsigned char>(pending_[2])) << 8) |
                 static_cast<unsigned char>(pending_[3]);
        header = 4;
      }
      // A frame with 300 bytes starts 0x81 0x7E 0x01 0x2C, giving header 4 and 304 bytes to wait
      // for. If the two length bytes are not here yet, header stays 2 and more is read.
      if (length < 126 || header == 4) {
        if (pending_.size() >= header + length) {
          texts.push_back(pending_.substr(header, length));
          // Bytes of a following frame stay in pending_, for the next round or the next call.
          pending_.erase(0, header + length);
          continue;
        }
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[65536];
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
  return texts;
}

}  // namespace orvo::e2e
