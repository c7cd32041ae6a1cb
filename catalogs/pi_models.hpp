#pragma once
// Pi's and Oh My Pi's models, asked of a short-lived RPC-mode agent.
#include <chrono>
#include <filesystem>
#include <vector>

#include "protocol/provider_model.hpp"

namespace orvo::catalogs {

std::vector<protocol::ProviderModel> ask_pi_models(const std::filesystem::path& program, bool oh_my_pi,
                                                   std::chrono::milliseconds answer_wait);

}  // namespace orvo::catalogs
