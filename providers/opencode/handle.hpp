#pragma once

// The ProviderTransport of one OpenCode task runtime. User actions become
// commands for the driver thread; permission answers keep the session's
// bookkeeping, with "always" carried out by the daemon itself; forks and
// rollbacks go to the server on the calling thread.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "providers/common/provider_transport.hpp"
#include "providers/opencode/commands.hpp"
#include "providers/opencode/events.hpp"
#include "providers/opencode/launch.hpp"
#include "providers/opencode/permissions.hpp"
#include "providers/opencode/server.hpp"

namespace orvo::providers::opencode {

// The replies that answering `request_id` with `option` sends, after the
// bookkeeping has been updated: "always" becomes "once" for it and for
// every pending request the rules now cover; "once" stays; anything else
// is a "reject". None for a request that waits for no answer any more.
std::vector<std::pair<std::string, std::string>> record_permission_answer(OpenCodePermissionState& state,
                                                                           const std::string& request_id,
                                                                           const std::string& option);

class OpenCodeDriverHandle final : public ProviderTransport {
 public:
  OpenCodeDriverHandle(OpenCodeCommandSender commands, std::string session_id,
                       std::optional<OpenCodeComputerUse> computer_use,
                       std::shared_ptr<OpenCodePermissionState> permission_state,
                       std::shared_ptr<OpenCodeEventSocket> event_socket, std::shared_ptr<OpenCodeServer> server,
                       protocol::InteractionMode interaction_mode, protocol::RuntimeMode runtime_mode);
  // Stops the event stream, lets go of the server and tells the driver
  // thread to end; the running turn is not aborted.
  ~OpenCodeDriverHandle() override;
  OpenCodeDriverHandle(const OpenCodeDriverHandle&) = delete;
  OpenCodeDriverHandle& operator=(const OpenCodeDriverHandle&) = delete;

  void prompt(std::string text) override;
  void steer(std::string text) override;
  void cancel() override;
  void cancel_computer_use() override;
  void respond(std::string request_id, std::string option_id) override;
  void respond_user_input(std::string request_id, std::vector<protocol::UserInputAnswer> answers) override;
  bool apply_options(SessionOptions options) override;
  Result<std::optional<protocol::ProviderResumeCursor>> rollback(std::uint64_t turns) override;
  Result<protocol::ProviderResumeCursor> fork(std::uint64_t turns_to_remove) override;

  // Tests only: what teardown does, without destroying the handle.
  void shut_down();

 private:
  OpenCodeCommandSender commands_;
  std::string session_id_;
  std::optional<OpenCodeComputerUse> computer_use_;
  std::shared_ptr<OpenCodePermissionState> permission_state_;
  std::shared_ptr<OpenCodeEventSocket> event_socket_;
  std::mutex server_mutex_;  // guards server_, which teardown takes
  std::shared_ptr<OpenCodeServer> server_;
  protocol::InteractionMode interaction_mode_;
  protocol::RuntimeMode runtime_mode_;
};

// Opens the session and starts its three threads.
Result<std::shared_ptr<OpenCodeDriverHandle>> launch_opencode(DriverStartOptions options,
                                                             protocol::RuntimeEventSender events,
                                                             const OpenCodeLaunchContext& context = {});

}  // namespace orvo::providers::opencode
