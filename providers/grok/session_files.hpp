#pragma once

// Grok Build's own session folders: where its home is, which folder holds a
// session, and the title Grok generates for a session, delivered to the
// task by a short-lived title thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/folders.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/common/grok_methods.hpp"

namespace orvo::providers::grok {

// The most a session's summary.json is read to: Grok writes a few KB, so
// only a planted or damaged file reaches it.
inline constexpr std::uint64_t kGrokSummaryCap = std::uint64_t{16} << 20;

// `GROK_HOME` when set and not empty, else the profile folder's ".grok".
// Fails with "Grok's home directory could not be located" without either.
// Whether the folder exists is not looked at.
Result<std::filesystem::path> grok_home_dir(const platform::EnvLookup& env = platform::process_env());

// The folder of `session_id` under the first group folder, in listing
// order, that holds it with a regular "summary.json" (links followed).
// The id is not validated here.
Result<std::filesystem::path> find_grok_session_dir(const std::filesystem::path& home, std::string_view session_id);

// The trimmed `generated_title` of the session's summary.json; nothing when
// it is missing, blank or not a string, or the summary is no object. Fails
// on an id that is no UUID (before any file is opened), a session that
// cannot be found, and a summary that cannot be read or is not JSON.
Result<std::optional<std::string>> read_grok_session_summary(const std::filesystem::path& home,
                                                             std::string_view session_id);

struct GrokTitleRequest {
  std::string session_id;
  // The home the agent was started with; without one, grok_home_dir is
  // asked at each attempt.
  std::optional<std::filesystem::path> grok_home;
  protocol::RuntimeEventSender events;
  std::shared_ptr<GrokTitleState> state;
  // The waits before each attempt, each counted from the one before.
  std::vector<std::chrono::milliseconds> delays;
};

// The body of the "orvo-grok-title" thread: after each delay, one look at
// the session's summary. The first title is sent as autoTitleUpdated and
// the state becomes delivered; after the last miss it becomes idle again.
// Failed attempts are dropped.
void read_grok_title(GrokTitleRequest request);

}  // namespace orvo::providers::grok
