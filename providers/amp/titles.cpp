/*
 * Finds a thread's title by running Amp's thread listing and searching the JSON it prints.
 * read_amp_title drives the search: after each delay it calls list_amp_threads, which runs the
 * command and passes its standard output to read_amp_thread_list. Failures and missing titles stay
 * distinct up to read_amp_title, where either one just leads to the next delay. The outcome is
 * left in the shared title state.
 */
#include "providers/amp/titles.hpp"

#include <thread>

#include "base/unicode.hpp"
#include "json/text_reader.hpp"
#include "providers/amp/one_shot.hpp"
#include "providers/common/json_access.hpp"

namespace orvo::providers::amp {

Result<std::optional<std::string>> read_amp_thread_list(std::string_view listing, std::string_view thread_id) {
  auto parsed = json::parse(listing);
  if (!parsed) return fail(std::move(parsed.error()).context("Amp returned an invalid thread list"));
  if (!parsed->is_array()) return std::optional<std::string>{};
  for (const auto& thread : parsed->as_array()) {
    const auto* id = string_at(&thread, "id");
    // An entry without a readable id is passed over and does not fail the listing.
    if (!id || *id != thread_id) continue;
    // A blank title of a matching entry does not end the search.
    const auto* title = string_at(&thread, "title");
    if (!title) continue;
    const auto trimmed = trim_white_space(*title);
    if (!trimmed.empty()) return std::optional<std::string>{std::string(trimmed)};
  }
  return std::optional<std::string>{};
}

Result<std::optional<std::string>> list_amp_threads(const std::filesystem::path& executable,
                                                    const std::filesystem::path& working_directory,
                                                    std::string_view thread_id, std::chrono::milliseconds limit) {
  auto run = run_amp_command(executable, working_directory,
                             {"threads", "list", "--json", "--include-archived", "--limit", "100"}, limit);
  if (!run) return fail(std::move(run.error()).context("failed to read Amp thread metadata"));
  if (run->code != 0) return fail("Amp could not list its threads: " + amp_stderr_text(*run));
  return read_amp_thread_list(run->stdout_bytes, thread_id);
}

void read_amp_title(AmpTitleRequest request) {
  for (const auto delay : request.delays) {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    auto title = list_amp_threads(request.executable, request.working_directory, request.thread_id,
                                  request.list_limit);
    // A failed run uses up its delay like a listing without a title; with no delays at all, no
    // command runs and the state returns to 0.
    if (!title || !*title) continue;
    const auto trimmed = trim_white_space(**title);
    if (trimmed.empty()) continue;
    (void)request.events.send(protocol::runtime_event::AutoTitleUpdated{std::string(trimmed)});
    // Stored after the send, so a state of 2 means the title event has already been handed on.
    request.shared->title_state.store(2);
    return;
  }
  request.shared->title_state.store(0);
}

}  // namespace orvo::providers::amp
