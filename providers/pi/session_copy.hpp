#pragma once

// Forks and rollbacks of a Pi or Oh My Pi task copy the agent's native
// session at a fork point; the running agent makes the copy, except for a
// whole Oh My Pi session, which a short-lived helper copies.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/channel.hpp"
#include "json/value.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/provider.hpp"
#include "providers/pi/rpc.hpp"

namespace orvo::providers::pi {

struct PiSessionCopy {
  PiVariant variant;
  const PiRpcChannel& rpc;
  std::filesystem::path program;
  std::filesystem::path cwd;
  const protocol::ProviderResumeCursor& source;
  // The fork points the turns to remove left (a steered turn leaves more
  // than one): the entries of Pi's fork-point list that the copy leaves out.
  std::uint64_t fork_points_to_remove = 0;
  // A fork goes back to the source session; a rollback stays in the copy.
  bool return_to_source = false;
  std::chrono::milliseconds clone_timeout{30000};
};

std::expected<protocol::ProviderResumeCursor, std::string> copy_oh_my_pi_session(const PiSessionCopy& copy);

// The helper's reader thread: hands on the first message with the id
// "orvo-clone", then ends; also ends at the end of the output.
void read_oh_my_pi_clone_output(platform::UniqueFd output, Sender<json::Value> answer);

}  // namespace orvo::providers::pi
