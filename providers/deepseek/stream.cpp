#include "providers/deepseek/stream.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <limits>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/thread.hpp"
#include "base/uuid.hpp"
#include "json/text_reader.hpp"

namespace orvo::providers::deepseek {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
// The connection under the WebSocket. Its blocking reads take up to 64 KiB
// from the socket at a time (Beast's own reads are small), and before each
// one, which may wait, `before_read` runs: the messages that the last read
// gave are handed on there, together. The handshake's asynchronous reads
// come before any blocking one and go straight to the socket.
class ReadBatchingStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit ReadBatchingStream(net::io_context& io) : next_(io) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }
  const beast::tcp_stream& next_layer() const noexcept { return next_; }
  void set_before_read(std::function<void()> hook) { before_read_ = std::move(hook); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    if (net::buffer_size(buffers) == 0) return 0;
    if (held_.size() == 0) {
      if (before_read_) before_read_();
      held_.commit(next_.read_some(held_.prepare(kReadSize), ec));
      if (ec) return 0;
    }
    const auto copied = net::buffer_copy(buffers, held_.data());
    held_.consume(copied);
    return copied;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const auto got = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return got;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    return next_.write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return next_.write_some(buffers);
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  static constexpr std::size_t kReadSize = 64 * 1024;
  beast::tcp_stream next_;
  beast::flat_buffer held_;
  std::function<void()> before_read_;
};

// Closing shuts the socket down as for a plain connection.
void teardown(beast::role_type role, ReadBatchingStream& stream, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}
template <class Handler>
void async_teardown(beast::role_type role, ReadBatchingStream& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using WebSocket = websocket::stream<ReadBatchingStream>;

// Failures in a row after which the sessions hear that a stream is lost.
constexpr std::uint32_t kReportedFailure = 25;
constexpr std::size_t kMessageLimit = std::size_t{32} << 20;

// Connect and upgrade, both bounded by `limit`. Beast checks the 101
// answer whole (status, Upgrade, Connection, Sec-WebSocket-Accept).
bool open_stream(net::io_context& io, WebSocket& ws, std::uint16_t port, std::string_view path,
                 std::chrono::milliseconds limit) {
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  ws.read_message_max(kMessageLimit);
  auto& socket = beast::get_lowest_layer(ws);
  socket.expires_after(limit);
  beast::error_code result = net::error::would_block;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string target(path);
  socket.async_connect(net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port), [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    ws.async_handshake(host, target, [&](beast::error_code handshake) { result = handshake; });
  });
  io.restart();
  io.run();
  if (result) return false;
  // From here a read waits for the next event however long that takes;
  // the stop wakes it through the registered descriptor.
  socket.expires_never();
  return true;
}

json::Value read_event(std::string_view kind, std::string_view text) {
  auto value = json::parse(text);
  if (value) return std::move(*value);
  return build_deepseek_stream_error("DeepSeek Harness sent invalid " + std::string(kind) +
                                     " event JSON: " + value.error().message());
}

// Reads messages until the connection ends or `closed` is set. Beast
// answers pings and close frames and refuses what RFC 6455 forbids. The
// messages one read of the socket gave are routed together just before the
// next read: one wake-up of each session per read, and nothing held back
// while a read waits.
void read_messages(std::string_view kind, WebSocket& ws, DeepSeekEventRouter& router,
                   const DeepSeekStreamRegistry& registry) {
  std::vector<json::Value> batch;
  ws.next_layer().set_before_read([&] { route_deepseek_events(router, batch); });
  beast::flat_buffer buffer;
  while (!registry.closed.load()) {
    buffer.clear();
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) break;
    if (!ws.got_text()) continue;
    // A flat buffer holds the message in one piece: parsed where it lies.
    batch.push_back(read_event(kind, std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size())));
  }
  ws.next_layer().set_before_read(nullptr);
  route_deepseek_events(router, batch);
}

// Takes the kind's entry out, if the stop has not already.
void unregister(DeepSeekStreamRegistry& registry, std::string_view kind) {
  std::lock_guard lock(registry.mutex);
  registry.sockets.erase(kind);
}

}  // namespace

json::Value build_deepseek_stream_error(std::string_view message) {
  json::Value error{json::Object{}};
  error.insert("code", "internal");
  error.insert("message", message);
  error.insert("details", json::Object{});
  json::Value payload{json::Object{}};
  payload.insert("type", "stream/error");
  payload.insert("error", std::move(error));
  json::Value event{json::Object{}};
  event.insert("type", "server-request");
  event.insert("rpcId", "orvo-stream-" + Uuid::new_v4().to_string());
  event.insert("method", "stream/error");
  event.insert("payload", std::move(payload));
  return event;
}

void run_deepseek_event_socket(std::string_view kind, std::string_view path,
                               std::shared_ptr<DeepSeekEventRouter> router,
                               std::shared_ptr<DeepSeekStreamRegistry> registry, std::uint16_t port,
                               DeepSeekTimings timings) {
  net::io_context io;
  std::uint32_t failures = 0;
  bool first = true;
  while (!registry->closed.load()) {
    if (!std::exchange(first, false)) {
      std::this_thread::sleep_for(timings.reconnect_pause);
      if (registry->closed.load()) return;
    }
    WebSocket ws(io);
    if (!open_stream(io, ws, port, path, timings.handshake_limit)) {
      if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
      if (failures == kReportedFailure)
        route_deepseek_event(*router, build_deepseek_stream_error("DeepSeek Harness " + std::string(kind) +
                                                                  " event stream could not reconnect"));
      continue;
    }
    const int fd = ::fcntl(beast::get_lowest_layer(ws).socket().native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;  // no way to stop a read: this stream stays silent
    platform::UniqueFd duplicate(fd);
    {
      // Checked under the stop's lock: a stop between a bare check and the
      // registration would miss this socket, and the duplicate left in the
      // registry would hold the connection open after the stop.
      std::lock_guard lock(registry->mutex);
      if (registry->closed.load()) {
        ::shutdown(duplicate.get(), SHUT_RDWR);
        return;
      }
      registry->sockets[kind] = std::move(duplicate);
    }
    read_messages(kind, ws, *router, *registry);
    unregister(*registry, kind);
    failures = 0;
  }
}

Result<void> start_deepseek_event_thread(std::string_view kind, std::string_view path,
                                         std::shared_ptr<DeepSeekEventRouter> router,
                                         std::shared_ptr<DeepSeekStreamRegistry> registry, std::uint16_t port,
                                         DeepSeekTimings timings) {
  registry->live_threads.fetch_add(1);
  auto started = spawn_thread("orvo-deepseek-" + std::string(kind) + "-events", [=] {
    run_deepseek_event_socket(kind, path, router, registry, port, timings);
    registry->live_threads.fetch_sub(1);
  });
  if (!started) registry->live_threads.fetch_sub(1);
  return started;
}

void close_deepseek_streams(DeepSeekStreamRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  registry.closed.store(true);
  for (auto& [kind, socket] : registry.sockets) ::shutdown(socket.get(), SHUT_RDWR);
  registry.sockets.clear();
}

}  // namespace orvo::providers::deepseek
