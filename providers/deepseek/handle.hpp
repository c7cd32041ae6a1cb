#pragma once

// The ProviderTransport of a DeepSeek Harness task: user actions become
// commands for the session's driver thread; fork and rollback copy the
// harness session themselves, at the end of a completed turn.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "providers/common/driver_commands.hpp"
#include "providers/common/provider_transport.hpp"
#include "providers/deepseek/pool.hpp"
#include "providers/deepseek/state.hpp"

namespace orvo::providers::deepseek {

namespace deepseek_command {
using namespace driver_command;
}  // namespace deepseek_command

using DeepSeekDriverCommand =
    std::variant<deepseek_command::Prompt, deepseek_command::Steer, deepseek_command::Cancel,
                 deepseek_command::Respond, deepseek_command::RespondUserInput, deepseek_command::ApplyOptions,
                 deepseek_command::Shutdown>;

// Wakes the driver thread, which waits on its two channels at once.
struct DeepSeekDriverWake {
  std::mutex mutex;
  std::condition_variable changed;
  bool signalled = false;
  void signal();
};

class DeepSeekDriverHandle final : public ProviderTransport {
 public:
  DeepSeekDriverHandle(Sender<DeepSeekDriverCommand> commands, std::shared_ptr<DeepSeekDriverWake> wake,
                       std::string session_id, std::filesystem::path cwd, std::optional<std::string> agent_preset,
                       SharedDeepSeekTurnEnds turn_ends, std::shared_ptr<PooledDeepSeekServer> server);
  // Lets go of the server first, then tells the driver thread to end.
  ~DeepSeekDriverHandle() override;
  DeepSeekDriverHandle(const DeepSeekDriverHandle&) = delete;
  DeepSeekDriverHandle& operator=(const DeepSeekDriverHandle&) = delete;

  void prompt(std::string text) override;
  void steer(std::string text) override;
  void cancel() override;
  void respond(std::string request_id, std::string option_id) override;
  void respond_user_input(std::string request_id, std::vector<protocol::UserInputAnswer> answers) override;
  bool apply_options(SessionOptions options) override;
  Result<std::optional<protocol::ProviderResumeCursor>> rollback(std::uint64_t turns) override;
  Result<protocol::ProviderResumeCursor> fork(std::uint64_t turns_to_remove) override;

  const std::string& session_id() const { return session_id_; }

 private:
  Sender<DeepSeekDriverCommand> commands_;
  std::shared_ptr<DeepSeekDriverWake> wake_;
  std::string session_id_;
  std::filesystem::path cwd_;
  std::optional<std::string> agent_preset_;
  SharedDeepSeekTurnEnds turn_ends_;
  std::uint16_t port_;
  std::shared_ptr<PooledDeepSeekServer> server_;
};

}  // namespace orvo::providers::deepseek
