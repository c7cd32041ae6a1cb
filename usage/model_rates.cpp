#include "usage/model_rates.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "base/clock.hpp"
#include "base/unicode.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "usage/endpoints.hpp"
#include "usage/plan_usage.hpp"

namespace orvo::usage {

namespace {

// Names Claude Code logs for a family rather than a model.
constexpr std::array<std::string_view, 6> kUnpricedFamilies = {"opus",  "sonnet",    "haiku",
                                                                "fable", "synthetic", "<synthetic>"};

std::optional<double> finite_price(const json::Value* value) {
  auto number = number_value(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::int64_t system_now_ms() {
  const auto ms = unix_millis();
  return ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(ms);
}

// The whole LiteLLM table is under 2 MB, and the cache keeps less of it.
constexpr std::uint64_t kModelRatesCacheCap = std::uint64_t{16} << 20;

// A read that fails, or text that is not UTF-8, is no cache at all. Another
// program may have put a FIFO, a device or a link in its place: it is
// refused at once, never followed or waited for.
std::optional<CachedModelRates> read_rates_cache_file(const std::filesystem::path& data_dir) {
  auto text = platform::read_regular_file_below(data_dir, kModelRatesCacheName, kModelRatesCacheCap);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return read_model_rates_cache(*text);
}

// Through a temporary file of this call's own, so that two refreshes at once
// never write into one file and a reader sees the old table or the new one.
// A link in the table's place is replaced, never written through.
void write_rates_cache_file(const std::filesystem::path& data_dir, std::string_view text) {
  (void)platform::replace_file_below(data_dir, kModelRatesCacheName, text);
}

}  // namespace

std::string normalize_model_name(std::string_view name) {
  std::string lowered = to_ascii_lower(trim_white_space(name));
  const auto slash = lowered.rfind('/');
  if (slash != std::string::npos) lowered.erase(0, slash + 1);
  return lowered;
}

std::optional<ModelRate> lookup_model_rate(const ModelRateTable& table, std::string_view model) {
  const std::string name = normalize_model_name(model);
  if (name.empty()) return std::nullopt;
  for (auto family : kUnpricedFamilies)
    if (name == family) return std::nullopt;
  auto found = table.rates.find(name);
  if (found == table.rates.end()) return std::nullopt;
  return found->second;
}

std::optional<CachedModelRates> read_model_rates_cache(std::string_view text) {
  auto document = json::parse(text);
  if (!document || !document->is_object()) return std::nullopt;
  auto fetched_at = integer_value(document->find_last("fetched_at_ms"));
  const json::Value* rates = document->find_last("rates");
  if (!fetched_at || rates == nullptr || !rates->is_object() || rates->as_object().empty()) return std::nullopt;
  CachedModelRates cache{.fetched_at_ms = *fetched_at, .rates = {}};
  for (const auto& [name, value] : rates->as_object()) {
    if (!value.is_array() || value.as_array().size() < 4) return std::nullopt;
    std::array<double, 4> prices{};
    for (std::size_t i = 0; i < prices.size(); ++i) {
      auto price = number_value(&value.as_array()[i]);
      if (!price) return std::nullopt;
      prices[i] = *price;
    }
    cache.rates[name] = ModelRate{prices[0], prices[1], prices[2], prices[3]};
  }
  return cache;
}

std::string write_model_rates_cache(std::int64_t fetched_at_ms, const ModelRates& rates) {
  json::Value rate_object = json::Object{};
  for (const auto& [name, rate] : rates) {
    json::Value prices = json::Array{};
    prices.push_back(rate.input_cost_per_token);
    prices.push_back(rate.output_cost_per_token);
    prices.push_back(rate.cache_read_input_token_cost);
    prices.push_back(rate.cache_creation_input_token_cost);
    rate_object.insert(name, std::move(prices));
  }
  json::Value document = json::Object{};
  document.insert("fetched_at_ms", json::Value::i64(fetched_at_ms));
  document.insert("rates", std::move(rate_object));
  return json::to_string(document);
}

ModelRates build_model_rates(const json::Value& document) {
  ModelRates rates;
  if (!document.is_object()) return rates;
  for (const auto& [name, entry] : document.as_object()) {
    if (!entry.is_object()) continue;
    auto input = finite_price(entry.find_last("input_cost_per_token"));
    auto output = finite_price(entry.find_last("output_cost_per_token"));
    if (!input || !output) continue;
    const double cache_read = finite_price(entry.find_last("cache_read_input_token_cost")).value_or(*input);
    const double cache_creation = finite_price(entry.find_last("cache_creation_input_token_cost")).value_or(*input);
    // A later member with the same normalised name replaces an earlier one.
    rates[normalize_model_name(name)] = ModelRate{*input, *output, cache_read, cache_creation};
  }
  return rates;
}

ModelRateTable load_model_rates(const std::filesystem::path& data_dir, const ModelRatesSource& source) {
  auto cache = read_rates_cache_file(data_dir);
  const std::int64_t now = std::max<std::int64_t>(source.now_ms ? source.now_ms() : system_now_ms(), 0);
  // A time in the future also counts as fresh: a clock set back must not
  // fetch on every request.
  if (cache && saturating_sub(now, cache->fetched_at_ms) < kModelRatesFreshMillis) {
    return ModelRateTable{std::move(cache->rates), PricingSource::cached};
  }
  const std::string headers[] = {"Accept: application/json"};
  if (auto response = fetch_with_curl(kModelPriceTableUrl, headers, source.curl); response && response->status == 200) {
    if (auto document = json::parse(response->body)) {
      auto rates = build_model_rates(*document);
      if (!rates.empty()) {
        write_rates_cache_file(data_dir, write_model_rates_cache(now, rates));
        return ModelRateTable{std::move(rates), PricingSource::fresh};
      }
    }
  }
  if (cache) return ModelRateTable{std::move(cache->rates), PricingSource::cached};
  return ModelRateTable{};
}

}  // namespace orvo::usage
