/*
 * Reads one OpenCode event stream from connect to end, on the thread that calls it. Set-up
 * registers a second descriptor of the connection in the shared slot, sends the GET, reads the
 * response head and picks up permission requests already waiting. The loop then passes each read
 * through the line splitter, parses and filters the lines, and flushes the translated events
 * together. The shared `closed` flag separates a wanted shutdown, which ends quietly, from a
 * failure or a stream that ended by itself.
 */
#include "providers/opencode/events.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "json/text_reader.hpp"
#include "messages/lookup.hpp"
#include "platform/loopback_tcp.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/local_http.hpp"

namespace orvo::providers::opencode {

namespace {

namespace rt = protocol::runtime_event;

// How set-up ended when it returned no error. Only `streaming` leads into the read loop; `silent`
// means a shutdown came first, so nothing is reported.
enum class SetupEnd { streaming, silent, failed };

// Large enough that a busy stream is read in few calls.
constexpr std::size_t kReadSize = 64 * 1024;

// An error without an OS code does not count as a timeout, so set-up gives up on it instead of
// trying again.
bool would_block(const Error& error) {
  const auto code = error.os_code();
  return code && (*code == EAGAIN || *code == EWOULDBLOCK || *code == ETIMEDOUT);
}

// Treated like a read of zero bytes, as the end of the stream, in set-up and in the read loop
// alike.
bool shut_down(const Error& error) { return error.os_code() == ESHUTDOWN; }

// The event lines are almost all ASCII: only a line with other bytes pays
// for the full checks.
bool valid_utf8_line(std::string_view line) {
  std::size_t i = 0;
  // The mask picks the top bit of each of the eight bytes, which only non-ASCII bytes have set. On
  // a hit the byte loop below finds the exact place; `memcpy` allows the read at any alignment.
  for (std::uint64_t word; i + 8 <= line.size(); i += 8) {
    std::memcpy(&word, line.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < line.size() && static_cast<unsigned char>(line[i]) < 0x80) ++i;
  // Everything before `i` is ASCII, so the cut cannot fall inside a character.
  return i == line.size() || is_valid_utf8(line.substr(i));
}

std::string_view trim_line(std::string_view text) {
  auto ascii_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  // A non-ASCII space has end bytes of 0x80 or more, such as C2 A0 for U+00A0. With ASCII at both
  // ends nothing more can be trimmed.
  if (text.empty() || (static_cast<unsigned char>(text.front()) < 0x80 && static_cast<unsigned char>(text.back()) < 0x80))
    return text;
  return trim_white_space(text);
}

}  // namespace

void shutdown_event_stream(OpenCodeEventSocket& socket) {
  // Set before the lock is taken. Set-up checks the flag under the same mutex before it registers
  // its socket, so either it sees the flag or this call finds the socket.
  socket.closed.store(true);
  std::lock_guard lock(socket.mutex);
  if (!socket.socket) return;
  (void)::shutdown(socket.socket.get(), SHUT_RDWR);
  // This closes only the second descriptor. The `shutdown` above acts on the connection itself, so
  // a reader blocked on its own descriptor wakes up.
  socket.socket.reset();
}

// The result points into `list`, which must outlive it. Null means the end, or a value that is no
// array.
const json::Value* find_next_session_permission(const json::Value& list, std::size_t& position,
                                                const std::string& session_id) {
  if (!list.is_array()) return nullptr;
  const auto& elements = list.as_array();
  while (position < elements.size()) {
    // The position moves before the tests, so the next call goes on behind a match instead of
    // finding it again.
    const auto& element = elements[position++];
    const auto* session = string_at(&element, "sessionID");
    if (session && *session == session_id && string_at(&element, "id")) return &element;
  }
  return nullptr;
}

// Chunked input runs through three states: size line, data, closing CR LF. For
// "5\r\nhello\r\n0\r\n" the size sets `chunk_left_` to 5, "hello" goes to the text, two bytes are
// skipped, and the zero size ends the stream. That call returns false although "hello" can still
// be taken, so callers must drain the lines before acting on the result.
bool OpenCodeEventLines::feed(std::string_view bytes) {
  if (ended_) return false;
  // Taken lines leave once per read, not once per line.
  text_.erase(0, start_);
  start_ = 0;
  if (!chunked_) {
    text_.append(bytes);
    return true;
  }
  // The chunks' data goes straight from `bytes` to the text; only a size
  // line cut by the read waits in `raw_`.
  while (!bytes.empty()) {
    if (in_chunk_) {
      // A chunk may span reads: with 10 bytes due and 4 here, 4 are taken and 6 stay due for the
      // next call.
      const auto take = std::min<std::size_t>(chunk_left_, bytes.size());
      text_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      chunk_left_ -= take;
      if (chunk_left_ > 0) break;
      in_chunk_ = false;
      crlf_left_ = 2;
      continue;
    }
    if (crlf_left_ > 0) {
      // Counted byte by byte because a read may end between the two: 2 left expects CR, 1 left
      // expects LF. Anything else means the framing is lost.
      if (bytes.front() != (crlf_left_ == 2 ? '\r' : '\n')) {
        ended_ = true;
        return false;
      }
      bytes.remove_prefix(1);
      --crlf_left_;
      continue;
    }
    // A size line ends at the first CR LF, which may straddle two reads.
    std::size_t line_end = std::string_view::npos;
    // The CR came with the last read and its LF comes first in this one. This must be tested
    // before the search, which would miss the pair and run on to a later CR LF. `line_end` stays
    // unset, as `raw_` already holds the whole size line.
    if (!raw_.empty() && raw_.back() == '\r' && bytes.front() == '\n') {
      raw_.pop_back();
      bytes.remove_prefix(1);
    } else if (const auto found = bytes.find("\r\n"); found != std::string_view::npos) {
      line_end = found;
    } else {
      raw_.append(bytes);
      break;
    }
    if (line_end != std::string_view::npos) {
      raw_.append(bytes.substr(0, line_end));
      bytes.remove_prefix(line_end + 2);
    }
    auto size = parse_http_chunk_size(raw_);
    raw_.clear();
    // A zero size is the proper end and an unreadable one a broken stream; only the first sets
    // `complete_`.
    if (!size || *size == 0) {
      ended_ = true;
      complete_ = size.has_value();
      return false;
    }
    chunk_left_ = *size;
    in_chunk_ = true;
  }
  return true;
}

// Without a "\n" nothing is consumed, so a partial line stays in place and the next feed completes
// it.
std::optional<std::string_view> OpenCodeEventLines::next_line() {
  const auto end = text_.find('\n', start_);
  if (end == std::string::npos) return std::nullopt;
  const std::string_view line = std::string_view(text_).substr(start_, end - start_);
  start_ = end + 1;
  return line;
}

// Returns a copy, since the buffer is cleared here. Call it after `next_line` has run dry, or
// whole lines come back joined.
std::optional<std::string> OpenCodeEventLines::rest() {
  if (start_ >= text_.size()) return std::nullopt;
  std::string last = text_.substr(start_);
  text_.clear();
  start_ = 0;
  return last;
}

std::optional<json::Value> read_opencode_event_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with("data:")) return std::nullopt;
  // Trimming makes the space after "data:" optional. Text that is not JSON gives nothing, just
  // like a line of another kind.
  auto value = json::parse(trim_line(line.substr(5)));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// An event that names no session passes; only one that names a different session is held back.
bool event_for_session(const json::Value& event, const std::string& session_id) {
  const auto* session = string_at(&event, "/properties/sessionID");
  return !session || *session == session_id;
}

namespace {

class EventReader {
 public:
  explicit EventReader(OpenCodeReaderContext context) : context_(std::move(context)) {}

  // A failed set-up sends the error first and then `ProcessExited`. Both descriptors are released
  // before that last event goes out.
  void run() {
    auto setup_end = setup();
    if (!setup_end) {
      if (!closed()) {
        (void)shared().events.send(rt::Error{messages::message_text(
            "errors.read_provider_event_stream", {{"provider", "OpenCode"}, {"error", setup_end.error().message()}})});
      }
    } else if (*setup_end == SetupEnd::streaming) {
      read_loop();
    }
    stream_.reset();
    {
      // A shutdown on another thread may be using this descriptor right now, so it is closed only
      // under the mutex.
      std::lock_guard lock(context_.event_socket->mutex);
      context_.event_socket->socket.reset();
    }
    if (!closed()) (void)shared().events.send(rt::ProcessExited{});
  }

 private:
  const OpenCodeReaderShared& shared() const { return context_.shared; }
  bool closed() const { return context_.event_socket->closed.load(); }

  Result<SetupEnd> setup() {
    const auto port = context_.endpoint.port;
    auto stream = platform::LoopbackStream::connect(port);
    if (!stream) return fail(std::move(stream.error()).context(fmt::format("could not connect to OpenCode on local port {}", port)));
    stream_.emplace(std::move(*stream));
    {
      auto second = ORVO_TRY(stream_->duplicate());
      std::lock_guard lock(context_.event_socket->mutex);
      if (closed()) {
        (void)::shutdown(second.get(), SHUT_RDWR);
        return SetupEnd::silent;
      }
      context_.event_socket->socket = std::move(second);
    }
    // Wakes the head loop every 100 ms so that it notices `closed` even when the server sends
    // nothing.
    ORVO_TRY_VOID(stream_->set_receive_limit(std::chrono::milliseconds(100)));
    std::string request = fmt::format("GET /event HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port);
    if (!context_.endpoint.authorization.empty())
      request += "Authorization: " + context_.endpoint.authorization + "\r\n";
    request += "Accept: text/event-stream\r\nConnection: keep-alive\r\n\r\n";
    ORVO_TRY_VOID(stream_->write_all(request));

    std::string head;
    // Read one byte at a time so that no byte of the body is taken before the line splitter
    // exists.
    while (!head.ends_with("\r\n\r\n") && !head.ends_with("\n\n")) {
      char byte;
      auto got = stream_->read(std::span<char>(&byte, 1));
      if (got && *got == 1) {
        head.push_back(byte);
        continue;
      }
      if ((got && *got == 0) || shut_down(got.error())) {
        if (closed()) return SetupEnd::silent;
        return fail("OpenCode closed the event stream during setup");
      }
      if (would_block(got.error()) || closed()) {
        if (closed()) return SetupEnd::silent;
        continue;
      }
      return std::unexpected(std::move(got.error()));
    }
    // The read loop ends on any error, so with the short limit still set a quiet stream would end
    // at its first timeout.
    ORVO_TRY_VOID(stream_->set_receive_limit(std::chrono::milliseconds(0)));
    // The head is not otherwise examined; chunked coding is undone so that
    // chunk framing never splits or joins an event.
    lines_.emplace(announces_chunked_coding(head));
    // Asked for only after the stream has opened, so that requests made before it are found in the
    // list and later ones can arrive as events.
    pick_up_pending_permissions();
    return SetupEnd::streaming;
  }

  // A failed request is dropped and the stream goes on without it. The collected pointers refer
  // into `list`, which lives until the function returns.
  void pick_up_pending_permissions() {
    auto list = opencode_request(context_.endpoint, "GET", "/permission", nullptr, std::chrono::seconds(5));
    if (!list) return;
    std::vector<const json::Value*> found;
    std::size_t position = 0;
    while (const auto* element = find_next_session_permission(*list, position, context_.session_id))
      found.push_back(element);
    if (found.empty()) return;
    shared().turn_flag->set_received();
    for (const auto* element : found)
      read_opencode_permission_request(*element, shared().events, shared().commands, shared().auto_approve,
                                       *shared().permission_state);
  }

  // False once the loop must end.
  bool handle_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Checked for each line, so lines already buffered are not translated after a shutdown.
    if (closed()) return false;
    auto event = read_opencode_event_line(line);
    // An event that parsed is UTF-8 throughout (JSON checks its strings, and
    // what is around them is ASCII); only other lines need the check.
    if (!event) return valid_utf8_line(line);
    if (event_for_session(*event, context_.session_id))
      translate_opencode_event(*event, shared(), state_);
    return true;
  }

  // The events of each read are handed on together once its lines are
  // done; nothing waits for a later read.
  void read_loop() {
    state_.collect_events = true;
    std::vector<char> buffer(kReadSize);
    bool ended = false;  // the stream's end, not a failed read
    while (true) {
      auto got = stream_->read(buffer);
      ended = got ? *got == 0 : shut_down(got.error());
      // `feed` may return false and still have added text, so the lines are taken before `more` is
      // looked at.
      const bool more = got && *got > 0 && lines_->feed(std::string_view(buffer.data(), *got));
      bool go_on = true;
      while (go_on) {
        auto line = lines_->next_line();
        if (!line) break;
        go_on = handle_line(*line);
      }
      // Comes before the return, so events from lines ahead of a bad one still go out.
      flush_opencode_events(shared(), state_);
      if (!go_on) return;
      if (!more) {
        // The read itself worked but the framing ended: only a final zero chunk makes this a
        // proper end, after which the last line may be used.
        if (got && *got > 0) ended = lines_->complete();
        break;
      }
    }
    // After a failed read the last line may be only the start of one.
    if (auto last = lines_->rest(); last && ended) (void)handle_line(*last);
    flush_opencode_events(shared(), state_);
  }

  OpenCodeReaderContext context_;
  // Empty until set-up connects; `lines_` is filled later still, as it needs to know from the head
  // whether the body is chunked.
  std::optional<platform::LoopbackStream> stream_;
  std::optional<OpenCodeEventLines> lines_;
  OpenCodeTranslatorState state_;
};

}  // namespace

void read_opencode_events(OpenCodeReaderContext context) { EventReader(std::move(context)).run(); }

}  // namespace orvo::providers::opencode
