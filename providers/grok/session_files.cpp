/*
 * Finds Grok's session folders on disk and reads a session's title from its summary.
 * read_grok_title makes one try per delay, and each try looks the folder up anew through
 * read_grok_session_summary. A title found is sent as an event before the shared state is set to
 * done.
 */
#include "providers/grok/session_files.hpp"

#include <system_error>
#include <thread>

#include "base/error_context.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "json/text_reader.hpp"
#include "platform/files.hpp"

namespace orvo::providers::grok {

namespace fs = std::filesystem;

namespace {

// The summary as json::parse reads it, with the same faults, but of an
// object only the title is kept: the rest is checked and dropped.
Result<json::Value> parse_title_only(std::string_view text) {
  json::TextReader reader(text);
  // A null reader makes the parser drop a member's value, so a large summary is checked in full
  // but only its title takes up memory.
  const json::TextReader::KeepPlan plan{
      .member = [](std::string_view key) -> json::TextReader::ValueReader {
        if (key != "generated_title") return nullptr;
        return [](json::TextReader& r) { return r.parse_value(); };
      }};
  auto value = reader.parse_kept(plan);
  if (!value) return fail(std::move(value.error()).to_error());
  if (auto end = reader.end(); !end) return fail(std::move(end.error()).to_error());
  return std::move(*value);
}

}  // namespace

Result<fs::path> grok_home_dir(const platform::EnvLookup& env) {
  if (auto home = env("GROK_HOME"); home && !home->empty()) return fs::path(*home);
  auto profile = platform::profile_dir(env);
  if (!profile) return fail("Grok's home directory could not be located");
  return *profile / ".grok";
}

// The id does not tell which group folder holds the session, so each is probed for the session's
// summary.json and the first that has one wins. The id goes into the path unchecked; callers must
// have parsed it as a UUID.
Result<fs::path> find_grok_session_dir(const fs::path& home, std::string_view session_id) {
  const fs::path root = home / "sessions";
  std::error_code ec;
  fs::directory_iterator groups(root, ec);
  if (ec) return fail(Error::from_code(ec).context("could not read Grok sessions at " + root.string()));
  for (const fs::directory_iterator end; groups != end; groups.increment(ec)) {
    if (ec) break;
    const fs::path candidate = groups->path() / session_id;
    std::error_code probe;
    if (fs::is_regular_file(candidate / "summary.json", probe)) return candidate;
  }
  return fail("Grok session " + std::string(session_id) + " was not found on disk");
}

Result<std::optional<std::string>> read_grok_session_summary(const fs::path& home, std::string_view session_id) {
  if (auto id = Uuid::parse(session_id); !id)
    return fail(std::move(id.error()).context("Grok returned an invalid session ID"));
  const fs::path folder = ORVO_TRY(find_grok_session_dir(home, session_id));
  const fs::path file = folder / "summary.json";
  const std::string text =
      ORVO_TRY(add_read_path_context(platform::read_regular_file(file, kGrokSummaryCap), file));
  auto summary = context(parse_title_only(text), "Grok's session summary is invalid JSON");
  if (!summary) return fail(std::move(summary.error()));
  const json::Value* title = summary->find("generated_title");
  // A missing or non-string title, or one of white space alone, is a success with nothing in it,
  // not a failure.
  if (title == nullptr || !title->is_string()) return std::nullopt;
  const std::string_view trimmed = trim_white_space(title->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Each delay comes before its try: delays of 0 and 2 seconds read at once and, if that gave no
// title, again two seconds later. An empty list reads nothing and goes straight to idle. The
// calling thread sleeps meanwhile.
void read_grok_title(GrokTitleRequest request) {
  for (const auto delay : request.delays) {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    auto home = request.grok_home ? Result<fs::path>(*request.grok_home) : grok_home_dir();
    if (!home) continue;
    auto title = read_grok_session_summary(*home, request.session_id);
    // A failed read and an absent title are treated alike, since either may have changed by the
    // next try.
    if (!title || !*title) continue;
    (void)request.events.send(protocol::runtime_event::AutoTitleUpdated{std::move(**title)});
    request.state->store(kGrokTitleDone);
    return;
  }
  request.state->store(kGrokTitleIdle);
}

}  // namespace orvo::providers::grok
