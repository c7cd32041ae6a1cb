#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/daemon_handler.hpp"
#include "protocol/runtime_event.hpp"

namespace orvo::testing {

// A daemon core stand-in for tests of the server. Every command is counted
// and journalled with the thread it ran on. `start` opens a runtime whose
// events go through the real forwarding thread and emits
// `events_per_start` textDelta events; `attachSession` names it; closing or
// removing the session drops it. A `prompt` reads its text: "hold:NAME"
// waits until the gate NAME is opened, "fail:TEXT" fails with TEXT over a
// cause, "emit:N" emits N more events. A start whose provider is "fail"
// fails. Everything else answers ack.
class TestHandler final : public daemon::DaemonHandler {
 public:
  struct Options {
    std::size_t events_per_start = 0;
    // Each event's text is its number padded with dots to this many bytes.
    std::size_t event_text_bytes = 0;
    // Off in benchmarks: a journal that grows with every request would
    // time its own reallocations, not the server.
    bool journal = true;
  };
  explicit TestHandler(Options options) : options_(options) {}
  TestHandler() : TestHandler(Options{}) {}

  Result<daemon::ResponsePayload> handle(protocol::Request request, daemon::RequestContext context) override;
  void shutdown() override;

  struct Entry {
    std::string tag;
    std::string text;  // a prompt's text
    Uuid session_id;
    std::string thread;
    bool finished = false;  // false: the command began
  };
  std::vector<Entry> journal() const;
  // Waits until `done(journal)` holds or the deadline passes.
  bool wait_for(const std::function<bool(const std::vector<Entry>&)>& done,
                std::chrono::steady_clock::duration timeout = std::chrono::seconds(10)) const;
  std::size_t count(std::string_view tag) const;

  void open_gate(const std::string& name);
  // Emits `count` events on the session's runtime; false when none runs.
  bool emit(const Uuid& session_id, std::size_t count);

 private:
  struct Runtime {
    Uuid runtime_id;
    protocol::RuntimeEventSender events;
    std::size_t emitted = 0;
  };

  void record(Entry entry);

  const Options options_;
  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  std::vector<Entry> journal_;
  std::map<std::string, std::size_t, std::less<>> counts_;
  std::set<std::string> open_gates_;
  std::unordered_map<Uuid, Runtime> runtimes_;
};

}  // namespace orvo::testing
