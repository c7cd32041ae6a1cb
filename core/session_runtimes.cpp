/*
 * Keeps the map from session to running runtime and carries client commands to the runtime's
 * transport. A command first gets its transport from acquire, which checks that the caller names
 * the runtime now registered, and then goes through dispatch_runtime_command, which makes the
 * matching transport call. The registry's lock covers the map only: transports are handed out as
 * shared pointers and used after it is released. The helpers turn wire values into checked driver
 * values before a transport sees them.
 */
#include "core/session_runtimes.hpp"

#include <utility>
#include <variant>

#include "json/json.hpp"
#include "protocol/background_work.hpp"
#include "protocol/provider.hpp"
#include "protocol/task_values.hpp"

namespace orvo::core {

namespace cmd = protocol::command;

// The runtime id and the steer flag are read under one lock, so both describe the same runtime. A
// session that is not running gives a default payload. supports_steer runs with the lock held, so
// it must not call back into the registry.
protocol::SessionRuntimePayload SessionRuntimeRegistry::describe(const Uuid& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = runtimes_.find(session_id);
  if (it == runtimes_.end()) return {};
  return {it->second.runtime_id, it->second.transport->supports_steer()};
}

// Returns the runtime it replaced, if there was one, so that the caller can deal with the old one
// after the lock is released.
std::optional<SessionRuntime> SessionRuntimeRegistry::insert(const Uuid& session_id, SessionRuntime runtime) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = runtimes_.try_emplace(session_id, std::move(runtime));
  if (inserted) return std::nullopt;
  // `runtime` was not moved from when nothing was inserted.
  return std::exchange(it->second, std::move(runtime));
}

std::optional<SessionRuntime> SessionRuntimeRegistry::remove(const Uuid& session_id) {
  std::lock_guard lock(mutex_);
  auto node = runtimes_.extract(session_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// The shared pointer keeps the transport alive even if the session is removed right after this
// returns; null means the session is not running.
std::shared_ptr<providers::ProviderTransport> SessionRuntimeRegistry::transport_of(const Uuid& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = runtimes_.find(session_id);
  return it == runtimes_.end() ? nullptr : it->second.transport;
}

// The id is compared and the entry removed under one lock. If runtime A was replaced by B, a late
// removal that names A gets nothing and B stays registered.
std::optional<SessionRuntime> SessionRuntimeRegistry::remove_owned(const Uuid& session_id, const Uuid& runtime_id) {
  std::lock_guard lock(mutex_);
  auto it = runtimes_.find(session_id);
  if (it == runtimes_.end() || it->second.runtime_id != runtime_id) return std::nullopt;
  // Moved out before the erase, which destroys the map's entry and leaves `it` invalid.
  SessionRuntime removed = std::move(it->second);
  runtimes_.erase(it);
  return removed;
}

// Tells a session that is not running from one now held by another runtime, so a client with an
// outdated runtime id cannot command the newer one. The check holds only while the lock does: the
// runtime may be removed before the caller uses the transport, which still stays valid.
Result<std::shared_ptr<providers::ProviderTransport>> SessionRuntimeRegistry::acquire(const Uuid& session_id,
                                                                          const Uuid& runtime_id) const {
  std::lock_guard lock(mutex_);
  auto it = runtimes_.find(session_id);
  if (it == runtimes_.end()) return fail("daemon session " + session_id.to_string() + " is not running");
  if (it->second.runtime_id != runtime_id) {
    return fail("daemon session " + session_id.to_string() + " belongs to runtime " +
                it->second.runtime_id.to_string() + ", not " + runtime_id.to_string());
  }
  return it->second.transport;
}

// Empties the registry in one step, so the caller can work through the runtimes without the lock.
// A session inserted afterwards lands in the new map and is not in the result.
std::unordered_map<Uuid, SessionRuntime> SessionRuntimeRegistry::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(runtimes_, {});
}

std::size_t SessionRuntimeRegistry::size() const {
  std::lock_guard lock(mutex_);
  return runtimes_.size();
}

// A snapshot: sessions may start or end as soon as the lock is released.
std::unordered_map<Uuid, Uuid> SessionRuntimeRegistry::running_ids() const {
  std::lock_guard lock(mutex_);
  std::unordered_map<Uuid, Uuid> ids;
  ids.reserve(runtimes_.size());
  for (const auto& [session_id, runtime] : runtimes_) ids.emplace(session_id, runtime.runtime_id);
  return ids;
}

void RemovedSessionSet::insert(const Uuid& session_id) {
  std::lock_guard lock(mutex_);
  ids_.insert(session_id);
}

bool RemovedSessionSet::contains(const Uuid& session_id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(session_id);
}

Result<protocol::BackgroundWorkKey> read_background_work_key(const json::Value& key) {
  // The checks sit in a lambda so that each failure, including one from read_value, passes through
  // the single context call below. An array of three gives "expected an array of 2 elements, found
  // 3" under "invalid background-work key".
  Result<protocol::BackgroundWorkKey> read = [&]() -> Result<protocol::BackgroundWorkKey> {
    if (key.is_array() && key.as_array().size() != 2) {
      return fail("expected an array of 2 elements, found " + std::to_string(key.as_array().size()));
    }
    if (!key.is_object() && !key.is_array()) return fail("expected a background-work key object or array");
    return json::read_value<protocol::BackgroundWorkKey>(key);
  }();
  return context(std::move(read), "invalid background-work key");
}

// The two modes and the cursor are parsed first, and the first that fails ends the call before any
// options are built. An absent cursor is passed on as a null pointer.
Result<providers::DriverStartOptions> build_driver_start_options(protocol::WireDriverStartOptions wire) {
  auto mode = ORVO_TRY(protocol::parse_runtime_mode(wire.mode));
  auto interaction_mode = ORVO_TRY(protocol::parse_interaction_mode(wire.interaction_mode));
  auto cursor = ORVO_TRY(protocol::read_start_provider_cursor(wire.provider_cursor ? &*wire.provider_cursor : nullptr));
  return providers::DriverStartOptions{
      .provider_cursor = std::move(cursor),
      .binary = std::move(wire.binary),
      .cwd = std::move(wire.cwd),
      .mode = mode,
      .interaction_mode = interaction_mode,
      .model = std::move(wire.model),
      .reasoning_effort = std::move(wire.reasoning_effort),
      .service_tier = std::move(wire.service_tier),
      .context_window = std::move(wire.context_window),
      .agent_preset = std::move(wire.agent_preset),
      .computer_use_enabled = wire.computer_use_enabled,
  };
}

namespace {

// Visitor with one overload for each command a running session accepts. The overloads take
// non-const references so they can move the fields out, which leaves the command spent after the
// visit. It only borrows the transport, so it must not outlive it.
struct RuntimeCall {
  providers::ProviderTransport& transport;

  Result<protocol::ResponsePayload> operator()(cmd::Prompt& c) {
    transport.prompt(std::move(c.prompt));
    return ack();
  }
  Result<protocol::ResponsePayload> operator()(cmd::Steer& c) {
    transport.steer(std::move(c.prompt));
    return ack();
  }
  Result<protocol::ResponsePayload> operator()(cmd::Cancel&) {
    transport.cancel();
    return ack();
  }
  Result<protocol::ResponsePayload> operator()(cmd::CancelComputerUse&) {
    transport.cancel_computer_use();
    return ack();
  }
  Result<protocol::ResponsePayload> operator()(cmd::RefreshBackgroundWork&) {
    transport.refresh_background_work();
    return ack();
  }
  Result<protocol::ResponsePayload> operator()(cmd::StopBackgroundWork& c) {
    // Read before the transport is called, so a malformed key stops no work.
    auto key = ORVO_TRY(read_background_work_key(c.key));
    transport.stop_background_work(std::move(key), std::move(c.control_id));
    return ack();
  }
  Result<protocol::ResponsePayload> operator()(cmd::Respond& c) {
    transport.respond(std::move(c.request_id), std::move(c.option_id));
    return ack();
  }
  Result<protocol::ResponsePayload> operator()(cmd::RespondUserInput& c) {
    transport.respond_user_input(std::move(c.request_id), std::move(c.answers));
    return ack();
  }
  Result<protocol::ResponsePayload> operator()(cmd::Goal& c) {
    transport.goal(std::move(c.operation));
    return ack();
  }
  Result<protocol::ResponsePayload> operator()(cmd::RunComputerTool& c) {
    transport.run_computer_tool(std::move(c.request));
    return ack();
  }
  Result<protocol::ResponsePayload> operator()(cmd::RejectComputerTool& c) {
    transport.reject_computer_tool(std::move(c.request), std::move(c.reason));
    return ack();
  }
  Result<protocol::ResponsePayload> operator()(cmd::ApplyOptions& c) {
    auto mode = ORVO_TRY(protocol::parse_runtime_mode(c.options.mode));
    auto interaction_mode = ORVO_TRY(protocol::parse_interaction_mode(c.options.interaction_mode));
    // A false result is not an error: it goes back to the client in the payload's `applied`. A
    // mode that does not parse fails earlier, before the transport is touched.
    bool applied = transport.apply_options(providers::SessionOptions{
        .mode = mode,
        .interaction_mode = interaction_mode,
        .model = std::move(c.options.model),
        .reasoning_effort = std::move(c.options.reasoning_effort),
        .service_tier = std::move(c.options.service_tier),
        .context_window = std::move(c.options.context_window),
    });
    return protocol::OptionsAppliedPayload{.applied = applied};
  }
  Result<protocol::ResponsePayload> operator()(cmd::Rollback& c) {
    auto cursor = ORVO_TRY(transport.rollback(c.turns));
    return protocol::CursorPayload{.cursor = std::move(cursor)};
  }
  Result<protocol::ResponsePayload> operator()(cmd::Fork& c) {
    auto cursor = ORVO_TRY(transport.fork(c.turns_to_remove));
    return protocol::CursorPayload{.cursor = std::move(cursor)};
  }
  // Overload resolution prefers the exact overloads above, so only commands without one arrive
  // here. std::visit needs a call for every alternative; because of this template, a new command
  // type compiles without an overload and fails at run time instead.
  template <class Other>
  Result<protocol::ResponsePayload> operator()(Other&) {
    return fail("daemon received a command in the wrong dispatch path");
  }

 private:
  // The operations without a result answer ack whatever the driver makes of
  // them.
  static Result<protocol::ResponsePayload> ack() { return protocol::AckPayload{}; }
};

}  // namespace

// `transport` must not be null, as it is dereferenced unchecked. `command` is taken by value and
// visited as an lvalue, because the overloads' non-const references would not bind to an rvalue.
Result<protocol::ResponsePayload> dispatch_runtime_command(const std::shared_ptr<providers::ProviderTransport>& transport,
                                                           protocol::Command command) {
  return std::visit(RuntimeCall{*transport}, command);
}

}  // namespace orvo::core
