/*
 * Runs run_codex_driver on a thread of its own and gives it a pipe to write to, so a test can send
 * commands in and read back the lines that come out. Dropping the command sender is what ends the
 * driver, and its events arrive on a second channel. Test and driver also hold the same
 * CodexShared object. Output can be taken line by line while the driver runs or in one go after it
 * has ended; both ways use one buffer of bytes already read.
 */
#pragma once

// One writer thread of the Codex driver over a pipe of the test's own.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "tests/providers/codex/fixture.hpp"

namespace orvo::providers::codex::test_harness {

using test_support::describe;
using Lines = std::vector<std::string>;

struct WriterOptions {
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::optional<std::string> resume_thread_id;
  protocol::InteractionMode interaction_mode = protocol::InteractionMode::build;
  protocol::RuntimeMode mode = protocol::RuntimeMode::full_access;
};

// One writer thread writing into a pipe the test reads.
class Writer {
 public:
  explicit Writer(const WriterOptions& o = {}) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    output_ = platform::UniqueFd(fds[0]);
    auto [event_sender, event_receiver] = channel<protocol::RuntimeEvent>();
    auto [command_sender, command_receiver] = channel<CodexDriverCommand>();
    events_ = std::make_unique<protocol::RuntimeEventReceiver>(std::move(event_receiver));
    commands = std::make_unique<CodexCommandSender>(std::move(command_sender));
    // The write end moves into the inputs and so belongs to the driver thread. Once that thread is
    // done the pipe has no writer left, and finish() can read to its end.
    CodexWriterInputs inputs{.events = std::move(event_sender),
                             .cwd = "/work/dir",
                             .model = o.model,
                             .reasoning_effort = o.reasoning_effort,
                             .service_tier = o.service_tier,
                             .resume_thread_id = o.resume_thread_id,
                             .shared = shared,
                             .input = platform::UniqueFd(fds[1]),
                             .interaction_mode = o.interaction_mode,
                             .mode = o.mode,
                             .child = nullptr,
                             .timings = test_support::quick_codex_timings()};
    inputs.timings.thread_id_checks = 10;
    thread_ = std::thread([inputs = std::move(inputs), receiver = std::move(command_receiver)]() mutable {
      run_codex_driver(std::move(inputs), std::move(receiver));
    });
  }
  // The sender goes first, since the join would otherwise wait for a driver that still expects
  // commands. After finish() the thread is no longer joinable and is skipped.
  ~Writer() {
    commands.reset();
    if (thread_.joinable()) thread_.join();
  }

  void send(CodexDriverCommand command) { (void)commands->send(std::move(command)); }
  // Nothing here answers the driver's requests, so the test supplies the thread id itself.
  void open_thread(std::string id = "th") { shared->thread_id = std::move(id); }

  // Ends the thread and returns every line it wrote.
  Lines finish() {
    // Call this once: joining a second time throws. The output is read only after the join, so
    // what is still unread must fit in the pipe's buffer.
    commands.reset();
    thread_.join();
    Lines lines;
    // Bytes that next_line() read beyond its last line come first, which keeps the output in
    // order.
    std::string text = std::move(pending_);
    char buffer[4096];
    while (output_) {
      const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

  // The next line written, waiting up to `limit`; none when nothing came.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // A fixed deadline, so that output arriving in pieces does not extend the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        auto line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Less than a millisecond left is cut to 0 and ends the wait. This also keeps a negative
      // timeout from poll(), which would block without limit.
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{output_.get(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Later writes fail.
  void close_output() { output_.reset(); }

  // Reads the three start-up lines, then closes the reading end.
  void break_after_start() {
    // Reading single bytes stops exactly at the third newline. The loop blocks until three lines
    // have come or the pipe ends.
    int lines = 0;
    char c;
    while (lines < 3 && ::read(output_.get(), &c, 1) == 1) lines += c == '\n';
    output_.reset();
  }

  Lines events() {
    // try_recv() does not wait, so events are complete only after finish().
    Lines seen;
    while (auto event = events_->try_recv()) seen.push_back(describe(*event));
    return seen;
  }

  // The lines after the three start-up messages.
  Lines finish_after_start() {
    auto lines = finish();
    EXPECT_GE(lines.size(), 3u);
    // The check above does not stop the test, so the minimum keeps the start in range: five lines
    // give the last two, two lines give none.
    return Lines(lines.begin() + std::min<std::size_t>(3, lines.size()), lines.end());
  }

  std::shared_ptr<CodexShared> shared = std::make_shared<CodexShared>();
  std::unique_ptr<CodexCommandSender> commands;

 private:
  platform::UniqueFd output_;
  std::string pending_;
  std::unique_ptr<protocol::RuntimeEventReceiver> events_;
  std::thread thread_;
};

}  // namespace orvo::providers::codex::test_harness
