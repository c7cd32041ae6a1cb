#pragma once

// What the usage commands answer: the plan usage a provider reports (also
// sent as the planUsageUpdated event) and the token-usage history built from
// the providers' session logs.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/declare.hpp"
#include "protocol/command_records.hpp"

namespace orvo::protocol {

struct PlanUsageWindow {
  std::string label;
  double percent = 0;                  // the used share, in percent
  std::optional<std::int64_t> resets_at;  // whole seconds since 1970
  friend bool operator==(const PlanUsageWindow&, const PlanUsageWindow&) = default;
};

struct PlanUsage {
  std::optional<std::string> plan_label;
  std::vector<PlanUsageWindow> windows;
  friend bool operator==(const PlanUsage&, const PlanUsage&) = default;
};

// The providers whose session logs the history reads, in this order.
enum class UsageProvider : std::uint8_t { claude, codex };

enum class UsagePricing : std::uint8_t { fresh, cached, unavailable };

// A calendar day, written "YYYY-MM-DD".
using CalendarDay = std::chrono::year_month_day;

struct UsageTokenTotals {
  std::uint64_t uncached_input = 0;
  std::uint64_t cached_input = 0;
  std::uint64_t cache_creation = 0;
  std::uint64_t output = 0;
  std::uint64_t reasoning = 0;
  friend bool operator==(const UsageTokenTotals&, const UsageTokenTotals&) = default;
};

struct UsageCostTokens {
  double cost_usd = 0;
  std::uint64_t total_tokens = 0;
  friend bool operator==(const UsageCostTokens&, const UsageCostTokens&) = default;
};

// One entry per UsageProvider, in its order: claude, then codex.
using UsageByProvider = std::array<UsageCostTokens, 2>;

// A model's name and what it cost in the period, in dollars.
using UsageTopModel = std::pair<std::string, double>;

struct UsageProviderSummary {
  UsageProvider provider = UsageProvider::claude;
  double cost_usd = 0;
  std::uint64_t total_tokens = 0;
  double cost_share = 0;
  double token_share = 0;
  friend bool operator==(const UsageProviderSummary&, const UsageProviderSummary&) = default;
};

struct UsageModelSummary {
  UsageProvider provider = UsageProvider::claude;
  std::string model;
  double cost_usd = 0;
  std::uint64_t total_tokens = 0;
  double cost_share = 0;
  friend bool operator==(const UsageModelSummary&, const UsageModelSummary&) = default;
};

struct UsageDay {
  CalendarDay day{};
  double cost_usd = 0;
  std::uint64_t total_tokens = 0;
  UsageByProvider by_provider;
  friend bool operator==(const UsageDay&, const UsageDay&) = default;
};

struct UsageMonth {
  CalendarDay first_day{};
  double cost_usd = 0;
  std::uint64_t total_tokens = 0;
  UsageByProvider by_provider;
  std::uint64_t sessions = 0;
  std::uint32_t active_days = 0;
  std::vector<UsageTopModel> top_models;
  friend bool operator==(const UsageMonth&, const UsageMonth&) = default;
};

struct UsageProject {
  std::string path;  // as the logs name it: plain text, never a file-system path
  double cost_usd = 0;
  std::uint64_t total_tokens = 0;
  UsageByProvider by_provider;
  std::uint64_t sessions = 0;
  double cost_share = 0;
  std::optional<CalendarDay> last_day;
  std::vector<UsageTopModel> top_models;
  friend bool operator==(const UsageProject&, const UsageProject&) = default;
};

struct UsageQuality {
  double provider_reported_share = 0;
  double model_priced_share = 0;
  double unpriced_share = 0;
  double cache_savings_usd = 0;
  friend bool operator==(const UsageQuality&, const UsageQuality&) = default;
};

// How long the scan took.
struct ScanDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const ScanDuration&, const ScanDuration&) = default;
};

struct UsageHistory {
  UsageHistoryRange window = usage_range::ThisMonth{};
  CalendarDay since_day{};
  CalendarDay until_day{};
  UsageTokenTotals totals;
  std::uint64_t total_tokens = 0;
  double cost_usd = 0;
  std::uint64_t records = 0;
  std::uint64_t sessions = 0;
  std::vector<UsageProviderSummary> providers;
  std::vector<UsageModelSummary> models;
  std::vector<UsageDay> daily;
  std::vector<UsageMonth> months;
  std::vector<UsageProject> projects;
  UsageQuality quality;
  UsagePricing pricing = UsagePricing::unavailable;
  std::uint64_t scanned_files = 0;
  std::uint64_t skipped_files = 0;
  std::vector<std::string> errors;
  ScanDuration scan_duration;
  friend bool operator==(const UsageHistory&, const UsageHistory&) = default;
};

ORVO_JSON_DECLARE(PlanUsageWindow);
ORVO_JSON_DECLARE(PlanUsage);
ORVO_JSON_DECLARE(UsageProvider);
ORVO_JSON_DECLARE(UsagePricing);
ORVO_JSON_DECLARE(UsageHistory);

}  // namespace orvo::protocol
