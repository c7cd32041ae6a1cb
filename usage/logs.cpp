/*
 * Finds the JSONL logs of Claude Code and Codex, reads them into one record per counted model call
 * and hands those to a sink. Control runs from the log root through the folder walk, which drops
 * files older than the cutoff, to a cache look-up per file; on a miss the file goes line by line
 * through a fresh parser. The parser's state carries what earlier lines said, so lines must arrive
 * in file order. A file counts whole or not at all: a failed read or a line that is not UTF-8
 * discards its records and stores nothing. The cache is shared between scans and locks itself per
 * call, while holding the scan lock is left to the caller.
 */
#include "usage/logs.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/unicode.hpp"
#include "json/json.hpp"
#include "platform/dir_walk.hpp"
#include "platform/file_lines.hpp"
#include "providers/common/path_key.hpp"
#include "usage/plan_usage.hpp"
#include "usage/rfc3339.hpp"

namespace orvo::usage {

namespace {

// Replayed lines of a forked Codex log follow each other this closely.
constexpr std::int64_t kCodexReplayGapMillis = 1000;

// A token count: a positive finite number, truncated and saturated;
// anything else is 0.
std::uint64_t log_token_count(const json::Value* value) {
  const auto number = number_value(value);
  if (!number || !std::isfinite(*number) || *number <= 0) return 0;
  // 18446744073709551616 is 2^64, the first double past the range of uint64_t. Converting it or
  // anything larger is undefined behaviour, so the cap has to be tested before the cast.
  if (*number >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*number);
}

// Accepts a null or non-object parent and answers null, so look-ups nest without a check at each
// step: one missing level makes the whole chain null. The pointer refers into the parsed document
// and is valid no longer than that.
const json::Value* log_member(const json::Value* object, std::string_view key) {
  return object != nullptr && object->is_object() ? object->find_last(key) : nullptr;
}

const json::Value* log_object(const json::Value* object, std::string_view key) {
  const json::Value* member = log_member(object, key);
  return member != nullptr && member->is_object() ? member : nullptr;
}

const std::string* log_string(const json::Value* object, std::string_view key) {
  const json::Value* member = log_member(object, key);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

// An overflow can only go upwards when b is negative and downwards otherwise, so the sign of b
// picks the limit: 0 minus the smallest int64 gives the largest one. Log timestamps come from
// outside, and a plain signed subtraction that overflows is undefined.
std::int64_t log_saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::int64_t modified_millis(std::chrono::system_clock::time_point modified) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(modified.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// The text after the last "." of a file name; a name that only starts with
// the dot has none.
bool has_jsonl_extension(std::string_view name) {
  // Case matters and the last dot decides: "a.jsonl" passes, while "a.jsonl.bak", "a.JSONL" and a
  // bare ".jsonl" do not.
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

// Where a Codex log stands with respect to replayed history. It starts as plain, and the first
// session_meta may turn it into one of the two forked states, depending on whether that line had a
// usable timestamp. Another session's meta moves a fork to replaying, where closely spaced token
// counts are dropped. live means that counting has begun for good; nothing leaves that state.
enum class CodexLogState { plain, forked_timed, forked_untimed, replaying, live };

}  // namespace

struct UsageLogParser::State {
  UsageProvider provider;
  std::vector<UsageRecord> records;
  // Claude: the keys recorded from this file.
  std::unordered_set<std::string> keys;
  // Codex: what the earlier lines of the file said.
  std::string model;
  std::string cwd;
  std::string session_id;
  // The last usage object as serialised text, kept to recognise a repeat. It is updated for
  // replayed counts too, so a repeat of the last replayed usage is not counted once the replay is
  // over.
  std::optional<std::string> previous_usage;
  bool met_session_meta = false;
  CodexLogState codex_state = CodexLogState::plain;
  // The instant the next token count is measured against while replaying. Meaningful in
  // forked_timed and replaying only; forked_untimed has none.
  std::int64_t reference_ms = 0;

  void claude_line(std::string_view text);
  void codex_line(std::string_view text);
  void codex_session_meta(const json::Value& line, const json::Value& payload);
  void codex_token_count(const json::Value& line, const json::Value& payload);
};

void UsageLogParser::State::claude_line(std::string_view text) {
  // A cheap text search spares most of the work on lines without usage. It proves nothing about
  // where the word stands, so the structure is still checked after parsing.
  if (text.find("\"usage\"") == std::string_view::npos) return;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const json::Value* line = &*parsed;
  const std::string* type = log_string(line, "type");
  if (type == nullptr || *type != "assistant") return;
  const json::Value* message = log_object(line, "message");
  const json::Value* usage = log_object(message, "usage");
  if (usage == nullptr) return;
  const auto timestamp = parse_timestamp_millis(log_member(line, "timestamp"));
  if (!timestamp) return;
  const std::string* model = log_string(message, "model");
  if (model == nullptr || model->empty()) return;

  std::optional<std::string> key;
  const std::string* id = log_string(message, "id");
  const std::string* request_id = log_string(line, "requestId");
  if (id != nullptr || request_id != nullptr) {
    // Either half may be missing: id "m1" alone gives "m1:", and request "r1" alone gives ":r1".
    // With neither there is no key, and the line is counted without a duplicate check.
    key = (id ? *id : std::string()) + ":" + (request_id ? *request_id : std::string());
  }
  // The first complete line with a key wins within the file. Lines rejected above never register
  // their key, so they cannot hide a later usable one.
  if (key && keys.contains(*key)) return;

  UsageRecord record{
      .model = *model,
      .timestamp_ms = *timestamp,
      .uncached_input = log_token_count(log_member(usage, "input_tokens")),
      .cached_input = log_token_count(log_member(usage, "cache_read_input_tokens")),
      .cache_creation = log_token_count(log_member(usage, "cache_creation_input_tokens")),
      .output = log_token_count(log_member(usage, "output_tokens")),
      .provider = UsageProvider::claude,
  };
  if (const std::string* session = log_string(line, "sessionId")) record.session_id = *session;
  if (const std::string* cwd_text = log_string(line, "cwd")) record.cwd = *cwd_text;
  // The flag keeps a reported cost of 0 apart from no cost at all. NaN and infinity count as not
  // reported, since one of them would spoil any sum it entered.
  if (auto cost = number_value(log_member(line, "costUSD")); cost && std::isfinite(*cost)) {
    record.cost_reported = true;
    record.reported_cost = *cost;
  }
  if (key) {
    // The set takes its copy first, because the next statement moves the key into the record.
    keys.insert(*key);
    record.dedup_key = std::move(key);
  }
  records.push_back(std::move(record));
}

void UsageLogParser::State::codex_line(std::string_view text) {
  if (text.find("\"token_count\"") == std::string_view::npos &&
      text.find("\"turn_context\"") == std::string_view::npos &&
      text.find("\"session_meta\"") == std::string_view::npos) {
    return;
  }
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const json::Value& line = *parsed;
  const json::Value* payload = log_object(&line, "payload");
  if (payload == nullptr) return;
  const std::string* type = log_string(&line, "type");
  if (type != nullptr && *type == "session_meta") return codex_session_meta(line, *payload);
  if (type != nullptr && *type == "turn_context") {
    // Model and cwd hold for the token counts that follow, which are recorded with whatever was
    // set last. A turn_context lacking one of them leaves the earlier value in place.
    if (const std::string* next_model = log_string(payload, "model")) model = *next_model;
    if (const std::string* next_cwd = log_string(payload, "cwd")) cwd = *next_cwd;
    return;
  }
  // Any other type ends up here, even a line that merely quotes one of the searched words;
  // codex_token_count checks the payload's own type before it counts.
  codex_token_count(line, *payload);
}

void UsageLogParser::State::codex_session_meta(const json::Value& line, const json::Value& payload) {
  // "id" decides when present, whatever its type.
  const json::Value* id_value = log_member(&payload, "id");
  if (id_value == nullptr) id_value = log_member(&payload, "session_id");
  const std::string* id = id_value != nullptr && id_value->is_string() ? &id_value->as_string() : nullptr;
  const auto timestamp = parse_timestamp_millis(log_member(&line, "timestamp"));

  // Only the first session_meta names the file's session. Later ones never overwrite session_id,
  // which is what allows a parent's id to be told from the file's own below.
  if (!met_session_meta) {
    met_session_meta = true;
    if (id != nullptr) session_id = *id;
    if (const std::string* meta_cwd = log_string(&payload, "cwd")) cwd = *meta_cwd;
    // Two signs mark a fork: a forked_from_id, or a sub-agent source that names its parent thread.
    // Either one makes later session_meta lines significant.
    const bool forked = log_string(&payload, "forked_from_id") != nullptr;
    const json::Value* spawn = log_object(log_object(log_object(&payload, "source"), "subagent"), "thread_spawn");
    const bool subagent = log_string(spawn, "parent_thread_id") != nullptr;
    if (forked || subagent) {
      if (timestamp) {
        codex_state = CodexLogState::forked_timed;
        reference_ms = *timestamp;
      } else {
        codex_state = CodexLogState::forked_untimed;
      }
    } else {
      codex_state = CodexLogState::plain;
    }
    return;
  }
  // A later session_meta is the parent's, replayed into a fork, or the
  // fork's own again once the replay is over.
  if (id == nullptr) return;
  switch (codex_state) {
    case CodexLogState::forked_timed:
    case CodexLogState::forked_untimed:
    case CodexLogState::replaying:
      // The file's own id after a fork means the replay has ended, so counting resumes at once
      // without waiting for a gap in time.
      if (*id == session_id) {
        codex_state = CodexLogState::live;
      } else if (timestamp) {
        codex_state = CodexLogState::replaying;
        reference_ms = *timestamp;
      } else if (codex_state != CodexLogState::forked_untimed) {
        // Without a timestamp the older reference_ms stays in use, either from the fork's first
        // line or from the replay so far. A forked_untimed log has no such instant to measure
        // from, so it keeps its state.
        codex_state = CodexLogState::replaying;
      }
      break;
    case CodexLogState::plain:
    case CodexLogState::live:
      break;
  }
}

void UsageLogParser::State::codex_token_count(const json::Value& line, const json::Value& payload) {
  const std::string* payload_type = log_string(&payload, "type");
  if (payload_type == nullptr || *payload_type != "token_count") return;
  const json::Value* usage = log_object(log_object(&payload, "info"), "last_token_usage");
  if (usage == nullptr) return;
  const auto timestamp = parse_timestamp_millis(log_member(&line, "timestamp"));
  // Returning before previous_usage is touched matters: a count dropped for want of a time or
  // model must not make the next, usable copy look like a repeat.
  if (!timestamp || model.empty()) return;

  // Codex repeats the last usage when nothing new was spent.
  std::string text = json::to_string(*usage);
  if (previous_usage && *previous_usage == text) return;
  previous_usage = std::move(text);

  if (codex_state == CodexLogState::replaying) {
    // The reference slides with each dropped line, so the gap is measured between neighbours and
    // not from the start of the replay. From reference 10000, counts at 10400 and 11300 are
    // dropped (gaps 400 and 900), and one at 13000 is counted (gap 1700) and ends the replay. A
    // time before the reference gives a negative gap and is dropped as well.
    if (log_saturating_sub(*timestamp, reference_ms) < kCodexReplayGapMillis) {
      reference_ms = *timestamp;
      return;
    }
    codex_state = CodexLogState::live;
  }

  const std::uint64_t input = log_token_count(log_member(usage, "input_tokens"));
  const std::uint64_t cached = log_token_count(log_member(usage, "cached_input_tokens"));
  const std::uint64_t cache_write = log_token_count(log_member(usage, "cache_write_input_tokens"));
  const std::uint64_t output = log_token_count(log_member(usage, "output_tokens"));
  const std::uint64_t reasoning = log_token_count(log_member(usage, "reasoning_output_tokens"));
  // Codex counts the cached tokens inside its input.
  std::uint64_t uncached = 0;
  // Input 1000 with 600 cached and 100 written leaves 300. The two comparisons keep the unsigned
  // subtraction from wrapping: input 500 with 600 cached stays at 0 rather than becoming a huge
  // number.
  if (input > cached && input - cached > cache_write) uncached = input - cached - cache_write;
  if (cached == 0 && cache_write == 0 && uncached == 0 && output == 0) return;

  // A fork whose first counted usage comes before any foreign session_meta is taken to have no
  // replay. Going live here stops a later session_meta from starting one.
  if (codex_state == CodexLogState::forked_timed || codex_state == CodexLogState::forked_untimed) {
    codex_state = CodexLogState::live;
  }
  records.push_back(UsageRecord{
      .model = model,
      .session_id = session_id,
      .cwd = cwd,
      .timestamp_ms = *timestamp,
      .uncached_input = uncached,
      .cached_input = cached,
      .cache_creation = cache_write,
      .output = output,
      .reasoning = std::min(reasoning, output),
      .provider = UsageProvider::codex,
  });
}

UsageLogParser::UsageLogParser(UsageProvider provider) : state_(std::make_unique<State>()) {
  state_->provider = provider;
}
// The destructor and the moves are defined here because unique_ptr needs the complete State, which
// the header only declares. A moved-from parser holds no state, so line and take_records must not
// be called on it.
UsageLogParser::~UsageLogParser() = default;
UsageLogParser::UsageLogParser(UsageLogParser&&) noexcept = default;
UsageLogParser& UsageLogParser::operator=(UsageLogParser&&) noexcept = default;

bool UsageLogParser::line(std::string_view text) {
  // Checked before the provider's text search, so a bad line fails the file even when it would
  // have been ignored.
  if (!is_valid_utf8(text)) return false;
  if (state_->provider == UsageProvider::claude) {
    state_->claude_line(text);
  } else {
    state_->codex_line(text);
  }
  return true;
}

// Moves the records out instead of copying them, so it belongs after the last line; both readers
// below call it once, at the end.
std::vector<UsageRecord> UsageLogParser::take_records() { return std::move(state_->records); }

std::optional<std::int64_t> parse_timestamp_millis(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return parse_rfc3339_millis(value->as_string());
}

std::shared_ptr<const CachedUsageLog> UsageLogCache::find(const std::filesystem::path& path) const {
  // The key is built before locking, so mutex_ covers just the map access. Both find and store
  // must derive it the same way, or stored logs would never be found.
  const std::string key = providers::pool_path_key(path);
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : found->second;
}

std::shared_ptr<const CachedUsageLog> UsageLogCache::store(const std::filesystem::path& path, CachedUsageLog log) {
  auto entry = std::make_shared<const CachedUsageLog>(std::move(log));
  const std::string key = providers::pool_path_key(path);
  std::lock_guard lock(mutex_);
  entries_[key] = entry;
  return entry;
}

std::size_t UsageLogCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string_view usage_provider_label(UsageProvider provider) {
  return provider == UsageProvider::claude ? "Claude Code" : "Codex";
}

std::optional<std::filesystem::path> usage_log_root(UsageProvider provider, const platform::EnvLookup& env) {
  const bool claude = provider == UsageProvider::claude;
  if (auto dir = env(claude ? "CLAUDE_CONFIG_DIR" : "CODEX_HOME"); dir && !dir->empty()) {
    return std::filesystem::path(*dir) / (claude ? "projects" : "sessions");
  }
  auto home = platform::profile_dir(env);
  if (!home) return std::nullopt;
  return claude ? *home / ".claude" / "projects" : *home / ".codex" / "sessions";
}

CollectedLogFiles collect_usage_log_files(const std::filesystem::path& folder, std::int64_t cutoff_ms,
                                          std::vector<UsageLogFile>& files, const platform::TreeWalkBounds& bounds) {
  CollectedLogFiles collected;
  auto walked = platform::walk_tree(
      folder, bounds, [&](const std::filesystem::path& parent, const platform::DirEntry& entry, std::size_t) {
        if (entry.kind == platform::EntryKind::directory) return true;
        if (!has_jsonl_extension(entry.name)) return false;
        const std::int64_t modified = modified_millis(entry.modified);
        // A file written exactly at the cutoff is kept.
        if (modified < cutoff_ms) {
          ++collected.skipped;
        } else {
          files.push_back(UsageLogFile{parent / entry.name, entry.size, modified});
        }
        return false;
      });
  // When the walk yields no result at all, cut_short stays false; scan_provider_logs detects an
  // unreadable root by opening it itself.
  collected.cut_short = walked && (walked->stopped || walked->too_deep);
  return collected;
}

std::optional<std::vector<UsageRecord>> read_usage_log_text(std::string_view text, UsageProvider provider) {
  UsageLogParser parser(provider);
  while (!text.empty()) {
    const auto end = text.find('\n');
    // The line feed counts towards the length, so each round removes at least one character and
    // the loop ends: "a\nb" is read as 2 characters, then 1. An empty text gives an empty list,
    // not a failure.
    const auto length = end == std::string_view::npos ? text.size() : end + 1;
    if (!parser.line(text.substr(0, length))) return std::nullopt;
    text.remove_prefix(length);
  }
  return parser.take_records();
}

std::optional<std::vector<UsageRecord>> read_usage_log(const std::filesystem::path& path, UsageProvider provider) {
  auto lines = platform::FileLines::open(path);
  if (!lines) return std::nullopt;
  UsageLogParser parser(provider);
  while (true) {
    auto line = lines->next();
    // Two layers of optional: an empty outer one is a read error and discards the file, an empty
    // inner one is the normal end.
    if (!line) return std::nullopt;
    if (!*line) break;
    if (!parser.line(**line)) return std::nullopt;
  }
  return parser.take_records();
}

std::shared_ptr<const CachedUsageLog> cached_usage_records(UsageLogCache& cache, const UsageLogFile& file,
                                                           UsageProvider provider) {
  if (auto hit = cache.find(file.path);
      hit != nullptr && hit->size == file.size && hit->modified_ms == file.modified_ms && hit->provider == provider) {
    return hit;
  }
  auto records = read_usage_log(file.path, provider);
  if (!records) return nullptr;
  // Size and time are those of the listing, taken before the file was read. If the log grew in
  // between, the next listing no longer matches this entry and the file is read again; stamping it
  // after the read could hide those lines.
  return cache.store(file.path, CachedUsageLog{.records = std::move(*records), .size = file.size,
                                               .modified_ms = file.modified_ms, .provider = provider});
}

ProviderScan scan_provider_logs(UsageLogCache& cache, UsageProvider provider, std::int64_t cutoff_ms,
                                const platform::EnvLookup& env, const UsageRecordSink& sink) {
  ProviderScan scan;
  const auto root = usage_log_root(provider, env);
  // Neither a missing home nor a missing log folder is reported as an error: the scan comes back
  // with zero files.
  if (!root) return scan;
  std::error_code error;
  if (!std::filesystem::is_directory(*root, error)) return scan;
  std::vector<UsageLogFile> files;
  const auto collected = collect_usage_log_files(*root, cutoff_ms, files);
  scan.skipped_files = collected.skipped;
  if (collected.cut_short) {
    std::fprintf(stderr, "orvo-daemon: the %s logs below %s reach past %zu folders deep or %llu entries; the rest is left out\n",
                 std::string(usage_provider_label(provider)).c_str(), root->c_str(), kUsageWalkBounds.max_depth,
                 static_cast<unsigned long long>(kUsageWalkBounds.max_entries));
  }
  // An empty list has several causes: no logs, all of them too old, or a root that cannot be
  // listed. Opening the root once more singles out the last, the only one that sets an error.
  if (files.empty()) {
    if (!platform::DirWalk::open(*root)) {
      scan.error = std::string(usage_provider_label(provider)) + " transcripts at " + root->string() +
                   " could not be read.";
    }
    return scan;
  }
  for (const auto& file : files) {
    // An unreadable log gives the sink nothing but still adds to scanned_files. The span points
    // into the cache entry held by log, so a sink must copy whatever it keeps beyond the call.
    if (auto log = cached_usage_records(cache, file, provider)) sink(log->records);
    ++scan.scanned_files;
  }
  return scan;
}

}  // namespace orvo::usage
