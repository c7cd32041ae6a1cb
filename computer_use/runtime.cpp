/*
 * Gathers what one launch needs and watches its private folder until release. Preparation installs
 * the helper, finds the bundled files, makes the folder and starts a thread; that thread scans the
 * folder, validates new or changed preview files and sends them as events. The runtime and the
 * thread share only a PreviewMonitor, whose two flags carry the stop request one way and its
 * completion the other. Release must stop the thread before it removes the folder.
 */
#include "computer_use/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/base64.hpp"
#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "computer_use/helper_install.hpp"
#include "computer_use/resources.hpp"
#include "json/define.hpp"
#include "platform/dir_walk.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
#include "providers/common/driver_teardown.hpp"

namespace orvo::computer_use {

namespace fs = std::filesystem;

constexpr auto json_record(json::Of<ComputerUsePreviewUpdate>) {
  return json::record("ComputerUsePreviewUpdate", json::field("target", &ComputerUsePreviewUpdate::target),
                      json::field("imageUrl", &ComputerUsePreviewUpdate::image_url));
}
ORVO_JSON_DEFINE(ComputerUsePreviewUpdate);

namespace {

// The prefix is 22 characters long; validation cuts exactly that many off before decoding the
// rest.
constexpr std::string_view kPngPrefix = "data:image/png;base64,";
constexpr std::chrono::milliseconds kPreviewPoll{50};

std::string process_dir_error_text(const fs::path& path) {
  return "could not create Computer Use process directory " + path.string();
}

// A folder only its owner, this user, can enter.
bool is_private_dir(const struct stat& st) {
  // The mask tests the group and other bits: 0700 & 077 is 0 and passes, while 0750 & 077 is 050
  // and fails.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// $XDG_RUNTIME_DIR/orvo-computer-use, when the runtime folder is set,
// absolute, and the user's alone: nothing otherwise. The folder is made
// 0700 when missing; anything but a folder of this user's there fails.
std::optional<Result<fs::path>> private_runtime_parent(const platform::EnvLookup& env) {
  auto runtime = env("XDG_RUNTIME_DIR");
  // An empty optional sends the caller on to the temporary folder, whereas an error inside it ends
  // the preparation.
  if (!runtime || runtime->empty() || runtime->front() != '/') return std::nullopt;
  struct stat st {};
  if (::stat(runtime->c_str(), &st) != 0 || !is_private_dir(st)) return std::nullopt;
  fs::path parent = fs::path(*runtime) / "orvo-computer-use";
  // EEXIST is accepted because launches share this parent; what stands there is checked next.
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(process_dir_error_text(parent));
  // lstat, not stat: a link in the parent's place is seen as a link and refused with ENOTDIR, even
  // when it leads to a folder.
  if (::lstat(parent.c_str(), &st) != 0) return fail_errno(process_dir_error_text(parent));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail(Error::from_errno(ENOTDIR, process_dir_error_text(parent)));
  // The umask can narrow mkdir's mode, and an existing folder may be wider than 0700. This follows
  // the link and owner checks because chmod itself follows links.
  if (::chmod(parent.c_str(), 0700) != 0) return fail_errno(process_dir_error_text(parent));
  return parent;
}

// A file counts as changed when its time or its size differs from the stamp last seen.
struct Stamp {
  std::chrono::system_clock::time_point modified;
  std::uint64_t size = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// A preview is one screen as a PNG data URL, a few MB; one over this could
// not be sent to the client anyway.
constexpr std::uint64_t kPreviewFileCap = std::uint64_t{32} << 20;

// Reads a preview file whole, unless it is anything but a regular file within
// the cap: a FIFO would otherwise hold the monitor for ever.
std::optional<std::string> read_preview_file(int dir_fd, const std::string& name) {
  // O_NONBLOCK lets the open of a FIFO return at once, and O_NOFOLLOW refuses a link under the
  // preview's name. The type is then checked on the open descriptor, so it is that of the file
  // actually read.
  platform::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = platform::read_capped(fd.get(), kPreviewFileCap, [](std::uint64_t size) {
    return Error("Computer Use preview of " + std::to_string(size) + " bytes is too large");
  });
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Makes one pass over the folder, with `seen` carrying the stamps between passes. A file first
// seen at 900 bytes is read; an unchanged one is skipped on the next pass; at 950 bytes it is read
// again.
void scan_previews(const fs::path& dir, std::map<fs::path, Stamp>& seen, const protocol::RuntimeEventSender& events) {
  auto walk = platform::DirWalk::open(dir);
  if (!walk) return;
  while (auto entry = platform::read_next_dir_entry(*walk)) {
    if (entry->kind != platform::EntryKind::file || !is_preview_file_name(entry->name)) continue;
    const fs::path path = dir / entry->name;
    const Stamp stamp{entry->modified, entry->size};
    auto [at, inserted] = seen.try_emplace(path, stamp);
    if (!inserted) {
      if (at->second == stamp) continue;
      at->second = stamp;
    }
    // The stamp is kept before the read, so a file that does not read as a
    // preview waits for its next change.
    auto bytes = read_preview_file(walk->fd(), entry->name);
    if (!bytes) continue;
    auto update = read_computer_use_preview(*bytes);
    // A half-written file typically fails to parse and is passed over without ending the pass; the
    // rest of the write changes its stamp and brings it back.
    if (!update) continue;
    // A closed channel drops the event; the monitor runs until released.
    (void)events.send(protocol::runtime_event::ComputerUseUpdated{std::move(*update)});
  }
}

// Scans before the first pause, so files already present are reported at once. The stop flag is
// looked at between passes, not within one.
void run_computer_use_preview_monitor(const fs::path& dir, const protocol::RuntimeEventSender& events,
                                      PreviewMonitor& monitor) {
  std::map<fs::path, Stamp> seen;
  while (!monitor.stopped()) {
    scan_previews(dir, seen, events);
    if (!monitor.pause_unless_stopped(kPreviewPoll)) return;
  }
}

}  // namespace

// The name may have nothing between prefix and suffix: "preview-.json" passes, while
// "preview-1.json.tmp" does not.
bool is_preview_file_name(std::string_view name) {
  return name.starts_with("preview-") && name.ends_with(".json") && is_valid_utf8(name);
}

// Decoding serves only as a check: the bytes are dropped and the original URL text goes into the
// event. `url` is a view into the preview's own string, so that string may be moved out only after
// the last use of the view.
Result<protocol::ComputerUseUpdate> read_computer_use_preview(std::string_view bytes) {
  auto preview = json::read<ComputerUsePreviewUpdate>(bytes);
  if (!preview) return fail(std::move(preview.error()).context("Computer Use preview is invalid JSON"));
  const std::string_view url = preview->image_url;
  if (!url.starts_with(kPngPrefix)) return fail("Computer Use preview is not a PNG data URL");
  auto image = base64_decode(url.substr(kPngPrefix.size()));
  if (!image) return fail(std::move(image.error()).context("Computer Use preview contains invalid base64"));
  if (image->empty()) return fail("Computer Use preview is empty");
  return protocol::ComputerUseUpdate{.target = std::move(preview->target),
                                     .phase = protocol::ComputerUsePhase::running,
                                     .visible = true,
                                     .image_url = std::move(preview->image_url)};
}

Result<fs::path> create_computer_use_process_dir(const platform::EnvLookup& env) {
  if (auto parent = private_runtime_parent(env)) {
    if (!*parent) return fail(std::move(parent->error()));
    // A UUID's 36 characters less its four hyphens leave a 32-digit folder name.
    std::string hex = Uuid::new_v4().to_string();
    std::erase(hex, '-');
    const fs::path dir = **parent / hex;
    // mkdir refuses anything already there, a link included.
    if (::mkdir(dir.c_str(), 0700) != 0) return fail_errno(process_dir_error_text(dir));
    if (::chmod(dir.c_str(), 0700) != 0) {
      // The error is built before rmdir, which could overwrite errno.
      auto error = fail_errno(process_dir_error_text(dir));
      (void)::rmdir(dir.c_str());
      return error;
    }
    return dir;
  }
  fs::path base = "/tmp";
  // A relative or empty $TMPDIR is ignored in favour of /tmp.
  if (auto tmp = env("TMPDIR"); tmp && !tmp->empty() && tmp->front() == '/') base = *tmp;
  const fs::path pattern = base / "orvo-computer-use-XXXXXX";
  // mkdtemp writes the final name over the six X's, so it needs a writable copy; the untouched
  // pattern serves the error text.
  std::string name = pattern.native();
  if (::mkdtemp(name.data()) == nullptr) return fail_errno(process_dir_error_text(pattern));
  return fs::path(name);
}

// The wait gives up the mutex, which lets the thread see the flag and call mark_finished(). A
// second call returns at once because finished_ stays set. The monitor thread must not call this,
// as it would wait for itself.
void PreviewMonitor::stop() {
  std::unique_lock lock(mutex_);
  stop_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return finished_; });
}

bool PreviewMonitor::pause_unless_stopped(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value, so a timeout gives true here and a stop gives false,
  // without sitting out the rest of the pause.
  return !changed_.wait_for(lock, pause, [&] { return stop_; });
}

bool PreviewMonitor::stopped() {
  std::lock_guard lock(mutex_);
  return stop_;
}

void PreviewMonitor::mark_finished() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

// The closure shares ownership of the monitor, so the flags and mutex outlive whichever side lets
// go first.
Result<std::shared_ptr<PreviewMonitor>> start_computer_use_preview_monitor(fs::path dir,
                                                                           protocol::RuntimeEventSender events) {
  auto monitor = std::make_shared<PreviewMonitor>();
  auto started = spawn_thread("orvo-computer-use-preview",
                              [dir = std::move(dir), events = std::move(events), monitor]() mutable {
                                {
                                  // Dropped before the stop returns: the
                                  // runtime's channel closes with it.
                                  auto sender = std::move(events);
                                  run_computer_use_preview_monitor(dir, sender, *monitor);
                                }
                                // Must stay after the inner block: marked earlier, stop() could
                                // return while the sender still exists.
                                monitor->mark_finished();
                              });
  if (!started) return fail(std::move(started.error()).context("failed to start the Computer Use preview monitor"));
  return monitor;
}

ComputerUseRuntime::ComputerUseRuntime(ComputerUsePaths paths, std::shared_ptr<PreviewMonitor> preview_monitor)
    : paths_(std::move(paths)), preview_monitor_(std::move(preview_monitor)) {}

ComputerUseRuntime::ComputerUseRuntime(ComputerUseRuntime&& other) noexcept
    : paths_(std::move(other.paths_)), preview_monitor_(std::exchange(other.preview_monitor_, nullptr)) {}

// The current folder and thread are released before their paths are overwritten. Without the self
// check, a self-move would release the very runtime being kept.
ComputerUseRuntime& ComputerUseRuntime::operator=(ComputerUseRuntime&& other) noexcept {
  if (this != &other) {
    release();
    paths_ = std::move(other.paths_);
    preview_monitor_ = std::exchange(other.preview_monitor_, nullptr);
  }
  return *this;
}

ComputerUseRuntime::~ComputerUseRuntime() { release(); }

// The monitor pointer doubles as the mark of ownership: taking it out first makes a repeated call
// do nothing.
void ComputerUseRuntime::release() {
  // A moved-from runtime holds no flag and owns nothing on disk.
  auto monitor = std::exchange(preview_monitor_, nullptr);
  if (!monitor) return;
  providers::remove_numbered_process_files(paths_.process_directory);
  // Waited for: a pass under way would otherwise report what it finds
  // after the release.
  monitor->stop();
  (void)platform::remove_tree(paths_.process_directory);
}

// The folder is made after the steps that only install or look things up, so their failures have
// nothing to clean up. Once it exists, a failed thread start has to remove it here, since no
// runtime object owns it yet.
Result<ComputerUseRuntime> prepare_computer_use_runtime(protocol::RuntimeEventSender events,
                                                        const platform::EnvLookup& env) {
  ComputerUsePaths paths;
  paths.helper_executable = ORVO_TRY(install_computer_use_helper(env));
  paths.js_repl = ORVO_TRY(locate_js_repl(env));
  paths.skill_file = computer_use_skill_file(ORVO_TRY(locate_computer_use_skill(env)));
  paths.process_directory = ORVO_TRY(create_computer_use_process_dir(env));
  auto running = start_computer_use_preview_monitor(paths.process_directory, std::move(events));
  if (!running) {
    (void)platform::remove_tree(paths.process_directory);
    return fail(std::move(running.error()));
  }
  return ComputerUseRuntime(std::move(paths), std::move(*running));
}

}  // namespace orvo::computer_use
