#pragma once

// The Computer Use runtime of one provider launch: the installed helper, the
// JavaScript REPL, the skill file, a private process folder shared with the
// agent's Computer Use tools, and the preview monitor, a thread that
// forwards the screen previews those tools write there as
// computerUseUpdated events.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.hpp"
#include "json/declare.hpp"
#include "platform/folders.hpp"
#include "protocol/computer_permissions.hpp"
#include "protocol/runtime_event.hpp"

namespace orvo::computer_use {

// One preview file: an object with "target" and "imageUrl", or the array
// [target, imageUrl].
struct ComputerUsePreviewUpdate {
  protocol::ComputerTarget target;
  std::string image_url;
};

ORVO_JSON_DECLARE(ComputerUsePreviewUpdate);

// The event of one preview: its target, phase running, visible, its image.
// The image must be a PNG data URL in strict base64 of at least one byte.
Result<protocol::ComputerUseUpdate> read_computer_use_preview(std::string_view bytes);

// A preview's file name: "preview-" … ".json", byte for byte, valid UTF-8.
bool is_preview_file_name(std::string_view name);

// A new private process folder (0700) for one launch: below
// $XDG_RUNTIME_DIR/orvo-computer-use when that folder is the user's own and
// closed to others, else made by mkdtemp in $TMPDIR or /tmp. An existing
// folder is never taken over.
Result<std::filesystem::path> create_computer_use_process_dir(
    const platform::EnvLookup& env = platform::process_env());

// The stop signal between a runtime and its monitor thread.
class PreviewMonitor {
 public:
  // Ends the monitor and returns once its thread has dropped its sender, so
  // that nothing is reported after it, whatever pass the thread was in.
  void stop();

  // The monitor thread's side.
  // Waits up to `pause`; false once stop() was called.
  bool pause_unless_stopped(std::chrono::milliseconds pause);
  bool stopped();
  void mark_finished();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool finished_ = false;
};

// Starts the monitor of `dir`; it polls every 50 ms until the returned
// monitor is stopped.
Result<std::shared_ptr<PreviewMonitor>> start_computer_use_preview_monitor(std::filesystem::path dir,
                                                                           protocol::RuntimeEventSender events);

// The four paths a launch hands its agent.
struct ComputerUsePaths {
  std::filesystem::path helper_executable;
  std::filesystem::path js_repl;
  std::filesystem::path skill_file;
  std::filesystem::path process_directory;
};

// Owned by the session that launched with it. Releasing it (destruction)
// deletes the numbered process files, stops the monitor and removes the
// process folder, once.
class ComputerUseRuntime {
 public:
  ComputerUseRuntime(ComputerUsePaths paths, std::shared_ptr<PreviewMonitor> preview_monitor);
  ~ComputerUseRuntime();
  ComputerUseRuntime(ComputerUseRuntime&& other) noexcept;
  ComputerUseRuntime& operator=(ComputerUseRuntime&& other) noexcept;
  ComputerUseRuntime(const ComputerUseRuntime&) = delete;
  ComputerUseRuntime& operator=(const ComputerUseRuntime&) = delete;

  const ComputerUsePaths& paths() const { return paths_; }

 private:
  void release();
  ComputerUsePaths paths_;
  std::shared_ptr<PreviewMonitor> preview_monitor_;
};

// Installs the helper, finds the REPL and the skill, makes the process
// folder and starts its monitor, which takes `events`. A failure leaves no
// process folder.
Result<ComputerUseRuntime> prepare_computer_use_runtime(protocol::RuntimeEventSender events,
                                                        const platform::EnvLookup& env = platform::process_env());

}  // namespace orvo::computer_use
