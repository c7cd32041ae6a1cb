#pragma once

// What the threads of one OpenCode task runtime share: the commands that
// reach the driver thread on one queue, and whether a turn is running.

#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "protocol/user_input_answer.hpp"
#include "providers/common/driver_commands.hpp"

namespace orvo::providers::opencode {

namespace opencode_command {
using driver_command::Cancel;
using driver_command::Prompt;
using driver_command::RespondUserInput;
using driver_command::Shutdown;
using driver_command::Steer;
// OpenCode answers a permission with a reply word, not an option id.
struct Respond {
  std::string request_id;
  std::string reply;
};
}  // namespace opencode_command

using OpenCodeDriverCommand =
    std::variant<opencode_command::Prompt, opencode_command::Steer, opencode_command::Cancel,
                 opencode_command::Respond, opencode_command::RespondUserInput, opencode_command::Shutdown>;
using OpenCodeCommandSender = Sender<OpenCodeDriverCommand>;

// True while a turn runs. Whichever of the driver thread and the event
// reader takes it from true to false sends that turn's one turnFinished.
class OpenCodeTurnFlag {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  bool running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  // Clears the flag; whether it was set.
  bool take() {
    std::lock_guard lock(mutex_);
    return std::exchange(running_, false);
  }

 private:
  mutable std::mutex mutex_;
  bool running_ = false;
};

}  // namespace orvo::providers::opencode
