/*
 * Reads a session's events backwards in pages and derives from them what a driver needs to start.
 * read_deepseek_history gathers the pages and hands them to build_deepseek_history, which sorts
 * them, drops duplicates and makes one pass for turn ends, the newest seq and whether a turn is
 * open. The projection functions turn the stored values into runtime events, and the parameter
 * builder serves both opening a session and forking one down to nothing.
 */
#include "providers/deepseek/history.hpp"

#include <algorithm>
#include <limits>

#include "base/unicode.hpp"
#include "providers/common/json_access.hpp"
#include "providers/deepseek/rpc.hpp"

namespace orvo::providers::deepseek {

namespace {

namespace rt = protocol::runtime_event;

// Doubles as the sort key of entries without a seq: no unsigned value is larger, so they go to the
// end.
constexpr std::uint64_t kNoSeq = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kPageSize = 200;

// Entries without a usable seq sort last.
std::uint64_t history_order_key(const json::Value& entry) {
  const auto* seq = member_at(&entry, "/event/seq");
  return seq && seq->is_u64() ? seq->as_u64() : kNoSeq;
}

// Gives the point below which the next page must be read. The page is scanned whole, so its order
// does not matter; the result is empty when no entry has an unsigned seq.
std::optional<std::uint64_t> smallest_page_seq(const json::Array& page) {
  std::optional<std::uint64_t> smallest;
  for (const auto& entry : page) {
    const auto* seq = member_at(&entry, "/event/seq");
    if (seq && seq->is_u64() && (!smallest || seq->as_u64() < *smallest)) smallest = seq->as_u64();
  }
  return smallest;
}

std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
  const auto* value = member(&object, key);
  return value && value->is_u64() ? std::optional(value->as_u64()) : std::nullopt;
}

}  // namespace

DeepSeekSessionHistory build_deepseek_history(std::vector<json::Value> entries,
                                              std::optional<json::Value> projections) {
  DeepSeekSessionHistory history;
  history.projections = std::move(projections);
  if (entries.size() >= 2) {
    // Each key is looked up once, then the entries move in key order.
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    // The index is the second half of each pair, so plain std::sort settles ties by reading order.
    // Keys 5, 3, 5 become (3,1), (5,0), (5,2); the last is then skipped as a repeat of 5.
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) order.emplace_back(history_order_key(entries[i]), i);
    // Ties keep reading order, so the entry read first comes first.
    std::sort(order.begin(), order.end());
    std::vector<json::Value> sorted;
    sorted.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Of equal keys only the first stays.
      if (i > 0 && order[i].first == order[i - 1].first) continue;
      sorted.push_back(std::move(entries[order[i].second]));
    }
    entries = std::move(sorted);
  }
  std::optional<std::uint64_t> last_start, last_end;
  for (const auto& entry : entries) {
    // An entry may wrap its event in an "event" member or be the event itself.
    const auto* inner = entry.is_object() ? entry.find("event") : nullptr;
    const auto& event = inner ? *inner : entry;
    if (!event.is_object()) continue;
    const auto* seq_value = event.find("seq");
    if (!seq_value || !seq_value->is_u64()) continue;
    const auto seq = seq_value->as_u64();
    // last_seq is signed, so a larger seq is capped before the cast, which would otherwise turn it
    // negative. turn_end_seqs keeps the full value, since fork sends it back to the server.
    const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(seq, std::numeric_limits<std::int64_t>::max()));
    history.last_seq = std::max(history.last_seq, capped);
    const auto* type = string_at(&event, "type");
    if (type && *type == "turn/end") {
      history.turn_end_seqs.push_back(seq);
      last_end = seq;
    } else if (type && *type == "turn/start") {
      last_start = seq;
    }
  }
  // A turn is open when its start is newer than the newest end. Start 12, end 20, start 21 means
  // running; with an end at 30 as well it does not.
  history.turn_running = last_start && (!last_end || *last_start > *last_end);
  history.events = std::move(entries);
  return history;
}

Result<DeepSeekSessionHistory> read_deepseek_history(std::uint16_t port, std::string_view session_id) {
  std::vector<json::Value> entries;
  std::optional<json::Value> projections;
  std::optional<std::uint64_t> before;
  // Each round asks for what lies before the smallest seq seen so far: after a page of 201 to 400,
  // the next request has beforeSeq 201. One failed call fails the whole read, so a partial history
  // is never returned.
  for (;;) {
    json::Value params{json::Object{}};
    params.insert("sessionId", session_id);
    params.insert("maxMessages", kPageSize);
    if (before) params.insert("beforeSeq", *before);
    auto answer = ORVO_TRY(call_deepseek_rpc(port, "session.history", std::move(params)));
    // The first page that carries projection values supplies them; those on later pages are
    // ignored.
    if (!projections) {
      if (const auto* values = member_at(&answer, "/projections/values")) projections = *values;
    }
    std::optional<std::uint64_t> smallest;
    if (auto* page = answer.is_object() ? answer.find("events") : nullptr; page && page->is_array()) {
      // Taken before the loop below moves the entries out of the page, after which their seqs can
      // no longer be read.
      smallest = smallest_page_seq(page->as_array());
      entries.reserve(entries.size() + page->as_array().size());
      for (auto& entry : page->as_array()) entries.push_back(std::move(entry));
    }
    // Without a seq there is no point to continue from, and below 0 there is nothing left, so both
    // end the read even if the server reports more.
    if (!is_true(member(&answer, "hasMore")) || !smallest || *smallest == 0) break;
    // A server that hands out the same page again would keep the read going
    // for ever: a page must reach below the one before.
    if (before && *smallest >= *before) break;
    before = smallest;
  }
  return build_deepseek_history(std::move(entries), std::move(projections));
}

json::Value build_deepseek_session_params(const std::filesystem::path& cwd, std::string_view session_id,
                                          const std::optional<std::string>& agent_preset) {
  json::Value params{json::Object{}};
  // JSON text must be Unicode while a native path may hold other bytes, so the conversion is lossy
  // rather than failing.
  params.insert("cwd", utf8_lossy(cwd.native()));
  params.insert("sessionId", session_id);
  if (agent_preset) params.insert("agentPreset", *agent_preset);
  return params;
}

void apply_deepseek_projections(const json::Value& values, const protocol::RuntimeEventSender& events) {
  if (!values.is_object()) return;
  for (const auto& [key, value] : values.as_object()) apply_deepseek_projection(key, value, events);
}

void apply_deepseek_projection(std::string_view key, const json::Value& value,
                               const protocol::RuntimeEventSender& events) {
  if (key == "contextPressure") {
    if (!value.is_object()) return;
    // projectedTokens decides whenever it is there, even unusable.
    const auto tokens = value.find("projectedTokens") ? unsigned_member(value, "projectedTokens")
                                                      : unsigned_member(value, "pressureTokens");
    // Either number alone is enough for an update. A null projectedTokens beside a pressureTokens
    // of 900 leaves tokens empty, so then only a usable window causes one.
    const auto window = unsigned_member(value, "contextWindow");
    if (tokens || window) (void)events.send(rt::UsageUpdated{tokens, window});
  } else if (key == "title") {
    std::optional<std::string> title;
    // A value that is not a string, or is blank, still sends an update, without a title.
    if (value.is_string()) {
      const auto trimmed = trim_white_space(value.as_string());
      if (!trimmed.empty()) title = std::string(trimmed);
    }
    (void)events.send(rt::AutoTitleUpdated{std::move(title)});
  }
}

}  // namespace orvo::providers::deepseek
