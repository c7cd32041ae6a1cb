#pragma once

// Asking an installed Pi or Oh My Pi which models it can use, through a
// short-lived agent that loads no session.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "json/value.hpp"

namespace orvo::providers::pi {

// What the probe read; the model catalog makes its entries.
struct PiModelListing {
  json::Array models;  // the entries of /data/models, in order
  std::optional<std::string> default_model;  // "provider/id" of the current model
  std::optional<std::string> thinking_level;
};

// Nothing when the program does not start or does not list its models
// within `wait`; the state question gets `state_wait`, by default another
// `wait`. The probe process is always stopped.
std::optional<PiModelListing> list_pi_models(const std::filesystem::path& program, bool oh_my_pi,
                                             std::chrono::milliseconds wait = std::chrono::seconds(10),
                                             std::optional<std::chrono::milliseconds> state_wait = std::nullopt);

// The response whose id is `id`, when it succeeded; every other value is
// dropped. Nothing at the deadline, on a failed response, or when the
// channel ends.
std::optional<json::Value> wait_pi_rpc_response(Receiver<json::Value>& values, std::string_view id,
                                                std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace orvo::providers::pi
