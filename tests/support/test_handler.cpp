/*
 * Answers daemon requests in place of the real core and records what it was asked. handle journals
 * the start of a command, acts on its type or on a prompt's prefix, and journals the end.
 * Runtimes, gates, counts and the journal share one mutex, and one condition variable wakes both
 * prompts held at a gate and tests waiting for journal entries. Events of a started session go
 * into its runtime's channel, which the hub's forwarding thread reads.
 */
#include "tests/support/test_handler.hpp"

#include <charconv>

#include "base/thread.hpp"

namespace orvo::testing {

namespace cmd = protocol::command;

// Only the opening entry is counted, so a command that is journalled twice counts once. Counting
// goes on with the journal switched off.
void TestHandler::record(Entry entry) {
  {
    std::lock_guard lock(mutex_);
    if (!entry.finished) ++counts_[entry.tag];
    if (options_.journal) journal_.push_back(std::move(entry));
  }
  changed_.notify_all();
}

// The text stays empty for commands other than prompts, so the prefix branches can't match them
// and they fall through to an ack.
Result<daemon::ResponsePayload> TestHandler::handle(protocol::Request request, daemon::RequestContext context) {
  const std::string tag(protocol::command_tag(request.command));
  std::string text;
  if (auto* prompt = std::get_if<cmd::Prompt>(&request.command)) text = prompt->prompt;
  record({tag, text, request.session_id, options_.journal ? current_thread_name() : std::string(), false});

  Result<daemon::ResponsePayload> result = daemon::AckPayload{};
  if (auto* start = std::get_if<cmd::Start>(&request.command)) {
    if (start->options.provider == "fail") {
      result = fail(Error("driver refused").context("could not open the provider session"));
    } else {
      auto [sender, receiver] = channel<protocol::RuntimeEvent>();
      {
        // The lock covers only the insertion: emit below takes the same mutex, which isn't
        // recursive. Starting a session again replaces its runtime and restarts its event numbers
        // at 1.
        std::lock_guard lock(mutex_);
        runtimes_.insert_or_assign(request.session_id, Runtime{request.runtime_id, std::move(sender)});
      }
      auto spawned = context.hub->start_forwarding(std::move(receiver), request.session_id, request.runtime_id);
      if (!spawned) {
        result = fail(std::move(spawned.error()));
      } else {
        emit(request.session_id, options_.events_per_start);
        result = daemon::StartedPayload{.supports_steer = true};
      }
    }
  } else if (std::holds_alternative<cmd::AttachSession>(request.command)) {
    std::lock_guard lock(mutex_);
    auto it = runtimes_.find(request.session_id);
    daemon::SessionRuntimePayload payload;
    // An unknown session gets the payload's default values, not an error.
    if (it != runtimes_.end()) payload = {it->second.runtime_id, true};
    result = payload;
  } else if (std::holds_alternative<cmd::CloseSession>(request.command) ||
             std::holds_alternative<cmd::RemoveSession>(request.command)) {
    std::lock_guard lock(mutex_);
    // Erasing the runtime destroys its event sender; a later emit for this session then returns
    // false.
    runtimes_.erase(request.session_id);
  } else if (text.starts_with("hold:")) {
    std::unique_lock lock(mutex_);
    // The wait releases the mutex, so other commands go on meanwhile. Gates stay open once opened,
    // so "hold:a" passes at once if "a" was opened earlier.
    changed_.wait(lock, [&] { return open_gates_.contains(text.substr(5)); });
  } else if (text.starts_with("fail:")) {
    result = fail(Error("the cause").context(text.substr(5)));
  } else if (text.starts_with("emit:")) {
    // Stays 0 if no number can be read: "emit:3" sends three events and "emit:x" none.
    std::size_t count = 0;
    std::from_chars(text.data() + 5, text.data() + text.size(), count);
    emit(request.session_id, count);
  }
  record({tag, text, request.session_id, options_.journal ? current_thread_name() : std::string(), true});
  return result;
}

void TestHandler::shutdown() {
  std::lock_guard lock(mutex_);
  runtimes_.clear();
}

std::vector<TestHandler::Entry> TestHandler::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

// The predicate runs with the mutex held, so it must look only at the list it is given; calling
// journal or count from it would deadlock. With the journal off, that list is empty.
bool TestHandler::wait_for(const std::function<bool(const std::vector<Entry>&)>& done,
                           std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(journal_); });
}

std::size_t TestHandler::count(std::string_view tag) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(tag);
  return it == counts_.end() ? 0 : it->second;
}

void TestHandler::open_gate(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    open_gates_.insert(name);
  }
  changed_.notify_all();
}

// Numbering runs on across calls: two events at the start and then "emit:2" give 1, 2, 3, 4.
bool TestHandler::emit(const Uuid& session_id, std::size_t count) {
  std::lock_guard lock(mutex_);
  auto it = runtimes_.find(session_id);
  if (it == runtimes_.end()) return false;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = std::to_string(++it->second.emitted);
    // Pads but never cuts: with 4 bytes, event 7 becomes "7..." and event 12345 keeps its five
    // digits.
    if (text.size() < options_.event_text_bytes) text.resize(options_.event_text_bytes, '.');
    (void)it->second.events.send(protocol::runtime_event::TextDelta{std::move(text)});
  }
  return true;
}

}  // namespace orvo::testing
