#pragma once
// DeepSeek Harness's models and agent presets, asked of its pooled server.
#include <filesystem>
#include <optional>
#include <vector>

#include "protocol/catalog.hpp"
#include "protocol/provider_model.hpp"

namespace orvo::catalogs {

struct DeepSeekCatalogAnswer {
  std::vector<protocol::ProviderModel> models;
  // Only when agentPreset.list answered; then possibly empty.
  std::optional<std::vector<protocol::AgentPreset>> presets;
};

// llm.models, then agentPreset.list whatever the first gave. Nothing at
// all when no server can be had.
DeepSeekCatalogAnswer ask_deepseek_catalog(const std::filesystem::path& program);

}  // namespace orvo::catalogs
