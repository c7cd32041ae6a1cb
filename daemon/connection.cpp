#include "daemon/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "daemon/admission.hpp"
#include "daemon/delivery.hpp"
#include "daemon/diagnostics.hpp"
#include "daemon/routing.hpp"
#include "daemon/server_config.hpp"
#include "base/spin_wait.hpp"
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

// The hello must arrive within this time of the upgrade, and the upgrade
// request within this time of the connect.
constexpr auto kHandshakeTimeout = 5000ms;
// The longest a connection that is ending waits for its last bytes (a
// shuttingDown, a close reply) to be taken by the client.
constexpr auto kClosingTimeout = 5000ms;
constexpr std::size_t kWebSocketBufferBytes = 131'072;
// Messages below this size are copied into the outgoing chunk, so that many
// small ones leave in one system call; larger ones are written from their
// shared text.
constexpr std::size_t kCopyBelow = 16 * 1024;
constexpr std::size_t kChunkBytes = 64 * 1024;
// Written chunks a connection keeps for its next writes.
constexpr std::size_t kSpareChunks = 2;
// How long a connection looks for an answer after handing on a request,
// before it sleeps.
constexpr auto kAnswerSpin = 100us;
// How long it looks for the client's next message after an answer.
constexpr auto kInputSpin = 300us;
// The most bytes of queued messages taken into one gathered write.
constexpr std::size_t kBatchBytes = 1024 * 1024;

Error error_from(const beast::error_code& ec) {
  // Boost's system category maps onto the standard one; Beast's and Asio's
  // own categories keep their codes behind std::error_code.
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error::from_code(ec);
}

// Frees the slot however the thread ends, unless it passed to the
// connection that took this one's place.
class SlotRelease {
 public:
  SlotRelease(std::shared_ptr<std::atomic<std::size_t>> live, std::shared_ptr<PendingConnection> pending)
      : live_(std::move(live)), pending_(std::move(pending)) {}
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;
  ~SlotRelease() {
    if (!pending_ || pending_->owns_slot()) live_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> live_;
  std::shared_ptr<PendingConnection> pending_;
};

// Takes the connection out of the admission's list of connections before
// their hello; it must happen before the socket closes.
void leave_admission(ConnectionInputs& inputs) {
  if (inputs.admission && inputs.pending) inputs.admission->leave(*inputs.pending);
}

// A server frame's header for a text of `length` bytes, written into `out`;
// returns its size. A server frame is never masked.
std::size_t text_frame_header(std::size_t length, char (&out)[10]) {
  out[0] = static_cast<char>(0x81);  // FIN, text
  if (length < 126) {
    out[1] = static_cast<char>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>(length >> (8 * (7 - i)));
  return 10;
}

// The write side of a connection's socket, shared with the threads that
// queue messages for it. While the connection's own writes are idle, the
// thread that queues writes the queue out itself, in one system call that
// never waits: the connection thread is woken for an event only to help
// with a delivery to many connections, and an answer's wake-up only tells
// it to look for the client's next request.
// What the socket does not take at once is left to the connection
// thread, which writes it before anything else; so is everything while that
// thread writes. A wake-up of the connection's io_context is safe after the
// connection is gone (it is disarmed first).
class SharedWriteSide {
 public:
  explicit SharedWriteSide(net::io_context& ioc) : ioc_(&ioc) {}
  SharedWriteSide(const SharedWriteSide&) = delete;
  SharedWriteSide& operator=(const SharedWriteSide&) = delete;

  // In the lock order: never taken under the hub lock; taken before a
  // queue's lock (direct writes take from the queue under it).
  std::mutex& mutex() { return mutex_; }

  // The rest are called with mutex() held, from the connection thread.
  // Whether the connection's own writes are idle, so that others may write.
  void set_idle_locked(bool idle) { idle_ = idle; }
  // The bytes a direct write left unsent; they go out before anything else.
  std::string take_unsent_locked() { return std::exchange(unsent_, {}); }
  // The errno of a failed direct write, or 0.
  int error_locked() const { return error_; }
  // Direct writes go to `fd` and take from `queue` (whose takes all run
  // under mutex(), so they never interleave) until disarm_writes().
  void arm_locked(int fd, OutboundReceiver& queue) {
    fd_ = fd;
    queue_ = &queue;
  }

  void disarm_writes() {
    std::lock_guard lock(mutex_);
    fd_ = -1;
    queue_ = nullptr;
  }
  // Runs `handler` on the connection's thread, unless it no longer takes
  // any.
  void post(std::function<void()> handler) {
    std::lock_guard lock(wake_mutex_);
    if (ioc_ != nullptr) net::post(*ioc_, std::move(handler));
  }

  // No direct writes and no wake-ups any more.
  void disarm() {
    std::lock_guard lock(mutex_);
    fd_ = -1;
    queue_ = nullptr;
    std::lock_guard wake_lock(wake_mutex_);
    ioc_ = nullptr;
  }

  // Counts the wake-ups, for a connection that looks for one without
  // sleeping.
  std::uint64_t wakes() const { return wakes_.load(std::memory_order_acquire); }

  // The queue's wake-up: runs on the thread that made the queue non-empty,
  // outside the hub and queue locks.
  void on_queued() {
    // A delivery's write waits for the write lock, and the helpers of one
    // to many connections are woken. Any other sender (a request's answer)
    // writes only if the lock is free: the connection thread may hold it
    // for a whole write, and the sender need not wait for it. Never called
    // by the connection thread while it holds the lock.
    if (Delivery::waking()) return wake();
    const bool delivering = Delivery::in_progress();
    std::unique_lock lock(mutex_, std::defer_lock);
    if (delivering) {
      lock.lock();
    } else if (!lock.try_lock()) {
      return wake();
    }
    if (!idle_ || fd_ < 0 || queue_ == nullptr) return wake();
    auto batch = queue_->try_recv_batch(kBatchBytes);
    // Overflowed: the connection ends itself.
    if (!batch) return wake();
    if (batch->empty()) return;
    write_locked(*batch);
    // More than one batch waited, or the socket left some over: the
    // connection thread writes the rest.
    if (!idle_ || queue_->size() != 0) return wake();
    // An answer is out: the connection thread is told, asleep or not, so
    // that it looks for the client's next request instead of sleeping
    // until it comes.
    if (!delivering) wake();
  }

 private:
  void wake() {
    std::lock_guard lock(wake_mutex_);
    wakes_.fetch_add(1, std::memory_order_release);
    if (ioc_ != nullptr) net::post(*ioc_, [] {});
  }

  void write_locked(const std::vector<MessageText>& batch) {
    // Small texts are copied behind their headers, large ones written from
    // their shared text; reserved first, so that the pointers hold.
    std::size_t copied = 0;
    for (const auto& text : batch) copied += 10 + (text->size() < kCopyBelow ? text->size() : 0);
    scratch_.clear();
    scratch_.reserve(copied);
    segments_.clear();
    std::size_t run_start = 0;
    auto end_run = [&] {
      if (scratch_.size() > run_start) segments_.push_back({scratch_.data() + run_start, scratch_.size() - run_start});
      run_start = scratch_.size();
    };
    for (const auto& text : batch) {
      char header[10];
      scratch_.append(header, text_frame_header(text->size(), header));
      if (text->size() < kCopyBelow) {
        scratch_.append(*text);
      } else {
        end_run();
        segments_.push_back({const_cast<char*>(text->data()), text->size()});
      }
    }
    end_run();

    msghdr message{};
    message.msg_iov = segments_.data();
    message.msg_iovlen = segments_.size();
    ssize_t sent = -1;
    do {
      sent = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        error_ = errno;
        idle_ = false;
        return;
      }
      sent = 0;
    }
    auto skip = static_cast<std::size_t>(sent);
    for (const auto& segment : segments_) {
      if (skip >= segment.iov_len) {
        skip -= segment.iov_len;
        continue;
      }
      unsent_.append(static_cast<const char*>(segment.iov_base) + skip, segment.iov_len - skip);
      skip = 0;
    }
    if (!unsent_.empty()) idle_ = false;
    // A replay's batch would otherwise stay reserved for the connection's
    // life.
    if (scratch_.capacity() > kChunkBytes) std::string().swap(scratch_);
  }

  std::mutex mutex_;  // guards everything below but ioc_
  // Guards ioc_; taken last, alone or under mutex_.
  std::mutex wake_mutex_;
  net::io_context* ioc_;
  int fd_ = -1;
  OutboundReceiver* queue_ = nullptr;
  bool idle_ = false;
  std::string unsent_;
  int error_ = 0;
  std::string scratch_;
  std::vector<iovec> segments_;
  std::atomic<std::uint64_t> wakes_ = 0;
};

// The bytes waiting for the socket, in order: our messages as whole
// unfragmented text frames, and what the WebSocket layer writes itself (the
// 101 answer, pongs, close frames). One gathered write runs at a time and
// takes everything waiting when it starts; while none runs, other threads
// may write to the socket directly (SharedWriteSide).
class Outbox {
 public:
  Outbox(beast::tcp_stream& stream, SharedWriteSide& share) : stream_(stream), share_(share) {}

  template <class ConstBufferSequence>
  std::size_t append_copy(const ConstBufferSequence& buffers) {
    std::size_t total = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::const_buffer buffer(*it);
      append_bytes({static_cast<const char*>(buffer.data()), buffer.size()});
      total += buffer.size();
    }
    return total;
  }

  // A server frame is never masked: the header and the text as they are.
  void append_frame(const MessageText& text) {
    char header[10];
    append_bytes({header, text_frame_header(text->size(), header)});
    if (text->size() < kCopyBelow) {
      append_bytes(*text);
    } else {
      pending_.push_back(Chunk{.bytes = {}, .shared = text});
    }
  }

  void kick() {
    std::lock_guard lock(share_.mutex());
    kick_locked();
  }

  // Starts a gathered write unless one runs, the bytes that a direct write
  // left unsent first; tells the shared write side whether the socket is
  // free for direct writes.
  void kick_locked() {
    if (writing_ || error_) return;
    if (int direct_error = share_.error_locked(); direct_error != 0) {
      error_ = beast::error_code(direct_error, boost::system::system_category());
      pending_.clear();
      return;
    }
    if (auto unsent = share_.take_unsent_locked(); !unsent.empty()) {
      pending_.push_front(Chunk{.bytes = std::move(unsent), .shared = {}});
    }
    share_.set_idle_locked(pending_.empty());
    if (pending_.empty()) return;
    writing_ = true;
    in_flight_.swap(pending_);
    buffers_.clear();
    for (const auto& chunk : in_flight_) {
      const std::string& bytes = chunk.shared ? *chunk.shared : chunk.bytes;
      buffers_.emplace_back(bytes.data(), bytes.size());
    }
    net::async_write(stream_, buffers_, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(share_.mutex());
      writing_ = false;
      recycle_in_flight();
      if (ec) {
        error_ = ec;
        pending_.clear();
        return;
      }
      kick_locked();
    });
  }

  bool busy() const { return writing_ || !pending_.empty(); }
  bool failed() const { return static_cast<bool>(error_); }
  const beast::error_code& error() const { return error_; }

 private:
  struct Chunk {
    std::string bytes;
    MessageText shared;
  };

  void append_bytes(std::string_view bytes) {
    if (pending_.empty() || pending_.back().shared || pending_.back().bytes.size() >= kChunkBytes) {
      pending_.push_back(Chunk{});
      auto& chunk = pending_.back().bytes;
      if (!spare_.empty()) {
        chunk.swap(spare_.back());
        spare_.pop_back();
      }
      chunk.reserve(std::max(kChunkBytes, bytes.size()));
    }
    pending_.back().bytes.append(bytes);
  }

  // Keeps a few written chunks for the next writes: a fresh 64 KiB block
  // per gathered write would go back to the system and fault in again.
  void recycle_in_flight() {
    for (auto& chunk : in_flight_) {
      if (chunk.shared || spare_.size() >= kSpareChunks || chunk.bytes.capacity() > kChunkBytes) continue;
      chunk.bytes.clear();
      spare_.push_back(std::move(chunk.bytes));
    }
    in_flight_.clear();
  }

  beast::tcp_stream& stream_;
  SharedWriteSide& share_;
  std::deque<Chunk> pending_;
  std::deque<Chunk> in_flight_;
  std::vector<std::string> spare_;  // emptied chunks, their blocks kept
  std::vector<net::const_buffer> buffers_;
  bool writing_ = false;
  beast::error_code error_;
};

// The layer under the WebSocket stream: reads come from the bytes already
// read past the HTTP request, then from the socket; writes go into the
// outbox, so that the library's own frames and our gathered writes never
// interleave on the socket.
class WireStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  WireStream(net::io_context& ioc, SharedWriteSide& share) : tcp_(ioc), outbox_(tcp_, share) {}

  executor_type get_executor() { return tcp_.get_executor(); }
  beast::tcp_stream& tcp() { return tcp_; }
  Outbox& outbox() { return outbox_; }

  template <class ConstBufferSequence>
  void set_prefix(const ConstBufferSequence& bytes) {
    prefix_.commit(net::buffer_copy(prefix_.prepare(net::buffer_size(bytes)), bytes));
  }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return net::async_initiate<ReadHandler, void(beast::error_code, std::size_t)>(
        [this](auto h, const MutableBufferSequence& b) {
          if (prefix_.size() == 0) {
            tcp_.async_read_some(b, std::move(h));
            return;
          }
          std::size_t n = net::buffer_copy(b, prefix_.data());
          prefix_.consume(n);
          net::post(tcp_.get_executor(), beast::bind_front_handler(std::move(h), beast::error_code{}, n));
        },
        handler, buffers);
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return net::async_initiate<WriteHandler, void(beast::error_code, std::size_t)>(
        [this](auto h, const ConstBufferSequence& b) {
          beast::error_code ec = outbox_.error();
          std::size_t n = 0;
          if (!ec) {
            n = outbox_.append_copy(b);
            outbox_.kick();
          }
          net::post(tcp_.get_executor(), beast::bind_front_handler(std::move(h), ec, n));
        },
        handler, buffers);
  }

 private:
  beast::tcp_stream tcp_;
  Outbox outbox_;
  beast::flat_buffer prefix_;
};

// The WebSocket layer's closing handshake ends with a teardown that waits
// for the client to close its side; the connection closes the socket
// itself within its closing deadline instead, so a client that stays
// silent cannot hold it.
template <class TeardownHandler>
void async_teardown(beast::role_type, WireStream& stream, TeardownHandler&& handler) {
  net::post(stream.get_executor(), beast::bind_front_handler(std::forward<TeardownHandler>(handler),
                                                             beast::error_code{}));
}

void beast_close_socket(WireStream& stream) { stream.tcp().close(); }

// One connection's socket and WebSocket session, driven by its own
// io_context on the connection's thread, which sleeps until the socket, the
// outbound queue or the shutdown flag has work. Every wait before the hello
// reply and while closing has a deadline. Only this thread reads the
// socket; others write to it only through SharedWriteSide.
class Session {
 public:
  explicit Session(ConnectionInputs& inputs)
      : inputs_(inputs),
        share_(std::make_shared<SharedWriteSide>(ioc_)),
        ws_(ioc_, *share_),
        shutdown_watch_(ioc_),
        close_timer_(ioc_) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { close(); }

  Result<void> serve() {
    if (inputs_.pending) {
      // Given way to a newer connection before its hello: the pending
      // reads end at once.
      inputs_.pending->on_evicted([share = share_, this] {
        share->post([this] {
          beast::error_code ignored;
          tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
          tcp().socket().cancel(ignored);
        });
      });
    }
    ORVO_TRY_VOID(adopt_socket());
    // A client that has sent its request gives way only after the silent
    // ones, as one whose request came before the accept does: on a loaded
    // machine this thread may start well after the bytes arrived, and a
    // program reopening silent connections would push the client out in
    // that time.
    char first_byte = 0;
    if (::recv(tcp().socket().native_handle(), &first_byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) mark_upgraded();
    // upgrade() marks the client again once its request is read.
    ORVO_TRY_VOID(context(upgrade(), "WebSocket handshake failed"));
    auto hello = ORVO_TRY(wait_for_hello());
    if (!hello) return {};
    return run_loop(std::move(*hello));
  }

 private:
  beast::tcp_stream& tcp() { return ws_.next_layer().tcp(); }
  void mark_upgraded() {
    if (inputs_.pending && !marked_upgraded_) inputs_.admission->upgraded(*inputs_.pending);
    marked_upgraded_ = true;
  }
  Outbox& outbox() { return ws_.next_layer().outbox(); }

  Result<void> adopt_socket() {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(inputs_.socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      return fail_errno();
    }
    beast::error_code ec;
    auto protocol = local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    tcp().socket().assign(protocol, inputs_.socket.get(), ec);
    if (ec) return fail(error_from(ec));
    inputs_.socket.release();
    // Events are small frames written as they come: Nagle's algorithm would
    // hold one back until the client's delayed acknowledgement (up to 40 ms).
    tcp().socket().set_option(tcp::no_delay(true), ec);
    return {};
  }

  bool shutdown_seen() const { return shutdown_fired_ || inputs_.shutdown.is_set(); }

  // Runs handlers until `done()`; false when the daemon is stopping (with
  // `watch_shutdown`) or nothing is left to wait for.
  template <class Done>
  bool run_until(Done done, bool watch_shutdown) {
    while (!done()) {
      if (watch_shutdown && shutdown_seen()) return false;
      if (!run_one()) return done();
    }
    return true;
  }

  bool run_one() {
    if (ioc_.stopped()) ioc_.restart();
    return ioc_.run_one() != 0;
  }
  // Runs a handler only if one is ready.
  bool poll_one() {
    if (ioc_.stopped()) ioc_.restart();
    return ioc_.poll_one() != 0;
  }

  Result<void> upgrade() {
    auto& stream = tcp();
    stream.expires_after(kHandshakeTimeout);

    // The request is read here, not by the WebSocket layer, so that the
    // daemon's own rules can answer before the upgrade.
    auto& parser = parser_.emplace();
    auto& buffer = http_buffer_;
    // The handlers write members, not locals: should an exception leave
    // this function, they may still run while the session closes.
    step_done_ = false;
    http::async_read(stream, buffer, parser, [this](beast::error_code e, std::size_t) {
      step_ec_ = e;
      step_done_ = true;
    });
    run_until([&] { return step_done_; }, false);
    if (!step_done_) return fail("connection stalled");
    if (step_ec_) return fail(error_from(step_ec_));
    mark_upgraded();
    // What the client sent after its request (a hello in the same write)
    // is the WebSocket layer's first input.
    ws_.next_layer().set_prefix(buffer.data());
    const auto& request = parser.get();

    if (websocket::is_upgrade(request)) {
      std::optional<std::string_view> origin;
      if (auto it = request.find(http::field::origin); it != request.end()) origin = it->value();
      if (auto rejection = check_upgrade_request(request.target(), origin, inputs_.config->allowed_origins)) {
        ORVO_TRY_VOID(write_now(build_http_rejection(rejection->status, rejection->body)));
        return fail(fmt::format("HTTP error: {} {}", rejection->status, reason_phrase(rejection->status)));
      }
    }

    ws_.read_message_max(kHandshakeMessageLimit);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWebSocketBufferBytes);
    step_done_ = false;
    // Answers invalid upgrade requests itself, as the library does.
    ws_.async_accept(request, [this](beast::error_code e) {
      step_ec_ = e;
      step_done_ = true;
    });
    run_until([&] { return step_done_; }, false);
    if (!step_done_) return fail("connection stalled");
    if (step_ec_) return fail(error_from(step_ec_));
    // The hello must come within the deadline of the upgrade, whatever
    // else the client sends meanwhile.
    stream.expires_after(kHandshakeTimeout);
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
    while (true) {
      start_read();
      run_until([&] { return read_done_; }, false);
      if (!read_done_) return fail("connection stalled");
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
      // It gave way to a newer connection just before.
      if (inputs_.pending && !inputs_.admission->authenticate(*inputs_.pending)) return std::nullopt;
      ORVO_TRY_VOID(write_message(
          HelloMessage{.protocol_version = protocol::kProtocolVersion, .daemon_version = std::string(kDaemonVersion)}, false));
      ws_.read_message_max(kMessageLimit);
      tcp().expires_never();
      rearm_idle_timer();
      return std::move(*hello);
    }
  }

  // The event loop leaves its timer descriptor armed for the cancelled
  // handshake deadline and would wake once for nothing; scheduling a far
  // timer moves it out of the way, so an idle connection does not wake.
  void rearm_idle_timer() {
    close_timer_.expires_after(std::chrono::hours(24 * 365));
    close_timer_.async_wait([](beast::error_code) {});
    close_timer_.cancel();
  }

  // Writes raw bytes and waits until the socket took them.
  Result<void> write_now(std::string bytes) {
    outbox().append_copy(net::buffer(bytes));
    outbox().kick();
    return wait_written(false);
  }

  // Writes one message as one unfragmented text frame, after everything
  // queued before it, and waits until the socket took it. With
  // `watch_shutdown`, a write that a client does not take in stops waiting
  // once the daemon is stopping.
  Result<void> write_message(const ServerMessage& message, bool watch_shutdown) {
    auto text = ORVO_TRY(share_server_message(message));
    outbox().append_frame(text);
    outbox().kick();
    return wait_written(watch_shutdown);
  }

  Result<void> wait_written(bool watch_shutdown) {
    if (!run_until([&] { return !outbox().busy() || outbox().failed() || queue_overflowed(); }, watch_shutdown)) {
      if (shutdown_seen()) return fail("daemon is shutting down");
      return fail("connection stalled");
    }
    if (queue_overflowed()) return fail(too_slow());
    if (outbox().failed()) return fail(error_from(outbox().error()));
    return {};
  }

  void watch_shutdown_flag() {
    const int fd = inputs_.shutdown.wake_fd();
    if (fd < 0) return;
    beast::error_code ec;
    shutdown_watch_.assign(::dup(fd), ec);
    if (ec) return;
    shutdown_watch_.async_wait(net::posix::stream_descriptor::wait_read, [this](beast::error_code e) {
      if (!e) shutdown_fired_ = true;
    });
  }

  Result<void> run_loop(protocol::Hello hello) {
    auto [outbound, queue] = make_outbound_queue();
    queue_ = &queue;
    struct ForgetQueue {
      OutboundReceiver*& queue;
      ~ForgetQueue() { queue = nullptr; }
    } forget_queue{queue_};
    {
      std::lock_guard lock(share_->mutex());
      share_->arm_locked(tcp().socket().native_handle(), queue);
      outbox().kick_locked();
    }
    // Before the queue goes: nobody takes from it any more.
    struct DisarmWrites {
      SharedWriteSide& share;
      ~DisarmWrites() { share.disarm_writes(); }
    } disarm_writes{*share_};
    queue.set_notify([share = share_] { share->on_queued(); });
    auto& hub = *inputs_.server->hub;
    const std::uint64_t connection_id = hub.register_connection_with_replay(hello.resume_from, outbound);
    // End steps, also when an exception leaves the loop: nothing is queued
    // for this connection any more, and what is still queued is dropped
    // unwritten (the queue goes after this guard).
    struct Unregister {
      EventHub& hub;
      std::uint64_t id;
      ~Unregister() { hub.unregister_connection(id); }
    } unregister{hub, connection_id};
    watch_shutdown_flag();
    return loop(queue, outbound, connection_id);
  }

  Result<void> loop(OutboundReceiver& queue, const OutboundSender& outbound, std::uint64_t connection_id) {
    start_read();
    while (true) {
      if (shutdown_seen()) return {};
      // This thread may have been woken to share the writes of a delivery
      // to many connections (its own among them).
      Delivery::help();
      ORVO_TRY_VOID(write_queued(queue));
      if (outbox().failed()) return {};  // a message could not be written: a quiet end
      if (read_done_) {
        if (read_ec_ == websocket::error::closed) return {};
        if (read_ec_) return fail(error_from(read_ec_).context("Orvo daemon WebSocket failed"));
        if (ws_.got_text()) {
          auto text = beast::buffers_to_string(read_buffer_.data());
          read_buffer_.clear();
          ORVO_TRY_VOID(handle_text(text, outbound, connection_id));
          if (shutdown_seen()) return {};
        } else {
          read_buffer_.clear();
        }
        start_read();
        continue;
      }
      // Just after a request the answer is likely to follow at once:
      // looking for it a moment spares this thread a sleep, and then the
      // look for the next request starts at once. An answer later than
      // that starts the look when its wake-up arrives.
      if (answer_expected_) {
        answer_expected_ = false;
        answer_late_ = !spin_wait_if_spare([&] { return share_->wakes() != wakes_seen_; }, kAnswerSpin);
        if (!answer_late_) look_for_input();
        continue;
      }
      if (answer_late_ && share_->wakes() != wakes_seen_) {
        answer_late_ = false;
        look_for_input();
        continue;
      }
      if (!run_one()) return fail("connection stalled");
    }
  }

  // An answer just went out, and a client that waited for it often sends
  // its next request at once: looking for it a moment keeps this thread
  // from a sleep whose wake-up the request would wait for. The answer's
  // own wake-up is a no-op handler: only a read or a new wake-up ends the
  // look.
  void look_for_input() {
    wakes_seen_ = share_->wakes();
    (void)spin_wait_if_spare(
        [&] {
          (void)poll_one();
          return read_done_ || share_->wakes() != wakes_seen_;
        },
        kInputSpin);
  }

  // Takes what waits in the queue into the outbox when no write runs, and
  // starts the write. Under the shared write side's lock, so that no
  // direct write slips in between the take and the write.
  Result<void> write_queued(OutboundReceiver& queue) {
    // Looked at first, also while a write waits for the client: a client
    // that stopped reading is dropped at once, and the close cancels the
    // write it holds up.
    if (queue.overflowed()) return fail(too_slow());
    std::lock_guard lock(share_->mutex());
    if (!outbox().busy()) {
      auto batch = queue.try_recv_batch(kBatchBytes);
      if (!batch && batch.error() == RecvError::overflowed) return fail(too_slow());
      if (batch) {
        for (const auto& text : *batch) outbox().append_frame(text);
      }
    }
    outbox().kick_locked();
    return {};
  }

  bool queue_overflowed() const { return queue_ != nullptr && queue_->overflowed(); }

  Error too_slow() {
    flush_on_close_ = false;
    return Error(fmt::format("client is too slow: more than {} bytes of messages waited for it", kOutboundQueueBytes));
  }

  Result<void> handle_text(std::string_view text, const OutboundSender& outbound, std::uint64_t connection_id) {
    auto message = protocol::parse_client_message_text(text);
    if (!message) {
      write_diagnostic_line("orvo-daemon ignored invalid message: " + message.error().message() + "\n");
      return {};
    }
    if (auto* request = std::get_if<protocol::Request>(&*message)) {
      // Counted before the hand-over, so that an answer quicker than this
      // thread is not missed.
      wakes_seen_ = share_->wakes();
      answer_expected_ = true;
      answer_late_ = false;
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

  // Gives the last bytes (a close reply, say) up to the closing deadline,
  // closes the socket and lets every outstanding handler finish, so none is
  // left referring to this object.
  void close() noexcept {
    try {
      leave_admission(inputs_);
      share_->disarm();
      // The bytes a direct write left unsent go first.
      outbox().kick();
      auto& socket = tcp().socket();
      if (flush_on_close_ && socket.is_open() && outbox().busy() && !outbox().failed()) {
        // A member, not a local: the cancelled wait still runs below.
        close_expired_ = false;
        close_timer_.expires_after(kClosingTimeout);
        close_timer_.async_wait([this](beast::error_code ec) { close_expired_ = close_expired_ || !ec; });
        run_until([&] { return close_expired_ || !outbox().busy() || outbox().failed(); }, false);
        close_timer_.cancel();
      }
      beast::error_code ignored;
      if (socket.is_open()) socket.shutdown(tcp::socket::shutdown_send, ignored);
      tcp().close();
      shutdown_watch_.close(ignored);
      ioc_.restart();
      ioc_.run();
    } catch (...) {
      // Nothing is left to do for this connection; the thread ends anyway.
    }
  }

  ConnectionInputs& inputs_;
  bool marked_upgraded_ = false;
  net::io_context ioc_{1};
  std::shared_ptr<SharedWriteSide> share_;
  websocket::stream<WireStream> ws_;
  net::posix::stream_descriptor shutdown_watch_;
  net::steady_timer close_timer_;
  beast::flat_buffer read_buffer_;
  bool read_done_ = false;
  beast::error_code read_ec_;
  bool shutdown_fired_ = false;
  bool flush_on_close_ = true;
  bool close_expired_ = false;
  bool step_done_ = false;
  beast::error_code step_ec_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  beast::flat_buffer http_buffer_;
  // The outbound queue while the connection loop runs.
  OutboundReceiver* queue_ = nullptr;
  bool answer_expected_ = false;
  std::uint64_t wakes_seen_ = 0;
  // Handed on, not yet answered, and this thread slept meanwhile.
  bool answer_late_ = false;
};

}  // namespace

Result<void> handle_connection(ConnectionInputs& inputs) {
  // An exception (a failed allocation, say) ends this connection only.
  Result<void> result;
  try {
    Session session(inputs);
    result = session.serve();
  } catch (const std::exception& e) {
    result = fail(Error(e.what()).context("connection failed"));
  } catch (...) {
    result = fail("connection failed");
  }
  // Also when no session could be made: the socket in `inputs` closes after.
  leave_admission(inputs);
  return result;
}

void run_connection_thread(ConnectionInputs inputs) {
  SlotRelease release(inputs.live_connections, inputs.pending);
  auto result = handle_connection(inputs);
  // A connection that gave way before its hello ends without a word: a
  // program that keeps reopening them would fill standard error.
  if (inputs.pending && inputs.pending->evicted()) return;
  if (!result) write_diagnostic_line("orvo-daemon connection ended: " + result.error().diagnostic() + "\n");
}

}  // namespace orvo::daemon
