// Feeds arbitrary bytes through the token-usage readers: as a Claude Code
// transcript and as a Codex session log, read from memory and from a file
// line by line (the same records either way), and as the price cache file
// and the price table document.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/memfd_input.hpp"
#include "json/json.hpp"
#include "usage/logs.hpp"
#include "usage/model_rates.hpp"

using namespace orvo;

namespace {

void check_records(const std::vector<usage::UsageRecord>& records, usage::UsageProvider provider) {
  std::set<std::string> keys;
  for (const auto& record : records) {
    if (record.model.empty() || record.reasoning > record.output || record.provider != provider) std::abort();
    if (record.cost_reported && !std::isfinite(record.reported_cost)) std::abort();
    if (provider == usage::UsageProvider::codex && (record.dedup_key || record.cost_reported)) std::abort();
    // A file never yields the same call twice.
    if (record.dedup_key && !keys.insert(*record.dedup_key).second) std::abort();
  }
}

bool finite_rate(const usage::ModelRate& rate) {
  return std::isfinite(rate.input_cost_per_token) && std::isfinite(rate.output_cost_per_token) &&
         std::isfinite(rate.cache_read_input_token_cost) && std::isfinite(rate.cache_creation_input_token_cost);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (auto provider : {usage::UsageProvider::claude, usage::UsageProvider::codex}) {
    auto records = usage::read_usage_log_text(input, provider);
    if (records) check_records(*records, provider);
    const auto file = memfd_input(data, size);
    if (usage::read_usage_log("/proc/self/fd/" + std::to_string(file.get()), provider) != records) std::abort();
  }

  if (auto cache = usage::read_model_rates_cache(input); cache && cache->rates.empty()) std::abort();
  if (auto document = json::parse(input)) {
    for (const auto& [name, rate] : usage::build_model_rates(*document)) {
      if (!finite_rate(rate) || name != usage::normalize_model_name(name)) std::abort();
    }
  }
  (void)usage::normalize_model_name(input);
  return 0;
}
