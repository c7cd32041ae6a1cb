#include "providers/common/driver_teardown.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "platform/dir_walk.hpp"

namespace orvo::providers {

namespace {

// A signed 32-bit decimal, written with an optional sign and at least one
// digit; leading zeros are fine.
bool names_process_number(std::string_view name) {
  std::string_view digits = name;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  if (negative) return false;  // every negative number is below 2
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size() && value >= 2;
}

}  // namespace

void remove_numbered_process_files(const std::filesystem::path& dir) {
  // A descriptor of our own: the walk closes its one when the listing ends,
  // and the deletions must reach the folder that was listed even if it has
  // been renamed meanwhile.
  platform::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  platform::UniqueFd listing_fd(::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!listing_fd) return;
  auto walk = platform::DirWalk::adopt(std::move(listing_fd));
  if (!walk) return;
  std::vector<std::string> doomed;
  while (true) {
    auto entry = walk->next();
    if (!entry) continue;  // an unreadable entry is skipped, the rest still count
    if (!*entry) break;
    const platform::DirEntry& found = **entry;
    if (found.kind == platform::EntryKind::directory || found.kind == platform::EntryKind::symlink) continue;
    if (!is_valid_utf8(found.name) || !names_process_number(found.name)) continue;
    doomed.push_back(found.name);
  }
  for (const auto& name : doomed) (void)::unlinkat(dir_fd.get(), name.c_str(), 0);
}

void wait_for_child_exit(platform::Process& child) {
  if (auto ended = child.try_wait(); ended && *ended) return;
  (void)child.kill_group();
  (void)child.take_stdin();
  (void)child.wait();
}

namespace {
struct LiveChildren {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;
};
LiveChildren& live_children() {
  // Never destroyed: a detached driver thread may still end its child while
  // the process exits, after static destructors have run.
  static auto* live = new LiveChildren;
  return *live;
}
}  // namespace

void note_driver_child_started() {
  auto& live = live_children();
  std::lock_guard lock(live.mutex);
  ++live.count;
}

void note_driver_child_ended() {
  auto& live = live_children();
  {
    std::lock_guard lock(live.mutex);
    if (live.count > 0) --live.count;
  }
  live.changed.notify_all();
}

bool wait_for_driver_children(std::chrono::milliseconds limit) {
  auto& live = live_children();
  std::unique_lock lock(live.mutex);
  return live.changed.wait_for(lock, limit, [&] { return live.count == 0; });
}

}  // namespace orvo::providers
