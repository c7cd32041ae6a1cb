#pragma once

// The transport of a running Pi or Oh My Pi task: every operation becomes a
// command to the driver thread, or is answered at once.

#include <chrono>
#include <filesystem>
#include <memory>

#include "providers/common/provider_transport.hpp"
#include "providers/pi/commands.hpp"
#include "providers/pi/rpc.hpp"

namespace orvo::providers::pi {

// What a Pi launch with Computer Use was given: the paths the agent is
// started with, and the prepared runtime, released with the handle.
struct PiComputerUse {
  std::filesystem::path extension;
  std::filesystem::path skill_file;
  std::filesystem::path js_repl;
  std::filesystem::path helper;
  std::filesystem::path process_dir;
  std::shared_ptr<void> runtime;
};

class PiDriverHandle final : public ProviderTransport {
 public:
  PiDriverHandle(PiVariant variant, PiCommandSender commands, std::optional<PiComputerUse> computer_use,
                 std::chrono::milliseconds reply_timeout = std::chrono::seconds(60));
  ~PiDriverHandle() override;
  PiDriverHandle(const PiDriverHandle&) = delete;
  PiDriverHandle& operator=(const PiDriverHandle&) = delete;

  void prompt(std::string text) override;
  void steer(std::string text) override;
  void cancel() override;
  void cancel_computer_use() override;
  void stop_background_work(protocol::BackgroundWorkKey, std::string) override {}
  void respond(std::string, std::string) override {}
  bool apply_options(SessionOptions options) override;
  Result<std::optional<protocol::ProviderResumeCursor>> rollback(std::uint64_t turns) override;
  Result<protocol::ProviderResumeCursor> fork(std::uint64_t turns_to_remove) override;

 private:
  PiVariant variant_;
  std::optional<PiCommandSender> commands_;
  std::optional<PiComputerUse> computer_use_;
  std::chrono::milliseconds reply_timeout_;
};

}  // namespace orvo::providers::pi
