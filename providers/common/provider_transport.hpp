#pragma once

// The one interface through which the daemon core reaches a running agent
// session, whatever program runs behind it, and what a driver is started
// with. The drivers implement ProviderTransport; the core never knows which
// one it holds.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "protocol/background_work.hpp"
#include "protocol/computer_tool_request.hpp"
#include "protocol/provider.hpp"
#include "protocol/provider_fork_request.hpp"
#include "protocol/response_payload.hpp"
#include "protocol/runtime_event.hpp"
#include "protocol/settings.hpp"
#include "protocol/task_values.hpp"
#include "protocol/thread_goal.hpp"
#include "protocol/user_input_answer.hpp"

namespace orvo::providers {

// A running session's options as the user changed them, the two modes
// already parsed.
struct SessionOptions {
  protocol::RuntimeMode mode = protocol::RuntimeMode::full_access;
  protocol::InteractionMode interaction_mode = protocol::InteractionMode::build;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::optional<std::string> context_window;
  friend bool operator==(const SessionOptions&, const SessionOptions&) = default;
};

// A running provider session. Held by shared pointer; the driver is torn
// down when the last holder lets go, on that holder's thread. Every
// operation may be called from any thread at any time, also after the
// session left the registry. The operations without a result report nothing
// back: what the driver makes of the call is its own business. Where a
// driver does not provide an operation, the default below stands.
class ProviderTransport {
 public:
  virtual ~ProviderTransport() = default;

  virtual void prompt(std::string text) = 0;
  virtual bool supports_steer() { return true; }
  virtual void steer(std::string text) = 0;
  virtual void cancel() = 0;
  virtual void cancel_computer_use() {}
  virtual void refresh_background_work() {}
  virtual void stop_background_work(protocol::BackgroundWorkKey, std::string /*control_id*/) {}
  virtual void respond(std::string /*request_id*/, std::string /*option_id*/) {}
  virtual void respond_user_input(std::string /*request_id*/, std::vector<protocol::UserInputAnswer>) {}
  virtual void goal(protocol::GoalOperation) {}
  virtual void run_computer_tool(protocol::WireComputerToolRequest) {}
  virtual void reject_computer_tool(protocol::WireComputerToolRequest, std::string /*reason*/) {}
  // Whether the driver applied them.
  virtual bool apply_options(SessionOptions options) = 0;
  // The cursor to resume the shortened conversation from, when the
  // provider gives one.
  virtual Result<std::optional<protocol::ProviderResumeCursor>> rollback(std::uint64_t /*turns*/) {
    return fail("conversation rollback is not supported by this provider transport");
  }
  virtual Result<protocol::ProviderResumeCursor> fork(std::uint64_t /*turns_to_remove*/) {
    return fail("conversation forking is not supported by this provider transport");
  }
  // A fork that the user will see under `title`. A driver whose program
  // reports its own thread names gives the copy that name, so that opening
  // it does not bring back the source's; the others fork as above.
  virtual Result<protocol::ProviderResumeCursor> fork_with_title(std::uint64_t turns_to_remove,
                                                                 std::string /*title*/) {
    return fork(turns_to_remove);
  }
};

// Everything a driver is started with; the driver owns it from then on.
struct DriverStartOptions {
  std::optional<protocol::ProviderResumeCursor> provider_cursor;  // absent for a new session
  std::filesystem::path binary;
  std::filesystem::path cwd;
  protocol::RuntimeMode mode = protocol::RuntimeMode::full_access;
  protocol::InteractionMode interaction_mode = protocol::InteractionMode::build;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::optional<std::string> context_window;
  std::optional<std::string> agent_preset;
  bool computer_use_enabled = false;  // false for the sessions of fork and rewind
};

// Starts one provider's driver: its events go to `events`, its handle comes
// back as the session's transport. A row of the launcher table.
using ProviderLauncher = std::function<Result<std::shared_ptr<ProviderTransport>>(
    DriverStartOptions options, protocol::RuntimeEventSender events)>;

// The providers whose conversations the daemon copies itself rather than
// through a running session: one service per kind of fork request. A
// driver fills its own; an empty one (only a test's table has one) fails
// the fork with "no fork service is installed for DISPLAY NAME". Tests
// install services that log their arguments.
template <class Request>
using NativeForkService = std::function<Result<protocol::ProviderSessionForkResult>(Request request)>;
struct NativeForkServices {
  NativeForkService<protocol::fork_request::Claude> claude;
  NativeForkService<protocol::fork_request::Amp> amp;
  NativeForkService<protocol::fork_request::Cursor> cursor;
  NativeForkService<protocol::fork_request::OpenCode> open_code;
  NativeForkService<protocol::fork_request::Grok> grok;
};

// The launcher of each provider, indexed by ProviderKind's value. A driver
// fills its own row; an empty row (only a test's table has one) fails the
// start with "no launcher is installed for DISPLAY NAME". Tests install
// rows of their own.
struct ProviderLaunchers {
  std::array<ProviderLauncher, 11> rows;
  NativeForkServices native_forks;
};

// Opens a session of `kind` through its launcher. Owns `options` and
// `events` in every outcome.
Result<std::shared_ptr<ProviderTransport>> open_provider_session(const ProviderLaunchers& launchers,
                                                                 protocol::ProviderKind kind,
                                                                 DriverStartOptions options,
                                                                 protocol::RuntimeEventSender events);

// The program of `kind` when the daemon starts one without a path from the
// front end: the user's override in `settings` (a copy taken under the
// core's settings lock), else the provider's command on the login PATH.
Result<std::filesystem::path> resolve_provider_binary(const protocol::DaemonSettings& settings,
                                                      protocol::ProviderKind kind);

}  // namespace orvo::providers
