#pragma once

// The two WebSocket event streams of a `dsh web` server ("mux" and
// "host"), each read by a thread of its own that reconnects whenever its
// connection ends and routes every message to the server's sessions.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"
#include "platform/unique_fd.hpp"
#include "providers/deepseek/router.hpp"
#include "providers/deepseek/timings.hpp"

namespace orvo::providers::deepseek {

// The open stream connections of one server, as second descriptors with
// which the stop shuts down a read that waits without limit.
struct DeepSeekStreamRegistry {
  std::mutex mutex;
  std::map<std::string_view, platform::UniqueFd> sockets;  // by stream kind
  // Set once by the stop, never cleared; read without the lock.
  std::atomic<bool> closed{false};
  // Stream threads that have not ended yet.
  std::atomic<int> live_threads{0};
};

// The synthetic "stream/error" server request that tells every session of
// the server that a stream failed.
json::Value build_deepseek_stream_error(std::string_view message);

// The body of the thread "orvo-deepseek-{kind}-events". Returns once it
// finds `closed` set.
void run_deepseek_event_socket(std::string_view kind, std::string_view path,
                               std::shared_ptr<DeepSeekEventRouter> router,
                               std::shared_ptr<DeepSeekStreamRegistry> registry, std::uint16_t port,
                               DeepSeekTimings timings = {});

// Starts that thread, counted among the registry's live threads until its
// body returns.
Result<void> start_deepseek_event_thread(std::string_view kind, std::string_view path,
                                         std::shared_ptr<DeepSeekEventRouter> router,
                                         std::shared_ptr<DeepSeekStreamRegistry> registry, std::uint16_t port,
                                         DeepSeekTimings timings = {});

// Closed flag set, then every registered connection shut down and closed.
void close_deepseek_streams(DeepSeekStreamRegistry& registry);

}  // namespace orvo::providers::deepseek
