#include "providers/deepseek/stream.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <limits>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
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
using WebSocket = websocket::stream<beast::tcp_stream>;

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

void deliver(std::string_view kind, std::string_view text, DeepSeekEventRouter& router) {
  auto value = json::parse(text);
  if (value) {
    route_deepseek_event(router, std::move(*value));
    return;
  }
  route_deepseek_event(router, build_deepseek_stream_error("DeepSeek Harness sent invalid " + std::string(kind) +
                                                           " event JSON: " + value.error().message()));
}

// Reads messages until the connection ends or `closed` is set. Beast
// answers pings and close frames and refuses what RFC 6455 forbids.
void read_messages(std::string_view kind, WebSocket& ws, DeepSeekEventRouter& router,
                   const DeepSeekStreamRegistry& registry) {
  beast::flat_buffer buffer;
  while (!registry.closed.load()) {
    buffer.clear();
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) return;
    if (!ws.got_text()) continue;
    deliver(kind, beast::buffers_to_string(buffer.data()), router);
  }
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
