#pragma once

// The commands a driver's handle sends its driver thread that every driver
// means the same way. Each driver names them in its own command namespace
// (all at once with a using-directive, or one by one where it shapes some
// of them its own way) and adds what only it has (forks, goals, replies).

#include <string>
#include <vector>

#include "protocol/user_input_answer.hpp"
#include "providers/common/provider_transport.hpp"

namespace orvo::providers::driver_command {

struct Prompt {
  std::string text;
};
struct Steer {
  std::string text;
};
struct Cancel {};
// The user's answer to an approval: the chosen option of the request.
struct Respond {
  std::string request_id;
  std::string option_id;
};
struct RespondUserInput {
  std::string request_id;
  std::vector<protocol::UserInputAnswer> answers;
};
struct ApplyOptions {
  SessionOptions options;
};
struct Shutdown {};

}  // namespace orvo::providers::driver_command
