#pragma once

// Per-token prices by model, from the public LiteLLM price table. The table
// is large and changes rarely, so it is kept for a day in
// usage-model-rates.json in the data folder; the history prices its records
// with it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/value.hpp"
#include "protocol/usage.hpp"
#include "usage/curl.hpp"

namespace orvo::usage {

inline constexpr std::string_view kModelRatesCacheName = "usage-model-rates.json";
// How long a fetched table is used without asking again: one day.
inline constexpr std::int64_t kModelRatesFreshMillis = 86'400'000;

// US dollars per token.
struct ModelRate {
  double input_cost_per_token = 0;
  double output_cost_per_token = 0;
  double cache_read_input_token_cost = 0;
  double cache_creation_input_token_cost = 0;
  friend bool operator==(const ModelRate&, const ModelRate&) = default;
};

using ModelRates = std::unordered_map<std::string, ModelRate>;
using PricingSource = protocol::UsagePricing;

struct ModelRateTable {
  ModelRates rates;  // by normalised model name
  PricingSource source = PricingSource::unavailable;
};

// The cache file's content: when the table was fetched and its rates.
struct CachedModelRates {
  std::int64_t fetched_at_ms = 0;
  ModelRates rates;
};

// Where the table comes from and the clock that ages it. The daemon uses
// the defaults; tests give a fake curl and a fixed time.
struct ModelRatesSource {
  std::filesystem::path curl = std::filesystem::path(kSystemCurl);
  std::function<std::int64_t()> now_ms;  // empty: the system clock
};

// Trims Unicode white space, lowers ASCII letters and keeps what follows the
// last "/": "Anthropic/Claude-Opus-4-1 " becomes "claude-opus-4-1".
std::string normalize_model_name(std::string_view name);

// The price of `model`, or nothing. Only an exact match of the normalised
// name counts, and the family names Claude Code logs for aliases ("opus",
// "sonnet", …) never have a price: they stand for several models.
std::optional<ModelRate> lookup_model_rate(const ModelRateTable& table, std::string_view model);

// The cache file's text, when it is usable as a whole: an object with an
// integer "fetched_at_ms" and a non-empty "rates" object whose values all
// start with four numbers. Anything else is nothing.
std::optional<CachedModelRates> read_model_rates_cache(std::string_view text);

// The cache file's text for `rates`, without white space.
std::string write_model_rates_cache(std::int64_t fetched_at_ms, const ModelRates& rates);

// The rates of a price table document, member by member; empty when the
// document is not an object or holds no usable member.
ModelRates build_model_rates(const json::Value& document);

// The table for one history request: a cache under a day old, else a fresh
// fetch (written back to the cache), else the stale cache, else an empty
// table. Never fails.
ModelRateTable load_model_rates(const std::filesystem::path& data_dir, const ModelRatesSource& source = {});

}  // namespace orvo::usage
