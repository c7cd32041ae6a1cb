#pragma once

// What the threads of one OpenCode task runtime share: the commands that
// reach the driver thread on one queue, and the running turn.

#include <mutex>
#include <optional>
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

// How a turn ends: with the first error OpenCode reported in it, if any.
struct OpenCodeTurnEnd {
  std::optional<std::string> error;
};

// Whether a turn runs, and whether OpenCode has shown that it took the
// turn's prompt. Whichever of the driver thread and the event reader takes
// a running turn to its end sends that turn's one turnFinished.
//
// After a cancel or a failed model request OpenCode sends session.idle
// twice; a prompt posted right after the first can see the second arrive
// before OpenCode has even read it. An idle therefore ends only a turn
// that OpenCode has been seen to receive.
class OpenCodeTurnFlag {
 public:
  // A prompt is about to be posted: a turn runs that OpenCode has not yet
  // taken.
  void set() {
    std::lock_guard lock(mutex_);
    running_ = true;
    received_ = false;
    error_.reset();
  }
  // A turn that OpenCode is already running (requests pending at start).
  void set_received() {
    std::lock_guard lock(mutex_);
    running_ = true;
    received_ = true;
    error_.reset();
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
  // OpenCode showed that it took the running turn's prompt.
  void mark_received() {
    std::lock_guard lock(mutex_);
    if (running_) received_ = true;
  }
  // Keeps the first error of a running turn that OpenCode has taken; an
  // error that comes before that belongs to an earlier turn. Whether it was
  // kept.
  bool record_error(std::string error) {
    std::lock_guard lock(mutex_);
    if (!running_ || !received_ || error_) return false;
    error_ = std::move(error);
    return true;
  }
  // session.idle: nothing when it cannot belong to the running turn
  // (`stale`); otherwise the turn's end when one was running.
  struct Idle {
    bool stale = false;
    std::optional<OpenCodeTurnEnd> ended;
  };
  Idle take_on_idle() {
    std::lock_guard lock(mutex_);
    if (running_ && !received_) return {.stale = true, .ended = std::nullopt};
    if (!std::exchange(running_, false)) return {};
    return {.stale = false, .ended = OpenCodeTurnEnd{std::exchange(error_, std::nullopt)}};
  }

 private:
  mutable std::mutex mutex_;
  bool running_ = false;
  bool received_ = false;
  std::optional<std::string> error_;
};

}  // namespace orvo::providers::opencode
