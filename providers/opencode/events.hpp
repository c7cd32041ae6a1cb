#pragma once

// The event-stream reader of one OpenCode task runtime: one long GET on
// "/event", read line by line; each "data:" line is one event, translated
// unless it names another session. Any thread can stop it through the
// shared socket slot.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "platform/unique_fd.hpp"
#include "providers/opencode/server.hpp"
#include "providers/opencode/translate.hpp"

namespace orvo::providers::opencode {

// Shared by the handle and the reader.
struct OpenCodeEventSocket {
  std::mutex mutex;          // guards `socket`
  platform::UniqueFd socket; // a second descriptor of the reader's connection
  std::atomic<bool> closed{false};
};

// Sets `closed` and shuts the registered connection down, which ends the
// reader without a report. Any thread, any number of times.
void shutdown_event_stream(OpenCodeEventSocket& socket);

struct OpenCodeReaderContext {
  OpenCodeReaderShared shared;
  std::string session_id;
  std::shared_ptr<OpenCodeEventSocket> event_socket;
  OpenCodeEndpoint endpoint;
};

// The next element at or after `position` of a pending-permission list
// that belongs to `session_id` and has a string "id".
const json::Value* find_next_session_permission(const json::Value& list, std::size_t& position,
                                                const std::string& session_id);

// The reader's body: set-up, read loop, end. Reports processExited when
// the stream ends unless it was shut down.
void read_opencode_events(OpenCodeReaderContext context);

// Splits the stream's bytes into lines, decoding chunked coding first when
// the response announced it. Exposed for the fuzz target and tests.
class OpenCodeEventLines {
 public:
  explicit OpenCodeEventLines(bool chunked) : chunked_(chunked) {}
  // Feeds bytes; false once the framing is broken or the last chunk came.
  bool feed(std::string_view bytes);
  // The next whole line without its "\n" (a "\r" before it stays), in
  // place: valid until the next feed or rest.
  std::optional<std::string_view> next_line();
  // What is left when the stream ends: a last line without "\n".
  std::optional<std::string> rest();
  // Whether the last chunk came: the stream ended whole.
  bool complete() const { return complete_; }

 private:
  bool chunked_;
  bool ended_ = false;
  bool complete_ = false;
  std::string raw_;      // the start of a chunk-size line cut by a read
  std::size_t chunk_left_ = 0;
  bool in_chunk_ = false;
  int crlf_left_ = 0;    // bytes of the CR LF after a chunk's data still due
  std::string text_;     // decoded bytes; lines before `start_` are taken
  std::size_t start_ = 0;
};

// One event line: the JSON of a "data:" line, or nothing.
std::optional<json::Value> read_opencode_event_line(std::string_view line);

// Whether an event passes the session filter.
bool event_for_session(const json::Value& event, const std::string& session_id);

}  // namespace orvo::providers::opencode
