#pragma once

// What the handle asks of the session logic on the connection thread.

#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "protocol/user_input_answer.hpp"
#include "providers/common/driver_commands.hpp"
#include "providers/common/provider_transport.hpp"

namespace orvo::providers::acp {

namespace acp_command {
using namespace driver_command;
}  // namespace acp_command

using AcpDriverCommand =
    std::variant<acp_command::Prompt, acp_command::Steer, acp_command::Cancel, acp_command::Respond,
                 acp_command::RespondUserInput, acp_command::ApplyOptions, acp_command::Shutdown>;

}  // namespace orvo::providers::acp
