/*
 * Buffers standard-error lines in one process-wide writer and lets a background thread write them,
 * so that callers normally only append under a lock. The first line pushed starts the thread,
 * which takes the whole buffer as one batch and writes it with the lock released. Flushing waits
 * until the buffer is empty and no batch is being written.
 */
#include "daemon/diagnostics.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/thread.hpp"

namespace orvo::daemon {

namespace {

class DiagnosticWriter {
 public:
  void push(std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      // The bound covers only lines the thread has not yet taken; a batch being written comes on
      // top. With 1,048,500 bytes pending, a 100-byte line is dropped and counted.
      if (pending_.size() + line.size() > kDiagnosticBufferBytes) {
        ++dropped_;
        return;
      }
      pending_.append(line);
      if (!started_) {
        started_ = true;
        // Without the thread, write in place: a line is better late than lost.
        if (!spawn_thread("orvo-daemon-stderr", [this] { run(); })) started_ = false;
      }
      if (!started_) {
        write_all(pending_);
        pending_.clear();
        return;
      }
    }
    ready_.notify_one();
  }

  void flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    drained_.wait_for(lock, limit, [&] { return pending_.empty() && !writing_; });
  }

 private:
  static void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // A pipe may take only part of the bytes, so the loop goes on with the rest.
      ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to report it
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void run() {
    std::string batch;
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [&] { return !pending_.empty() || dropped_ != 0; });
      batch.swap(pending_);
      pending_.clear();
      if (dropped_ != 0) {
        batch += fmt::format("orvo-daemon dropped {} standard-error lines while the pipe was full\n", dropped_);
        dropped_ = 0;
      }
      // Set before unlocking: pending_ is already empty here, and flush() would otherwise return
      // while the batch is still being written.
      writing_ = true;
      lock.unlock();
      write_all(batch);
      batch.clear();
      lock.lock();
      writing_ = false;
      if (pending_.empty()) drained_.notify_all();
    }
  }

  std::mutex mutex_;  // guards everything below; a leaf lock
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::string pending_;
  std::size_t dropped_ = 0;
  bool started_ = false;
  bool writing_ = false;
};

// Never destroyed: its thread runs until the process exits.
DiagnosticWriter& writer() {
  static auto* instance = new DiagnosticWriter;
  return *instance;
}

}  // namespace

void write_diagnostic_line(std::string_view line) { writer().push(line); }

void flush_diagnostics(std::chrono::milliseconds limit) { writer().flush(limit); }

}  // namespace orvo::daemon
