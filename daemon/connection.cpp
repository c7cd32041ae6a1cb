#include "daemon/connection.hpp"

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "daemon/routing.hpp"
#include "daemon/server_config.hpp"
#include "daemon/token.hpp"
#include "daemon/upgrade.hpp"
#include "protocol/client_message.hpp"
#include "protocol/version.hpp"

namespace orvo::daemon {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kHandshakeTimeout = 5000ms;
// How long one pass of the connection loop waits for client data before it
// looks at its outbound queue and the shutdown flag again.
constexpr auto kLoopPoll = 25ms;
constexpr std::size_t kWebSocketBufferBytes = 131'072;

Error error_from(const beast::error_code& ec) {
  // Boost's system category maps onto the standard one; Beast's and Asio's
  // own categories keep their codes behind std::error_code.
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error::from_code(ec);
}

// Frees the slot however the thread ends.
class SlotRelease {
 public:
  explicit SlotRelease(std::shared_ptr<std::atomic<std::size_t>> live) : live_(std::move(live)) {}
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;
  ~SlotRelease() { live_->fetch_sub(1); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> live_;
};

// One connection's socket and WebSocket session, driven by its own
// io_context on the connection's thread: Asio's blocking reads ignore
// socket time-outs, and a Beast stream is dead after any error, so every
// wait is an asynchronous operation bounded by run slices or expiries.
// Only this thread touches the socket.
class Session {
 public:
  explicit Session(ConnectionInputs& inputs) : inputs_(inputs), ws_(ioc_) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { close(); }

  Result<void> serve() {
    ORVO_TRY_VOID(adopt_socket());
    ORVO_TRY_VOID(context(upgrade(), "WebSocket handshake failed"));
    auto hello = ORVO_TRY(wait_for_hello());
    if (!hello) return {};
    return run_loop(std::move(*hello));
  }

 private:
  Result<void> adopt_socket() {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(inputs_.socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      return fail_errno();
    }
    beast::error_code ec;
    auto protocol = local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    beast::get_lowest_layer(ws_).socket().assign(protocol, inputs_.socket.get(), ec);
    if (ec) return fail(error_from(ec));
    inputs_.socket.release();
    // Events are small frames written as they come: Nagle's algorithm would
    // hold one back until the client's delayed acknowledgement (up to 40 ms).
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
    return {};
  }

  // Runs the io_context until `done()`. With `watch_shutdown`, gives up
  // (false) once the daemon is stopping.
  template <class Done>
  bool run_until(Done done, bool watch_shutdown) {
    while (!done()) {
      if (watch_shutdown && inputs_.shutdown.is_set()) return false;
      ioc_.restart();
      ioc_.run_one_for(kLoopPoll);
    }
    return true;
  }

  Result<void> upgrade() {
    auto& stream = beast::get_lowest_layer(ws_);
    stream.expires_after(kHandshakeTimeout);

    // The request is read here, not by the WebSocket layer, so that the
    // daemon's own rules can answer before the upgrade.
    http::request_parser<http::empty_body> parser;
    beast::flat_buffer buffer;
    bool done = false;
    beast::error_code ec;
    http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    run_until([&] { return done; }, false);
    if (ec) return fail(error_from(ec));
    const auto& request = parser.get();

    if (websocket::is_upgrade(request)) {
      std::optional<std::string_view> origin;
      if (auto it = request.find(http::field::origin); it != request.end()) origin = it->value();
      if (auto rejection = check_upgrade_request(request.target(), origin, inputs_.config->allowed_origins)) {
        auto bytes = build_http_rejection(rejection->status, rejection->body);
        done = false;
        net::async_write(stream, net::buffer(bytes), [&](beast::error_code e, std::size_t) {
          ec = e;
          done = true;
        });
        run_until([&] { return done; }, false);
        if (ec) return fail(error_from(ec));
        return fail(fmt::format("HTTP error: {} {}", rejection->status, reason_phrase(rejection->status)));
      }
    }

    ws_.read_message_max(kHandshakeMessageLimit);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWebSocketBufferBytes);
    done = false;
    // Answers invalid upgrade requests itself, as the library does.
    ws_.async_accept(request, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    run_until([&] { return done; }, false);
    if (ec) return fail(error_from(ec));
    return {};
  }

  void start_read() {
    read_done_ = false;
    ws_.async_read(read_buffer_, [this](beast::error_code ec, std::size_t) {
      read_ec_ = ec;
      read_done_ = true;
    });
  }

  // The daemon's hello once the client's hello passed its checks; nothing
  // when the client was refused (and told so).
  Result<std::optional<protocol::Hello>> wait_for_hello() {
    auto& stream = beast::get_lowest_layer(ws_);
    while (true) {
      stream.expires_after(kHandshakeTimeout);
      start_read();
      run_until([&] { return read_done_; }, false);
      if (read_ec_ == websocket::error::closed) return fail("client closed during daemon handshake");
      if (read_ec_) return fail(error_from(read_ec_));
      if (!ws_.got_text()) {
        read_buffer_.clear();
        continue;
      }
      auto text = beast::buffers_to_string(read_buffer_.data());
      read_buffer_.clear();
      auto message = ORVO_TRY(protocol::parse_client_message_text(text));
      auto* hello = std::get_if<protocol::Hello>(&message);
      if (hello == nullptr) return fail("first daemon message was not a hello");

      if (hello->protocol_version != protocol::kProtocolVersion) {
        ORVO_TRY_VOID(write_message(RejectedMessage{fmt::format("protocol {} is unsupported; expected {}",
                                                                hello->protocol_version, protocol::kProtocolVersion)},
                                    false));
        return std::nullopt;
      }
      if (!check_daemon_token(inputs_.token, hello->token)) {
        ORVO_TRY_VOID(write_message(RejectedMessage{"authentication failed"}, false));
        return std::nullopt;
      }
      ORVO_TRY_VOID(write_message(
          HelloMessage{.protocol_version = protocol::kProtocolVersion, .daemon_version = std::string(kDaemonVersion)}, false));
      ws_.read_message_max(kMessageLimit);
      stream.expires_never();
      return std::move(*hello);
    }
  }

  // Writes one message as one unfragmented text frame. With
  // `watch_shutdown`, a write that a client does not take in stops waiting
  // once the daemon is stopping.
  Result<void> write_message(const ServerMessage& message, bool watch_shutdown) {
    write_text_ = ORVO_TRY(serialize_server_message(message));
    if (!ws_.is_open()) return fail("WebSocket connection is closed");
    bool done = false;
    beast::error_code ec;
    ws_.text(true);
    ws_.async_write(net::buffer(write_text_), [&done, &ec](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!run_until([&] { return done; }, watch_shutdown)) {
      // The handler still refers to `done`: let it run before leaving.
      close();
      return fail("daemon is shutting down");
    }
    if (ec) return fail(error_from(ec));
    return {};
  }

  Result<void> run_loop(protocol::Hello hello) {
    auto [outbound, queue] = channel<ServerMessage>();
    auto& hub = *inputs_.server->hub;
    // A message queued while the loop waits on the socket ends the wait, so
    // events go out as they come rather than at the next poll.
    queue.set_notify([this] { ioc_.stop(); });
    queue_ = &queue;
    const std::uint64_t connection_id = hub.register_connection_with_replay(hello.resume_from, outbound);
    auto result = loop(queue, outbound, connection_id);
    // End steps: nothing is queued for this connection any more, and what
    // is still queued is dropped unwritten.
    hub.unregister_connection(connection_id);
    queue.set_notify(nullptr);
    queue_ = nullptr;
    return result;
  }

  Result<void> loop(OutboundReceiver& queue, const OutboundSender& outbound, std::uint64_t connection_id) {
    start_read();
    while (true) {
      if (inputs_.shutdown.is_set()) return {};
      while (true) {
        auto message = queue.try_recv();
        if (!message) break;
        if (!write_message(*message, true)) return {};
      }
      if (!read_done_) {
        // Restart before the last look at the queue: a message sent after
        // this point stops the wait below at once; one sent before is seen.
        ioc_.restart();
        if (queue.size() > 0) continue;
        ioc_.run_for(kLoopPoll);
      }
      if (!read_done_) continue;

      if (read_ec_ == websocket::error::closed) return {};
      if (read_ec_) return fail(error_from(read_ec_).context("Orvo daemon WebSocket failed"));
      if (ws_.got_text()) {
        auto text = beast::buffers_to_string(read_buffer_.data());
        read_buffer_.clear();
        auto handled = handle_text(text, outbound, connection_id);
        if (!handled) return handled;
        if (inputs_.shutdown.is_set()) return {};
      } else {
        read_buffer_.clear();
      }
      start_read();
    }
  }

  Result<void> handle_text(std::string_view text, const OutboundSender& outbound, std::uint64_t connection_id) {
    auto message = protocol::parse_client_message_text(text);
    if (!message) {
      std::string line = "orvo-daemon ignored invalid message: " + message.error().message() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      return {};
    }
    if (auto* request = std::get_if<protocol::Request>(&*message)) {
      route_request(*inputs_.server, std::move(*request), outbound, connection_id);
      return {};
    }
    if (std::holds_alternative<protocol::Shutdown>(*message)) {
      if (!inputs_.config->allow_shutdown) {
        return write_message(RejectedMessage{"daemon shutdown is managed by its service owner"}, true);
      }
      ORVO_TRY_VOID(write_message(ShuttingDownMessage{}, true));
      inputs_.shutdown.set();
    }
    // A second hello changes nothing and gets no answer.
    return {};
  }

  // Closes the socket without a close frame and lets every outstanding
  // handler finish, so none is left referring to this object.
  void close() {
    // No wake-up may stop the run below while handlers are still pending.
    if (queue_ != nullptr) queue_->set_notify(nullptr);
    auto& socket = beast::get_lowest_layer(ws_).socket();
    beast::error_code ignored;
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      socket.close(ignored);
    }
    ioc_.restart();
    ioc_.run();
  }

  ConnectionInputs& inputs_;
  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer read_buffer_;
  // The outbound queue while the loop runs; its wake-up stops ioc_.
  OutboundReceiver* queue_ = nullptr;
  bool read_done_ = false;
  beast::error_code read_ec_;
  std::string write_text_;
};

}  // namespace

Result<void> handle_connection(ConnectionInputs& inputs) {
  Session session(inputs);
  return session.serve();
}

void run_connection_thread(ConnectionInputs inputs) {
  SlotRelease release(inputs.live_connections);
  auto result = handle_connection(inputs);
  if (!result) {
    std::string line = "orvo-daemon connection ended: " + result.error().diagnostic() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace orvo::daemon
