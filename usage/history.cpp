/*
 * Adds up usage records from provider logs into costs and token counts by provider, model, day,
 * month and project, over a window of local calendar days. A scan turns the requested range into a
 * window, derives from it the age below which log files are of no interest, and feeds the records
 * through a sink into one aggregator. That keeps a table by day, provider and model, from which
 * most sums are folded at the end; sessions and projects are gathered alongside, as the table does
 * not hold them. All records must be added before the history is finished, and the cache's scan
 * lock is held throughout.
 */
#include "usage/history.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <compare>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.hpp"
#include "providers/common/path_key.hpp"

namespace orvo::usage {

namespace {

namespace chr = std::chrono;
using protocol::UsageByProvider;
using protocol::UsageHistory;

constexpr std::int64_t kDayMillis = 86'400'000;
// Logs are often written to after their last counted line; a file this
// much older than the window's first midnight holds nothing of it.
constexpr std::int64_t kFileCutoffSlackMillis = 129'600'000;

// Days since 1 January 1970, which is day 0. Neighbouring days differ by exactly one, whatever the
// clocks do, so windows can be compared and shifted as plain integers.
std::int64_t day_number(CalendarDay day) { return chr::sys_days(day).time_since_epoch().count(); }
CalendarDay day_from_number(std::int64_t days) { return CalendarDay(chr::sys_days(chr::days(days))); }
CalendarDay first_of_month(CalendarDay day) { return CalendarDay(day.year(), day.month(), chr::day(1)); }

// Stops at the largest value instead of wrapping, so an absurd count in a log cannot make a total
// look small.
std::uint64_t add_tokens(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// An empty total gives 0 rather than a NaN, for example when none of the records has a cost.
double share_of(double part, double total) { return total == 0 ? 0 : part / total; }

// A plain `>` is no valid sort order once a NaN is among the costs; strong_order ranks every
// double.
bool cost_greater(double a, double b) { return std::strong_order(a, b) > 0; }

// The clock can be replaced through `system`; the real one is unsigned and is capped to fit the
// signed result.
std::int64_t history_now_ms(const UsageHistorySystem& system) {
  if (system.now_ms) return system.now_ms();
  const auto ms = unix_millis();
  return ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(ms);
}

// Local midnight at the start of `day`, the earlier instant when it occurs
// twice; nothing when the clocks skip it.
std::optional<std::int64_t> local_midnight_ms(CalendarDay day) {
  std::optional<time_t> earliest;
  // The hint -1 leaves daylight saving to the C library, while 0 and 1 name it. A midnight that
  // occurs twice can thus yield both of its instants, and the smaller one is kept.
  for (int dst : {-1, 0, 1}) {
    // Filled anew in each round, because mktime rewrites the fields it is given.
    struct tm fields {};
    fields.tm_year = static_cast<int>(day.year()) - 1900;
    fields.tm_mon = static_cast<int>(static_cast<unsigned>(day.month())) - 1;
    fields.tm_mday = static_cast<int>(static_cast<unsigned>(day.day()));
    fields.tm_isdst = dst;
    const time_t instant = ::mktime(&fields);
    struct tm back {};
    if (::localtime_r(&instant, &back) == nullptr) continue;
    // mktime moves a time that does not exist; only a true midnight counts.
    if (back.tm_year + 1900 != static_cast<int>(day.year()) ||
        back.tm_mon + 1 != static_cast<int>(static_cast<unsigned>(day.month())) ||
        back.tm_mday != static_cast<int>(static_cast<unsigned>(day.day())) || back.tm_hour != 0 || back.tm_min != 0 ||
        back.tm_sec != 0) {
      continue;
    }
    if (!earliest || instant < *earliest) earliest = instant;
  }
  if (!earliest) return std::nullopt;
  return static_cast<std::int64_t>(*earliest) * 1000;
}

// Sums for one day, provider and model. Records priced from the table have no counter of their
// own: they are what remains of `records` after `unpriced` and `reported`.
struct DayModelTotals {
  protocol::UsageTokenTotals tokens;
  double cost = 0;
  double saving = 0;
  std::uint64_t records = 0;
  std::uint64_t unpriced = 0;
  std::uint64_t reported = 0;
};

using SessionKey = std::pair<UsageProvider, std::string>;

// Gathered while records come in, since the folder is not part of the day table's key and could
// not be recovered later.
struct ProjectTotals {
  double cost = 0;
  std::uint64_t tokens = 0;
  UsageByProvider by_provider{};
  std::set<SessionKey> sessions;
  std::map<std::string, double> model_costs;
  std::optional<CalendarDay> last_day;
};

// The map hands the models over by name and the sort is stable, so equal costs stay in name order.
std::vector<protocol::UsageTopModel> top_models_of(const std::map<std::string, double>& costs) {
  std::vector<protocol::UsageTopModel> models(costs.begin(), costs.end());
  std::stable_sort(models.begin(), models.end(),
                   [](const auto& a, const auto& b) { return cost_greater(a.second, b.second); });
  return models;
}

// The enum value doubles as an array index. `finish` has two slots and casts the index back, so a
// provider with a value above 1 needs that array widened.
std::size_t provider_index(UsageProvider provider) { return static_cast<std::size_t>(provider); }

// The adding up of one scan: records go in one by one, the history comes
// out once.
class HistoryAggregator {
 public:
  HistoryAggregator(const ModelRateTable& rates, UsageWindow window,
                    const std::vector<std::filesystem::path>& project_roots)
      : rates_(rates), window_(window), since_(day_number(window.since_day)), until_(day_number(window.until_day)) {
    for (const auto& root : project_roots) roots_.push_back({root.string(), providers::pool_path_key(root)});
    // Longest path first, so that the innermost root wins: a folder in /work/app/lib belongs to
    // that root even when /work/app is one too.
    std::stable_sort(roots_.begin(), roots_.end(),
                     [](const RootKey& a, const RootKey& b) { return a.text.size() > b.text.size(); });
  }

  void add(const UsageRecord& record);
  void finish(UsageHistory& history) const;

 private:
  // `key` is the form used for comparing; `text` is the form that ends up as the project's path in
  // the history.
  struct RootKey {
    std::string text;
    std::string key;
  };

  // The reference points into the memo and stays valid when later names are added, since growing
  // an unordered_map does not move its elements.
  const std::optional<ModelRate>& rate_of(const std::string& model);
  const std::string& project_of(const std::string& cwd);

  // Held by reference, so the table must outlive the aggregator.
  const ModelRateTable& rates_;
  UsageWindow window_;
  // Both ends belong to the window.
  std::int64_t since_;
  std::int64_t until_;
  std::vector<RootKey> roots_;

  // One set for all providers and files of the scan, so a key counts once however many logs repeat
  // it.
  std::unordered_set<std::string> seen_keys_;
  // The day leads the key, then the provider, then the model name.
  std::map<std::tuple<std::int64_t, UsageProvider, std::string>, DayModelTotals> day_models_;
  std::set<SessionKey> sessions_;
  // Keyed by the first day of the month. A session running from March into April counts in both
  // months here, but once in `sessions_`.
  std::set<std::tuple<std::int64_t, UsageProvider, std::string>> month_sessions_;
  std::map<std::string, ProjectTotals> projects_;
  // Looked up once per name or folder, not per record.
  std::unordered_map<std::string, std::optional<ModelRate>> rate_memo_;
  std::unordered_map<std::string, std::string> project_memo_;
};

// A model without a rate is remembered as well, so an unknown name also costs a single lookup.
const std::optional<ModelRate>& HistoryAggregator::rate_of(const std::string& model) {
  auto found = rate_memo_.find(model);
  if (found == rate_memo_.end()) found = rate_memo_.emplace(model, lookup_model_rate(rates_, model)).first;
  return found->second;
}

// A folder outside all roots is its own project. An empty folder skips the search, so records
// without one share the project with the empty path.
const std::string& HistoryAggregator::project_of(const std::string& cwd) {
  auto found = project_memo_.find(cwd);
  if (found != project_memo_.end()) return found->second;
  std::string project = cwd;
  if (!cwd.empty()) {
    const std::string key = providers::pool_path_key(cwd);
    for (const auto& root : roots_) {
      // The separator test keeps /work/apple out of the root /work/app. Reading the character
      // after the prefix is in range, because equal keys were already caught. The root "/" is
      // tested apart, as its key already ends in the separator.
      const bool inside = root.key.empty() || key == root.key || (root.key == "/" && key.starts_with('/')) ||
                          (key.starts_with(root.key) && key[root.key.size()] == '/');
      if (inside) {
        project = root.text;
        break;
      }
    }
  }
  return project_memo_.emplace(cwd, std::move(project)).first->second;
}

// Counts one record: first the duplicate test, then the window, then the price, then the tables. A
// record without a key is never taken for a duplicate.
void HistoryAggregator::add(const UsageRecord& record) {
  // Before the day test: a copy outside the window still takes its key.
  if (record.dedup_key && !seen_keys_.insert(*record.dedup_key).second) return;

  const auto local_day = local_day_of(record.timestamp_ms);
  if (!local_day) return;
  const CalendarDay day = *local_day;
  const std::int64_t day_index = day_number(day);
  if (day_index < since_ || day_index > until_) return;

  const auto& rate = rate_of(record.model);
  double cost = 0;
  enum class Source { reported, priced, unpriced } source = Source::unpriced;
  // A cost stated in the log wins over the table. With neither, the record adds its tokens at cost
  // 0 and is counted as unpriced.
  if (record.cost_reported) {
    cost = record.reported_cost;
    source = Source::reported;
  } else if (rate) {
    // The four kinds of tokens have rates of their own. Reasoning tokens get no price here.
    cost = (rate->cache_read_input_token_cost * static_cast<double>(record.cached_input) +
            rate->input_cost_per_token * static_cast<double>(record.uncached_input)) +
           rate->cache_creation_input_token_cost * static_cast<double>(record.cache_creation) +
           rate->output_cost_per_token * static_cast<double>(record.output);
    source = Source::priced;
  }
  // What the cached tokens would have cost more as plain input. At 0.000003 against 0.0000003 per
  // token, a million cached tokens save 2.70. This needs only a rate, so it is also worked out for
  // records with a reported cost.
  const double saving =
      rate ? (rate->input_cost_per_token - rate->cache_read_input_token_cost) * static_cast<double>(record.cached_input)
           : 0.0;
  // Reasoning tokens stay out of this sum and are kept only as a figure of their own; `finish`
  // uses the same four kinds, so project and day totals agree.
  const std::uint64_t tokens = add_tokens(
      add_tokens(add_tokens(record.uncached_input, record.cached_input), record.cache_creation), record.output);

  auto& totals = day_models_[{day_index, record.provider, record.model}];
  totals.tokens.uncached_input = add_tokens(totals.tokens.uncached_input, record.uncached_input);
  totals.tokens.cached_input = add_tokens(totals.tokens.cached_input, record.cached_input);
  totals.tokens.cache_creation = add_tokens(totals.tokens.cache_creation, record.cache_creation);
  totals.tokens.output = add_tokens(totals.tokens.output, record.output);
  totals.tokens.reasoning = add_tokens(totals.tokens.reasoning, record.reasoning);
  totals.cost += cost;
  totals.saving += saving;
  ++totals.records;
  if (source == Source::unpriced) ++totals.unpriced;
  if (source == Source::reported) ++totals.reported;

  // Without this test, all records lacking an id would pass for one session of their provider.
  if (!record.session_id.empty()) {
    sessions_.emplace(record.provider, record.session_id);
    month_sessions_.emplace(day_number(first_of_month(day)), record.provider, record.session_id);
  }

  auto& project = projects_[project_of(record.cwd)];
  project.cost += cost;
  project.tokens = add_tokens(project.tokens, tokens);
  auto& split = project.by_provider[provider_index(record.provider)];
  split.cost_usd += cost;
  split.total_tokens = add_tokens(split.total_tokens, tokens);
  if (!record.session_id.empty()) project.sessions.emplace(record.provider, record.session_id);
  // An unpriced model gets its entry too, at cost 0.
  project.model_costs[record.model] += cost;
  // Records need not arrive in the order of their days, so the latest is kept by comparing.
  if (!project.last_day || day > *project.last_day) project.last_day = day;
}

// Leaves the aggregator unchanged, but adds to the history's costs and tokens and appends to its
// lists, so it has to be given a fresh one.
void HistoryAggregator::finish(UsageHistory& history) const {
  struct CostTokens {
    double cost = 0;
    std::uint64_t tokens = 0;
  };
  struct DayTotals {
    double cost = 0;
    std::uint64_t tokens = 0;
    UsageByProvider by_provider{};
  };
  // Empty means that the provider had no record in the window; it is then left out, unlike one
  // whose records cost nothing.
  std::array<std::optional<CostTokens>, 2> per_provider;
  std::map<std::pair<UsageProvider, std::string>, CostTokens> per_model;
  std::map<std::int64_t, DayTotals> per_day;
  // By month and model name without the provider, so a name used by both is one entry in a month's
  // top models, while `per_model` keeps them apart.
  std::map<std::pair<std::int64_t, std::string>, double> month_model_costs;
  double saving = 0;
  std::uint64_t records = 0;
  std::uint64_t unpriced = 0;
  std::uint64_t reported = 0;

  auto& totals = history.totals;
  for (const auto& [key, entry] : day_models_) {
    const auto& [day_index, provider, model] = key;
    totals.uncached_input = add_tokens(totals.uncached_input, entry.tokens.uncached_input);
    totals.cached_input = add_tokens(totals.cached_input, entry.tokens.cached_input);
    totals.cache_creation = add_tokens(totals.cache_creation, entry.tokens.cache_creation);
    totals.output = add_tokens(totals.output, entry.tokens.output);
    totals.reasoning = add_tokens(totals.reasoning, entry.tokens.reasoning);
    history.cost_usd += entry.cost;
    saving += entry.saving;
    records += entry.records;
    unpriced += entry.unpriced;
    reported += entry.reported;

    const std::uint64_t tokens =
        add_tokens(add_tokens(add_tokens(entry.tokens.uncached_input, entry.tokens.cached_input),
                              entry.tokens.cache_creation),
                   entry.tokens.output);
    auto& provider_totals = per_provider[provider_index(provider)];
    if (!provider_totals) provider_totals.emplace();
    provider_totals->cost += entry.cost;
    provider_totals->tokens = add_tokens(provider_totals->tokens, tokens);
    auto& model_totals = per_model[{provider, model}];
    model_totals.cost += entry.cost;
    model_totals.tokens = add_tokens(model_totals.tokens, tokens);
    auto& day_totals = per_day[day_index];
    day_totals.cost += entry.cost;
    day_totals.tokens = add_tokens(day_totals.tokens, tokens);
    auto& split = day_totals.by_provider[provider_index(provider)];
    split.cost_usd += entry.cost;
    split.total_tokens = add_tokens(split.total_tokens, tokens);
    month_model_costs[{day_number(first_of_month(day_from_number(day_index))), model}] += entry.cost;
  }
  history.total_tokens =
      add_tokens(add_tokens(add_tokens(totals.uncached_input, totals.cached_input), totals.cache_creation),
                 totals.output);
  history.records = records;
  history.sessions = sessions_.size();
  // Shares can be taken only from here on, when the whole table has been folded into the total.
  const double total_cost = history.cost_usd;
  const auto total_tokens = static_cast<double>(history.total_tokens);

  for (std::size_t index = 0; index < per_provider.size(); ++index) {
    if (!per_provider[index]) continue;
    history.providers.push_back(protocol::UsageProviderSummary{
        .provider = static_cast<UsageProvider>(index),
        .cost_usd = per_provider[index]->cost,
        .total_tokens = per_provider[index]->tokens,
        .cost_share = share_of(per_provider[index]->cost, total_cost),
        .token_share = share_of(static_cast<double>(per_provider[index]->tokens), total_tokens),
    });
  }
  std::stable_sort(history.providers.begin(), history.providers.end(),
                   [](const auto& a, const auto& b) { return cost_greater(a.cost_usd, b.cost_usd); });

  for (const auto& [key, entry] : per_model) {
    history.models.push_back(protocol::UsageModelSummary{
        .provider = key.first,
        .model = key.second,
        .cost_usd = entry.cost,
        .total_tokens = entry.tokens,
        .cost_share = share_of(entry.cost, total_cost),
    });
  }
  // Highest cost first, then most tokens; what is still equal keeps the map's order of provider
  // and name. Unpriced models, all at cost 0, are thus ranked by tokens.
  std::stable_sort(history.models.begin(), history.models.end(), [](const auto& a, const auto& b) {
    if (auto order = std::strong_order(a.cost_usd, b.cost_usd); order != 0) return order > 0;
    return a.total_tokens > b.total_tokens;
  });

  // The map yields the days in ascending order, which the grouping by month below relies on. Days
  // without a record are absent, not listed as zeros.
  for (const auto& [day_index, entry] : per_day) {
    history.daily.push_back(protocol::UsageDay{.day = day_from_number(day_index),
                                               .cost_usd = entry.cost,
                                               .total_tokens = entry.tokens,
                                               .by_provider = entry.by_provider});
  }

  for (const auto& day : history.daily) {
    const CalendarDay first = first_of_month(day.day);
    // As the days ascend, those of one month stand side by side, and comparing with the last month
    // added is enough.
    if (history.months.empty() || history.months.back().first_day != first) {
      history.months.push_back(protocol::UsageMonth{.first_day = first});
    }
    auto& month = history.months.back();
    month.cost_usd += day.cost_usd;
    month.total_tokens = add_tokens(month.total_tokens, day.total_tokens);
    for (std::size_t index = 0; index < month.by_provider.size(); ++index) {
      month.by_provider[index].cost_usd += day.by_provider[index].cost_usd;
      month.by_provider[index].total_tokens =
          add_tokens(month.by_provider[index].total_tokens, day.by_provider[index].total_tokens);
    }
    // A day whose records hold no tokens is listed but not counted as active.
    if (day.total_tokens != 0) ++month.active_days;
  }
  for (auto& month : history.months) {
    const std::int64_t first = day_number(month.first_day);
    // Counts the distinct sessions seen in this month; the months' counts can add up to more than
    // the history's total.
    month.sessions = static_cast<std::uint64_t>(std::ranges::count_if(
        month_sessions_, [&](const auto& entry) { return std::get<0>(entry) == first; }));
    std::map<std::string, double> costs;
    // No name sorts before an empty one, so the search lands on the month's first model, and the
    // loop ends where the next month starts.
    for (auto it = month_model_costs.lower_bound({first, std::string()});
         it != month_model_costs.end() && it->first.first == first; ++it) {
      costs.emplace(it->first.second, it->second);
    }
    month.top_models = top_models_of(costs);
  }

  for (const auto& [path, entry] : projects_) {
    history.projects.push_back(protocol::UsageProject{
        .path = path,
        .cost_usd = entry.cost,
        .total_tokens = entry.tokens,
        .by_provider = entry.by_provider,
        .sessions = entry.sessions.size(),
        .cost_share = share_of(entry.cost, total_cost),
        .last_day = entry.last_day,
        .top_models = top_models_of(entry.model_costs),
    });
  }
  // Same ranking as for the models, with the path deciding what is equal in both cost and tokens.
  std::stable_sort(history.projects.begin(), history.projects.end(), [](const auto& a, const auto& b) {
    if (auto order = std::strong_order(a.cost_usd, b.cost_usd); order != 0) return order > 0;
    return a.total_tokens > b.total_tokens;
  });

  const auto count = static_cast<double>(records);
  // Of 10 records with 3 reported and 2 unpriced, the shares are 0.3, 0.5 and 0.2. The subtraction
  // cannot go below zero, as a record is counted in at most one of the two. Without records all
  // three are 0.
  history.quality = protocol::UsageQuality{
      .provider_reported_share = share_of(static_cast<double>(reported), count),
      .model_priced_share = share_of(static_cast<double>(records - reported - unpriced), count),
      .unpriced_share = share_of(static_cast<double>(unpriced), count),
      .cache_savings_usd = saving,
  };
  history.since_day = window_.since_day;
  history.until_day = window_.until_day;
}

}  // namespace

// Turns a range into its first and last day, both included. Apart from the previous month, each
// range ends today, so the current month is a partial one.
UsageWindow resolve_usage_window(const UsageHistoryRange& range, CalendarDay today) {
  namespace ur = protocol::usage_range;
  const std::int64_t today_index = day_number(today);
  const CalendarDay month_start = first_of_month(today);
  // Months counted from year 0, so that going back is plain subtraction.
  const std::int64_t month_count =
      static_cast<int>(today.year()) * std::int64_t{12} + static_cast<unsigned>(today.month()) - 1;
  // Undoes the month count: 24302 is 2025 times 12 plus 2, hence March 2025.
  const auto month_first = [](std::int64_t months) {
    return CalendarDay(chr::year(static_cast<int>(months / 12)), chr::month(static_cast<unsigned>(months % 12) + 1),
                       chr::day(1));
  };
  constexpr std::int64_t kEpochMonths = 1970 * 12;

  UsageWindow window{.since_day = today, .until_day = today};
  if (const auto* trailing = std::get_if<ur::TrailingDays>(&range)) {
    // Today is one of the days: 7 days on the 10th start on the 4th. A request for 0 is treated as
    // 1, and the start never falls before 1970.
    const std::int64_t back = std::max<std::int64_t>(trailing->days, 1) - 1;
    window.since_day = day_from_number(std::max<std::int64_t>(today_index - back, 0));
  } else if (const auto* months = std::get_if<ur::Months>(&range)) {
    // The current month is one of the months: 3 months asked for in February 2025 go back 2, to 1
    // December 2024.
    const std::int64_t back = std::max<std::int64_t>(months->months, 1) - 1;
    window.since_day = month_first(std::max(month_count - back, kEpochMonths));
  } else if (std::holds_alternative<ur::ThisMonth>(range)) {
    window.since_day = month_start;
  } else {
    // The remaining case is the previous month, up to the day before the current one starts;
    // counting in months carries January back to December.
    window.since_day = month_first(std::max(month_count - 1, kEpochMonths));
    window.until_day = day_from_number(day_number(month_start) - 1);
  }
  // Only the current month can still start before 1970 at this point, when the clock itself is set
  // that early.
  if (day_number(window.since_day) < 0) window.since_day = day_from_number(0);
  return window;
}

std::optional<CalendarDay> local_day_of(std::int64_t unix_ms) {
  // Rounds down for times before 1970 as well: -1 ms belongs to second -1, while plain division
  // would give 0 and could move it into the next day.
  const std::int64_t seconds = unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000;
  const auto instant = static_cast<time_t>(seconds);
  struct tm fields {};
  // Fails when the year does not fit the C fields; the caller then has no day to count the record
  // under.
  if (::localtime_r(&instant, &fields) == nullptr) return std::nullopt;
  const CalendarDay day(chr::year(fields.tm_year + 1900), chr::month(static_cast<unsigned>(fields.tm_mon + 1)),
                        chr::day(static_cast<unsigned>(fields.tm_mday)));
  if (!day.ok()) return std::nullopt;
  return day;
}

std::int64_t usage_file_cutoff(const UsageWindow& window, std::int64_t now_ms) {
  std::int64_t start = 0;
  if (auto midnight = local_midnight_ms(window.since_day)) {
    start = *midnight;
  } else {
    // Used when the clocks skip the first midnight: the start is then reckoned back from now by
    // the days between the window's ends, at least one.
    const std::int64_t length = std::max<std::int64_t>(day_number(window.until_day) - day_number(window.since_day), 1);
    start = now_ms - length * kDayMillis;
  }
  // The slack is 36 hours: a window opening at midnight on the 10th gives noon on the 8th, if the
  // clocks do not change in between.
  return start - kFileCutoffSlackMillis;
}

UsageHistory scan_usage_history(UsageLogCache& cache, const ModelRateTable& rates, const UsageHistoryRange& range,
                                const std::vector<std::filesystem::path>& project_roots,
                                const UsageHistorySystem& system) {
  // Taken before the clock starts: the scan's duration leaves out the wait
  // for an earlier scan.
  const auto held = cache.lock_for_scan();
  const auto started = chr::steady_clock::now();
  // Read once, so that the window and the file cutoff rest on the same instant.
  const std::int64_t now_ms = history_now_ms(system);
  // A clock that gives no valid local day falls back to 1 January 1970 instead of failing the
  // scan.
  const CalendarDay today = local_day_of(now_ms).value_or(day_from_number(0));
  const UsageWindow window = resolve_usage_window(range, today);
  const std::int64_t cutoff = usage_file_cutoff(window, now_ms);

  UsageHistory history;
  // Keeps the range as it was asked for; the days it came to are filled in by `finish`.
  history.window = range;
  HistoryAggregator aggregator(rates, window, project_roots);
  // Refers to the local aggregator, so the sink must not be used after this function returns.
  const UsageRecordSink sink = [&](std::span<const UsageRecord> records) {
    for (const auto& record : records) aggregator.add(record);
  };
  // Both providers feed the same aggregator, so a key met in the first one's logs is not counted
  // again in the second's. An error is noted and the other provider's figures still count.
  for (const UsageProvider provider : {UsageProvider::claude, UsageProvider::codex}) {
    auto scan = scan_provider_logs(cache, provider, cutoff, system.env, sink);
    history.scanned_files += scan.scanned_files;
    history.skipped_files += scan.skipped_files;
    if (scan.error) history.errors.push_back(std::move(*scan.error));
  }
  aggregator.finish(history);
  history.pricing = rates.source;
  const auto elapsed = chr::duration_cast<chr::nanoseconds>(chr::steady_clock::now() - started);
  // Splits the time into whole seconds and the rest: 2,500,000,000 ns become 2 and 500,000,000.
  // The steady clock does not run backwards, so the casts see no negative value.
  history.scan_duration = protocol::ScanDuration{
      .secs = static_cast<std::uint64_t>(elapsed.count() / 1'000'000'000),
      .nanos = static_cast<std::uint32_t>(elapsed.count() % 1'000'000'000),
  };
  return history;
}

}  // namespace orvo::usage
