/*
 * Keeps the list of counts of one session as a small JSON file of its own. Saving formats the
 * whole list and replaces the file; loading reads it back and accepts it only if version, session
 * id and each count pass. Both check the id before a path is built from it, while formatting and
 * parsing leave the id's form to the caller. Nothing is held in memory between calls.
 */
#include "providers/pi/fork_points.hpp"

#include <cerrno>

#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "platform/files.hpp"
#include "providers/common/json_access.hpp"

namespace orvo::providers::pi {

namespace {

// Written by the formatter and compared for equality by the parser, so raising it turns existing
// records into load errors, not into absent ones.
constexpr std::uint64_t kRecordVersion = 1;
// A record grows by a few bytes a turn; far more turns than any session
// holds fit under this.
constexpr std::uint64_t kRecordCap = std::uint64_t{1} << 20;
// No turn takes a million messages: a larger count is a damaged record, and
// the cap keeps the sums of the counts far from overflowing.
constexpr std::uint64_t kMaxPointsPerTurn = 1'000'000;

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The id goes into the path as it is, so callers must check it with `is_pi_record_id` first. For
// Pi, "ab-1" gives "pi-fork-points/pi/ab-1.json", relative to the data folder.
std::filesystem::path record_path(const PiForkPointStore& store, std::string_view session_id) {
  return std::filesystem::path("pi-fork-points") / (store.variant.oh_my_pi ? "ohmypi" : "pi") /
         (std::string(session_id) + ".json");
}

}  // namespace

// With neither '.' nor '/' allowed, an id stays one plain file name: "ab-1" passes, "-ab" and
// "../x" do not. The empty test must stay ahead of `front()`.
bool is_pi_record_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || !is_ascii_alnum(id.front())) return false;
  for (const char c : id)
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

std::string format_pi_fork_points(std::string_view session_id, const PiForkPoints& points) {
  json::Writer writer;
  writer.begin_object();
  writer.key("version");
  writer.u64(kRecordVersion);
  writer.key("sessionId");
  writer.string(session_id);
  writer.key("forkPoints");
  writer.begin_array();
  for (const auto count : points) writer.u64(count);
  writer.end_array();
  writer.end_object();
  // Only valid UTF-8 could fail, and an id that passed the check is ASCII.
  auto text = std::move(writer).finish();
  return text ? std::move(*text) : std::string{};
}

// One bad entry refuses the whole record: [1,3] gives two counts, [1,-1] gives an error. An empty
// list is valid and yields no counts.
Result<PiForkPoints> parse_pi_fork_points(std::string_view text, std::string_view session_id) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return fail("the record is not a JSON object");
  const auto* version = member(&*parsed, "version");
  if (!version || !version->is_u64() || version->as_u64() != kRecordVersion)
    return fail("the record is of an unknown version");
  const auto* id = string_at(&*parsed, "sessionId");
  // The id inside must match too, so a file copied to another session's name does not lend that
  // session its counts.
  if (!id || *id != session_id) return fail("the record belongs to another session");
  const auto* list = member(&*parsed, "forkPoints");
  if (!list || !list->is_array()) return fail("the record holds no list of fork points");
  PiForkPoints points;
  points.reserve(list->as_array().size());
  for (const auto& count : list->as_array()) {
    // The limit itself is allowed: 1000000 passes, 1000001 does not.
    if (!count.is_u64() || count.as_u64() > kMaxPointsPerTurn)
      return fail("the record holds a fork-point count that is not a whole number up to a million");
    points.push_back(count.as_u64());
  }
  return points;
}

Result<std::optional<PiForkPoints>> load_pi_fork_points(const PiForkPointStore& store, std::string_view session_id) {
  if (!is_pi_record_id(session_id)) return fail("the session id cannot name a record");
  auto text = platform::read_regular_file_below(store.data_dir, record_path(store, session_id), kRecordCap);
  if (!text) {
    // No file is the ordinary case of a session without a record. Other read errors go to the
    // caller, so they are not mistaken for that case.
    if (text.error().os_code() == ENOENT) return std::optional<PiForkPoints>{};
    return std::unexpected(std::move(text.error()));
  }
  return std::optional<PiForkPoints>(ORVO_TRY(parse_pi_fork_points(*text, session_id)));
}

// Replaces rather than appends, so `points` must be the full list, not just the newest turn.
Result<void> save_pi_fork_points(const PiForkPointStore& store, std::string_view session_id,
                                 const PiForkPoints& points) {
  if (!is_pi_record_id(session_id)) return fail("the session id cannot name a record");
  return platform::replace_file_below(store.data_dir, record_path(store, session_id),
                                      format_pi_fork_points(session_id, points));
}

}  // namespace orvo::providers::pi
