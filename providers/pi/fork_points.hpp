#pragma once

// The fork points each turn of a Pi or Oh My Pi session left, kept beside
// the session in the daemon's data folder. Pi's session file does not tell
// a steer or a queued prompt from a prompt of its own turn, so without this
// record the turns of an earlier daemon run could only count one each.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "providers/pi/rpc.hpp"

namespace orvo::providers::pi {

// One count per turn, oldest first: the turns the record knows, which are
// the session's last ones.
using PiForkPoints = std::vector<std::uint64_t>;

// Where the records of one product live: "pi-fork-points/pi/ID.json" or
// "pi-fork-points/ohmypi/ID.json" below the daemon's data folder.
struct PiForkPointStore {
  std::filesystem::path data_dir;
  PiVariant variant;
};

// Whether `id` may name a record: 1 to 128 ASCII letters, digits, '-' and
// '_', starting with a letter or digit (Pi's ids are UUIDs). The id comes
// from the session file's header, which anyone may have written.
bool is_pi_record_id(std::string_view id);

// The record's text: {"version":1,"sessionId":ID,"forkPoints":[...]}.
std::string format_pi_fork_points(std::string_view session_id, const PiForkPoints& points);

// The counts of a record of `session_id`, or why it cannot be used: not
// JSON, another version or session, or a count that is not a whole number
// of at most a million.
Result<PiForkPoints> parse_pi_fork_points(std::string_view text, std::string_view session_id);

// The session's record; none when it has none. The id must pass
// `is_pi_record_id`.
Result<std::optional<PiForkPoints>> load_pi_fork_points(const PiForkPointStore& store, std::string_view session_id);

// Replaces the session's record whole and durably.
Result<void> save_pi_fork_points(const PiForkPointStore& store, std::string_view session_id,
                                 const PiForkPoints& points);

}  // namespace orvo::providers::pi
