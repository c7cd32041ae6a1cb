#pragma once

// The running sessions: one runtime per task at most, each the driver that a
// `start` opened, under the id of the runtime that asked. A runtime ends when
// the last holder of its transport lets go: the registry, or a command that
// is still calling it.

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "providers/common/provider_transport.hpp"
#include "json/value.hpp"
#include "protocol/command.hpp"
#include "protocol/response_payload.hpp"

namespace orvo::core {

struct SessionRuntime {
  Uuid runtime_id;
  std::shared_ptr<providers::ProviderTransport> transport;
};

// Session id to its runtime. Every operation takes the lock for a lookup,
// an insertion or a removal only; what it takes out is handed back, to be
// released by the caller after the lock is gone, because a teardown may
// wait. No other lock of the core is taken inside this one.
class SessionRuntimeRegistry {
 public:
  // The runtime id and whether its driver steers, or none.
  protocol::SessionRuntimePayload describe(const Uuid& session_id) const;
  // Registers the runtime; returns the one it replaced.
  std::optional<SessionRuntime> insert(const Uuid& session_id, SessionRuntime runtime);
  // Removes the session's runtime whatever its id.
  std::optional<SessionRuntime> remove(const Uuid& session_id);
  // Removes the session's runtime only when `runtime_id` owns it.
  std::optional<SessionRuntime> remove_owned(const Uuid& session_id, const Uuid& runtime_id);
  // The transport of the session's runtime for one call, when `runtime_id`
  // owns it; else "daemon session ... is not running" or "... belongs to
  // runtime ..., not ...".
  Result<std::shared_ptr<providers::ProviderTransport>> acquire(const Uuid& session_id, const Uuid& runtime_id) const;
  // The transport of the session's runtime whatever its id, or null; the
  // caller's reference keeps the driver alive for its calls.
  std::shared_ptr<providers::ProviderTransport> transport_of(const Uuid& session_id) const;
  // Empties the registry; the runtimes come back to be released.
  std::unordered_map<Uuid, SessionRuntime> take_all();
  std::size_t size() const;
  // Session id to the id of the runtime it runs under, at one moment.
  std::unordered_map<Uuid, Uuid> running_ids() const;

 private:
  mutable std::mutex mutex_;  // guards runtimes_; nothing is taken inside it
  std::unordered_map<Uuid, SessionRuntime> runtimes_;
};

// The tasks deleted by removeSession in this run, so that a later save of a
// stale list does not store them again. Taken after the task-state lock,
// never before it.
class RemovedSessionSet {
 public:
  void insert(const Uuid& session_id);
  bool contains(const Uuid& session_id) const;

 private:
  mutable std::mutex mutex_;  // guards ids_
  std::unordered_set<Uuid> ids_;
};

// The key of stopBackgroundWork: an object with "kind" and "providerId"
// (other entries ignored) or an array of exactly those two. Anything else
// fails with "invalid background-work key" over the reader's error.
Result<protocol::BackgroundWorkKey> read_background_work_key(const json::Value& key);

// The driver's options for `start`, its modes and cursor read from the wire;
// the provider itself is read by the caller.
Result<providers::DriverStartOptions> build_driver_start_options(protocol::WireDriverStartOptions wire);

// Carries out one of the fourteen session commands (prompt to fork) on the
// given transport. Any other command fails with "daemon received a command
// in the wrong dispatch path".
Result<protocol::ResponsePayload> dispatch_runtime_command(const std::shared_ptr<providers::ProviderTransport>& transport,
                                                           protocol::Command command);

}  // namespace orvo::core
