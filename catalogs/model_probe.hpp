#pragma once
// Asking a provider's own program for its current models (and DeepSeek
// Harness for its agent presets). A non-empty answer, without later
// duplicates, refreshes the provider's model cache; an empty one falls
// back to the cache, then to the built-in catalog. Nothing fails.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders.hpp"
#include "protocol/catalog.hpp"
#include "protocol/provider.hpp"
#include "protocol/provider_model.hpp"

namespace orvo::catalogs {

// How long each program may take; tests pass short ones. A listing cut off
// at its bound, with its process group, produced nothing.
struct ModelProbeLimits {
  std::chrono::seconds listing{30};
  std::chrono::milliseconds codex_answer{5'000};
  std::chrono::milliseconds pi_answer{10'000};
};

struct ModelCatalog {
  std::vector<protocol::ProviderModel> models;
  std::vector<protocol::AgentPreset> agent_presets;
};

// What one listing command printed, or nothing when it could not run or
// was cut off.
struct ListingOutput {
  std::string stdout_text;  // invalid UTF-8 replaced
  std::string stderr_text;
  std::string raw_stdout;
  std::string combined() const { return stdout_text + "\n" + stderr_text; }
};
std::optional<ListingOutput> run_listing_command(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, std::chrono::seconds limit,
                                                 const platform::EnvLookup& env = platform::process_env());

// The models the program offers now, with no fallback and no cache (amp
// and claude: none), and DeepSeek Harness's presets when it listed them.
struct LiveModels {
  std::vector<protocol::ProviderModel> models;
  std::optional<std::vector<protocol::AgentPreset>> presets;
};
LiveModels ask_provider_models(protocol::ProviderKind provider, const std::filesystem::path& program,
                               const ModelProbeLimits& limits = {},
                               const platform::EnvLookup& env = platform::process_env());

// The first model of each id, byte for byte, in order.
std::vector<protocol::ProviderModel> without_repeated_ids(std::vector<protocol::ProviderModel> models);

ModelCatalog probe_model_catalog(protocol::ProviderKind provider, const std::filesystem::path& program,
                                 const ModelProbeLimits& limits = {},
                                 const platform::EnvLookup& env = platform::process_env());

}  // namespace orvo::catalogs
