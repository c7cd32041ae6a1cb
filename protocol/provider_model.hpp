#pragma once

// ProviderModel: one model of a provider's catalogue, as the provider probe
// answers it and as the per-provider model cache file holds it (the file is
// a JSON array of these). Read back from the cache, only "id" and "name" are
// needed; every other key takes its default, and unknown keys are passed
// over.

#include <optional>
#include <string>
#include <vector>

#include "json/declare.hpp"
#include "protocol/settings.hpp"

namespace orvo::protocol {

struct ProviderModel {
  std::string id;
  std::string name;
  std::optional<std::string> sub_provider;
  bool is_default = false;
  std::vector<ProviderModelOption> reasoning_efforts;
  std::optional<std::string> default_reasoning_effort;
  std::vector<ProviderModelOption> service_tiers;
  std::optional<std::string> default_service_tier;
  std::vector<ProviderModelOption> context_windows;
  std::optional<std::string> default_context_window;
  friend bool operator==(const ProviderModel&, const ProviderModel&) = default;
};

ORVO_JSON_DECLARE(ProviderModel);

}  // namespace orvo::protocol
