#pragma once

// The title Amp gives a thread, looked up through its thread listing once a
// turn has ended, and reported as the task's automatic title.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/amp/driver.hpp"

namespace orvo::providers::amp {

// The trimmed title of the first listed thread with that id and a
// non-blank title; nothing when the listing names none (a listing that is
// no array included). Fails when `amp` cannot run or times out ("failed to
// read Amp thread metadata"), exits non-zero ("Amp could not list its
// threads: " and its standard error) or prints no JSON ("Amp returned an
// invalid thread list").
Result<std::optional<std::string>> list_amp_threads(const std::filesystem::path& executable,
                                                    const std::filesystem::path& working_directory,
                                                    std::string_view thread_id,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// The title in one listing's standard output, as list_amp_threads reads it.
Result<std::optional<std::string>> read_amp_thread_list(std::string_view listing, std::string_view thread_id);

struct AmpTitleRequest {
  protocol::RuntimeEventSender events;
  std::filesystem::path executable;
  std::filesystem::path working_directory;
  std::string thread_id;
  std::vector<std::chrono::milliseconds> delays;
  std::chrono::milliseconds list_limit;
  std::shared_ptr<AmpShared> shared;  // its title_state
};

// The title thread's body: one listing after each delay until one gives a
// title, which is sent once. Leaves the title state done after a title and
// idle otherwise; errors are dropped.
void read_amp_title(AmpTitleRequest request);

}  // namespace orvo::providers::amp
