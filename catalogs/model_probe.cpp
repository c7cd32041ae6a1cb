/*
 * Runs a provider's program to learn its models, then decides which list the caller gets. The
 * provider kind selects the way of asking: text listings are cut into lines, JSON listings are
 * parsed, and codex, DeepSeek and the two Pi kinds go to asking functions of their own. Failure
 * travels as an empty list instead of an error, and probe_model_catalog relies on this, since
 * emptiness alone sends it on to the cache and then to the built-in models. Lines cut from a
 * listing are views, so the listing's text has to outlive them.
 */
#include "catalogs/model_probe.hpp"

#include <unordered_set>

#include "base/unicode.hpp"
#include "catalogs/builtin_models.hpp"
#include "catalogs/codex_models.hpp"
#include "catalogs/deepseek_models.hpp"
#include "catalogs/model_cache.hpp"
#include "catalogs/model_options.hpp"
#include "catalogs/model_readers.hpp"
#include "catalogs/pi_models.hpp"
#include "json/json.hpp"
#include "providers/common/command_env.hpp"
#include "providers/common/json_access.hpp"
#include "workspace/git_runner.hpp"

namespace orvo::catalogs {

namespace fs = std::filesystem;
using protocol::ProviderKind;
using protocol::ProviderModel;

namespace {

// Parses the raw bytes, not the repaired text, so that replacement characters never slip into ids.
// No output and output that is not JSON both come back as nothing.
std::optional<json::Value> listing_json(const std::optional<ListingOutput>& output) {
  if (!output) return std::nullopt;
  auto value = json::parse(output->raw_stdout);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::vector<ProviderModel> ask_text_listing(ProviderKind provider, const fs::path& program,
                                            const ModelProbeLimits& limits, const platform::EnvLookup& env) {
  auto output = run_listing_command(program, {"models"}, limits.listing, env);
  if (!output) return {};
  // This reader removes escape sequences line by line itself and sees standard output only. The
  // two below also get standard error, with the sequences removed before the split.
  if (provider == ProviderKind::open_code) return read_opencode_model_lines(text_lines_of(output->stdout_text));
  const std::string text = remove_escape_sequences(output->combined());
  const auto lines = text_lines_of(text);
  // The default is announced on a line of its own, so the same lines are searched for it before
  // the models are read.
  if (provider == ProviderKind::grok) return read_grok_model_lines(lines, find_default_model_line(lines));
  return read_cursor_model_lines(lines);
}

// Two runs in sequence, each with the full listing limit, so the call may take about twice that.
// The second is skipped when the first gives no JSON.
std::vector<ProviderModel> ask_fx_models(const fs::path& program, const ModelProbeLimits& limits,
                                         const platform::EnvLookup& env) {
  auto listed = listing_json(run_listing_command(program, {"models", "--json"}, limits.listing, env));
  if (!listed) return {};
  std::optional<std::string> default_model;
  auto status = listing_json(run_listing_command(program, {"status", "--json"}, limits.listing, env));
  // A failed status run, or a missing or blank model in it, costs only the default mark; the
  // models are still returned. The trimmed text matches the trimmed ids that read_fx_models
  // compares it with.
  if (const std::string* model = status ? providers::string_at(&*status, "model") : nullptr; model && !is_blank(*model))
    default_model = std::string(trim_white_space(*model));
  const json::Value* ids = providers::member(&*listed, "ids");
  return read_fx_models(ids && ids->is_array() ? ids : nullptr, default_model);
}

// The models come from the JSON listing, while the default is taken from the plain listing's
// "Default model:" line. That takes two runs, and a failure of the second leaves the models
// without a default.
std::vector<ProviderModel> ask_kimi_models(const fs::path& program, const ModelProbeLimits& limits,
                                           const platform::EnvLookup& env) {
  auto listed = listing_json(run_listing_command(program, {"provider", "list", "--json"}, limits.listing, env));
  if (!listed) return {};
  std::optional<std::string> default_model;
  if (auto plain = run_listing_command(program, {"provider", "list"}, limits.listing, env)) {
    const std::string text = remove_escape_sequences(plain->stdout_text);
    default_model = find_default_model_line(text_lines_of(text));
  }
  const json::Value* models = providers::member(&*listed, "models");
  return read_kimi_models(models && models->is_object() ? models : nullptr, default_model);
}

}  // namespace

std::optional<ListingOutput> run_listing_command(const fs::path& program, const std::vector<std::string>& args,
                                                 std::chrono::seconds limit, const platform::EnvLookup& env) {
  auto command = providers::new_child_command(program, env);
  command.args = args;
  workspace::prepare_collected_streams(command, false);
  auto process = platform::spawn(command);
  if (!process) return std::nullopt;
  workspace::CollectOptions options;
  options.limit = limit;
  // A cut-off run has had its group killed and counts as no output.
  auto output = workspace::collect_process(*process, options);
  if (!output) return std::nullopt;
  ListingOutput listing;
  // Both texts are made before the raw bytes are moved out below; moving first would leave nothing
  // to convert.
  listing.stdout_text = utf8_lossy(output->stdout_bytes);
  listing.stderr_text = utf8_lossy(output->stderr_bytes);
  listing.raw_stdout = std::move(output->stdout_bytes);
  return listing;
}

LiveModels ask_provider_models(ProviderKind provider, const fs::path& program, const ModelProbeLimits& limits,
                               const platform::EnvLookup& env) {
  // Amp and claude have no program call at all, so probe_model_catalog goes straight to the cache
  // for them.
  switch (provider) {
    case ProviderKind::amp:
    case ProviderKind::claude: return {};
    case ProviderKind::codex: return {list_codex_models(program, limits.codex_answer, env), std::nullopt};
    case ProviderKind::cursor:
    case ProviderKind::open_code:
    case ProviderKind::grok: return {ask_text_listing(provider, program, limits, env), std::nullopt};
    case ProviderKind::fx: return {ask_fx_models(program, limits, env), std::nullopt};
    case ProviderKind::kimi: return {ask_kimi_models(program, limits, env), std::nullopt};
    case ProviderKind::deep_seek: {
      auto answer = ask_deepseek_catalog(program);
      return {std::move(answer.models), std::move(answer.presets)};
    }
    case ProviderKind::oh_my_pi: return {ask_pi_models(program, true, limits.pi_answer), std::nullopt};
    case ProviderKind::pi: return {ask_pi_models(program, false, limits.pi_answer), std::nullopt};
  }
  return {};
}

std::vector<ProviderModel> without_repeated_ids(std::vector<ProviderModel> models) {
  std::unordered_set<std::string> seen;
  std::vector<ProviderModel> kept;
  kept.reserve(models.size());
  for (auto& model : models)
    if (seen.insert(model.id).second) kept.push_back(std::move(model));
  return kept;
}

ModelCatalog probe_model_catalog(ProviderKind provider, const fs::path& program, const ModelProbeLimits& limits,
                                 const platform::EnvLookup& env) {
  LiveModels live = ask_provider_models(provider, program, limits, env);
  ModelCatalog catalog;
  if (!live.models.empty()) {
    // Repeats go before the write, so the cache holds exactly the list returned here.
    catalog.models = without_repeated_ids(std::move(live.models));
    write_cached_models(provider, catalog.models, env);
  } else if (auto cached = read_cached_models(provider, env)) {
    catalog.models = std::move(*cached);
  } else {
    catalog.models = builtin_provider_models(provider);
  }
  // Presets are decided apart from the models: live ones are used even when the models came from
  // the cache. A list that is present but empty still counts as an answer and keeps the built-in
  // presets out.
  catalog.agent_presets = live.presets ? std::move(*live.presets) : builtin_agent_presets(provider);
  return catalog;
}

}  // namespace orvo::catalogs
