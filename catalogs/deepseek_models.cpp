/*
 * Sends two calls in turn to one pooled server and converts the list in each reply; a call without
 * a reply leaves its field as it was initialised.
 */
#include "catalogs/deepseek_models.hpp"

#include "catalogs/model_readers.hpp"
#include "providers/common/json_access.hpp"
#include "providers/deepseek/pool.hpp"
#include "providers/deepseek/rpc.hpp"

namespace orvo::catalogs {

DeepSeekCatalogAnswer ask_deepseek_catalog(const std::filesystem::path& program) {
  DeepSeekCatalogAnswer answer;
  auto server = providers::deepseek::acquire_deepseek_server(program);
  if (!server) return answer;
  const auto port = (*server)->port();
  // Each reply lives only inside its own if statement, so it must be converted there.
  if (auto listed = providers::deepseek::call_deepseek_rpc(port, "llm.models", json::Object{}))
    answer.models = read_deepseek_models(providers::member(&*listed, "groups"));
  if (auto listed = providers::deepseek::call_deepseek_rpc(port, "agentPreset.list", json::Object{}))
    answer.presets = read_deepseek_presets(providers::member(&*listed, "presets"));
  return answer;
}

}  // namespace orvo::catalogs
