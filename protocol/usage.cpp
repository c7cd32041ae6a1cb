/*
 * Maps the plan-usage and usage-history types to and from JSON. Most types need only a field list
 * that ties a camelCase key to a member, so a member can be renamed without changing the JSON. Two
 * shapes have codecs of their own: calendar days, kept as text, and the per-provider figures, kept
 * as a two-element array. The layouts build on one another up to UsageHistory, and since their
 * return types are deduced, each must be defined before the code that uses it.
 */
#include "protocol/usage.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "json/define.hpp"
#include "json/pair.hpp"

namespace orvo::json {

// A calendar day as "YYYY-MM-DD".
template <>
struct Codec<protocol::CalendarDay> {
  static constexpr std::string_view expecting = "a date as YYYY-MM-DD";
  // Shared by both readers. The error it returns knows nothing of where the text stood in the
  // input.
  static ReadResult<protocol::CalendarDay> parse(const std::string& text) {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    char end = 0;
    // The length test turns away "2024-1-5", which would scan as three numbers. The trailing %c
    // catches text left after the day: "2024-1-005" has ten characters, but the day takes only
    // "00", the last "5" lands in end, and the count is 4 instead of 3.
    if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &year, &month, &day, &end) != 3)
      return std::unexpected(invalid_value(Unexpected::string(text), expecting));
    const protocol::CalendarDay date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
    // The scan checks only the shape. "2023-02-29" gives three numbers and is refused here,
    // because that year has no such day.
    if (!date.ok()) return std::unexpected(invalid_value(Unexpected::string(text), expecting));
    return date;
  }
  static ReadResult<protocol::CalendarDay> read(ValueIn in) {
    if (!in.value.is_string()) return std::unexpected(invalid_type(Unexpected::of(in.value), expecting));
    return parse(in.value.as_string());
  }
  // A failed string read is passed on as the string codec gave it; an error from parse came about
  // without the reader, so it goes through r.fix first.
  static ReadResult<protocol::CalendarDay> read(TextReader& r) {
    auto text = Codec<std::string>::read(r);
    if (!text) return std::unexpected(std::move(text.error()));
    auto date = parse(*text);
    if (!date) return std::unexpected(r.fix(std::move(date.error())));
    return date;
  }
  // The zero padding is what lets parse take the text back: 5 March 2024 becomes "2024-03-05", ten
  // characters, where unpadded numbers would give "2024-3-5" and fail the length test.
  static void write(Writer& w, const protocol::CalendarDay& date) {
    w.string(fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                         static_cast<unsigned>(date.day())));
  }
};

}  // namespace orvo::json

namespace orvo::protocol {

constexpr auto json_record(json::Of<PlanUsageWindow>) {
  return json::record("PlanUsageWindow",
                      json::field("label", &PlanUsageWindow::label),
                      json::field("percent", &PlanUsageWindow::percent),
                      json::field("resetsAt", &PlanUsageWindow::resets_at));
}
ORVO_JSON_DEFINE(PlanUsageWindow);

constexpr auto json_record(json::Of<PlanUsage>) {
  return json::record("PlanUsage",
                      json::field("planLabel", &PlanUsage::plan_label),
                      json::field("windows", &PlanUsage::windows));
}
ORVO_JSON_DEFINE(PlanUsage);

// The JSON carries these names, not the enum's numbers. The numeric order still matters elsewhere,
// since UsageByProvider holds its entries in that order without naming the provider.
constexpr auto json_enum(json::Of<UsageProvider>) {
  return json::enumeration("UsageProvider", json::enum_value(UsageProvider::claude, "claude"),
                           json::enum_value(UsageProvider::codex, "codex"));
}
ORVO_JSON_DEFINE(UsageProvider);

constexpr auto json_enum(json::Of<UsagePricing>) {
  using E = UsagePricing;
  return json::enumeration("UsagePricing", json::enum_value(E::fresh, "fresh"), json::enum_value(E::cached, "cached"),
                           json::enum_value(E::unavailable, "unavailable"));
}
ORVO_JSON_DEFINE(UsagePricing);


// This layout and the ones below, down to ScanDuration, have no ORVO_JSON_DEFINE of their own;
// they serve as parts of UsageHistory, whose definition at the end draws on them.
constexpr auto json_record(json::Of<UsageTokenTotals>) {
  using T = UsageTokenTotals;
  return json::record("UsageTokenTotals",
                      json::field("uncachedInput", &T::uncached_input),
                      json::field("cachedInput", &T::cached_input),
                      json::field("cacheCreation", &T::cache_creation),
                      json::field("output", &T::output),
                      json::field("reasoning", &T::reasoning));
}

constexpr auto json_record(json::Of<UsageCostTokens>) {
  return json::record("UsageCostTokens",
                      json::field("costUsd", &UsageCostTokens::cost_usd),
                      json::field("totalTokens", &UsageCostTokens::total_tokens));
}

namespace {

// Exactly one entry per provider, so the list always holds two.
struct ByProviderCodec {
  // Takes the result of the list read, failed or not, so that both readers share one length check.
  // A failed read keeps its own error.
  static json::ReadResult<UsageByProvider> from(json::ReadResult<std::vector<UsageCostTokens>> list) {
    if (!list) return std::unexpected(std::move(list.error()));
    // Must come before the indexing below: a list of one entry has no second element to copy, and
    // a list of three would lose its last one unnoticed.
    if (list->size() != 2) return std::unexpected(json::invalid_length(list->size(), "an array of 2 elements"));
    // Position alone decides the provider: the first entry is claude, the second codex.
    return UsageByProvider{(*list)[0], (*list)[1]};
  }
  // Here a failed list read and a wrong length both pass through r.fix, as from does not tell them
  // apart.
  static json::ReadResult<UsageByProvider> read(json::TextReader& r) {
    auto list = from(json::Codec<std::vector<UsageCostTokens>>::read(r));
    if (!list) return std::unexpected(r.fix(std::move(list.error())));
    return list;
  }
  static json::ReadResult<UsageByProvider> read(json::ValueIn in) {
    return from(json::Codec<std::vector<UsageCostTokens>>::read(in));
  }
  // No length check is needed, as the array type fixes the count at two, which is just what from
  // accepts.
  static void write(json::Writer& w, const UsageByProvider& by_provider) {
    w.begin_array();
    for (const auto& entry : by_provider) json::Codec<UsageCostTokens>::write(w, entry);
    w.end_array();
  }
};

}  // namespace

// Unlike an entry of byProvider, a summary names its provider, so the providers list does not
// depend on position.
constexpr auto json_record(json::Of<UsageProviderSummary>) {
  using T = UsageProviderSummary;
  return json::record("UsageProviderSummary",
                      json::field("provider", &T::provider),
                      json::field("costUsd", &T::cost_usd),
                      json::field("totalTokens", &T::total_tokens),
                      json::field("costShare", &T::cost_share),
                      json::field("tokenShare", &T::token_share));
}

constexpr auto json_record(json::Of<UsageModelSummary>) {
  using T = UsageModelSummary;
  return json::record("UsageModelSummary",
                      json::field("provider", &T::provider),
                      json::field("model", &T::model),
                      json::field("costUsd", &T::cost_usd),
                      json::field("totalTokens", &T::total_tokens),
                      json::field("costShare", &T::cost_share));
}

// The day goes through the CalendarDay codec above. CalendarDay is an alias of a standard library
// type, so that codec serves each year_month_day field here.
constexpr auto json_record(json::Of<UsageDay>) {
  using T = UsageDay;
  return json::record("UsageDay",
                      json::field("day", &T::day),
                      json::field("costUsd", &T::cost_usd),
                      json::field("totalTokens", &T::total_tokens),
                      json::field("byProvider", &T::by_provider).with<ByProviderCodec>());
}

// firstDay is a full date, as the codec takes nothing shorter: March 2024 is "2024-03-01", and
// "2024-03" would be refused.
constexpr auto json_record(json::Of<UsageMonth>) {
  using T = UsageMonth;
  return json::record("UsageMonth",
                      json::field("firstDay", &T::first_day),
                      json::field("costUsd", &T::cost_usd),
                      json::field("totalTokens", &T::total_tokens),
                      json::field("byProvider", &T::by_provider).with<ByProviderCodec>(),
                      json::field("sessions", &T::sessions),
                      json::field("activeDays", &T::active_days),
                      json::field("topModels", &T::top_models));
}

constexpr auto json_record(json::Of<UsageProject>) {
  using T = UsageProject;
  return json::record("UsageProject",
                      json::field("path", &T::path),
                      json::field("costUsd", &T::cost_usd),
                      json::field("totalTokens", &T::total_tokens),
                      json::field("byProvider", &T::by_provider).with<ByProviderCodec>(),
                      json::field("sessions", &T::sessions),
                      json::field("costShare", &T::cost_share),
                      json::field("lastDay", &T::last_day),
                      json::field("topModels", &T::top_models));
}

// The shares are carried as given; nothing in this layout relates the three to one another.
constexpr auto json_record(json::Of<UsageQuality>) {
  using T = UsageQuality;
  return json::record("UsageQuality",
                      json::field("providerReportedShare", &T::provider_reported_share),
                      json::field("modelPricedShare", &T::model_priced_share),
                      json::field("unpricedShare", &T::unpriced_share),
                      json::field("cacheSavingsUsd", &T::cache_savings_usd));
}

// Two integers keep the duration exact: 1.5 seconds is secs 1 and nanos 500000000.
constexpr auto json_record(json::Of<ScanDuration>) {
  return json::record("ScanDuration", json::field("secs", &ScanDuration::secs),
                      json::field("nanos", &ScanDuration::nanos));
}

// "totalTokens", "costUsd", "records" and "sessions" belong to the history
// itself, after the closed totals.
constexpr auto json_record(json::Of<UsageHistory>) {
  using T = UsageHistory;
  // "totals" is a nested object with the token counts by kind, while "totalTokens" beside it is a
  // separate stored number that is not derived from them here.
  return json::record("UsageHistory",
                      json::field("window", &T::window),
                      json::field("sinceDay", &T::since_day),
                      json::field("untilDay", &T::until_day),
                      json::field("totals", &T::totals),
                      json::field("totalTokens", &T::total_tokens),
                      json::field("costUsd", &T::cost_usd),
                      json::field("records", &T::records),
                      json::field("sessions", &T::sessions),
                      json::field("providers", &T::providers),
                      json::field("models", &T::models),
                      json::field("daily", &T::daily),
                      json::field("months", &T::months),
                      json::field("projects", &T::projects),
                      json::field("quality", &T::quality),
                      json::field("pricing", &T::pricing),
                      json::field("scannedFiles", &T::scanned_files),
                      json::field("skippedFiles", &T::skipped_files),
                      json::field("errors", &T::errors),
                      json::field("scanDuration", &T::scan_duration));
}
ORVO_JSON_DEFINE(UsageHistory);

}  // namespace orvo::protocol
