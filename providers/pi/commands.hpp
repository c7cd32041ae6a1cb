#pragma once

// The messages to the driver thread of one Pi or Oh My Pi process, from the
// handle.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "protocol/provider.hpp"
#include "providers/common/provider_transport.hpp"

namespace orvo::providers::pi {

// The answer to a fork or rollback: the copy's cursor, or why it failed.
using PiCopyReply = std::expected<protocol::ProviderResumeCursor, std::string>;

namespace pi_command {
struct Prompt {
  std::string text;
};
struct Steer {
  std::string text;
};
struct Cancel {};
struct ApplyOptions {
  SessionOptions options;
};
struct Rollback {
  std::uint64_t turns = 0;
  Sender<PiCopyReply> reply;
};
struct Fork {
  std::uint64_t turns = 0;
  Sender<PiCopyReply> reply;
};
struct Shutdown {};
}  // namespace pi_command

using PiDriverCommand =
    std::variant<pi_command::Prompt, pi_command::Steer, pi_command::Cancel,
                 pi_command::ApplyOptions, pi_command::Rollback, pi_command::Fork, pi_command::Shutdown>;
using PiCommandSender = Sender<PiDriverCommand>;
using PiCommandReceiver = Receiver<PiDriverCommand>;

}  // namespace orvo::providers::pi
