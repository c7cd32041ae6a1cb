/*
 * Turns the commands queued for Amp into JSON lines on its standard input, and stops the child
 * once no more will come. run_amp_driver receives the commands in a loop and passes each to
 * AmpWriter, whose handlers write the line, send the matching events and say whether to go on. The
 * turn flag lives in AmpShared, and a failed write reports a finished turn only if take_turn still
 * finds one to end.
 */
#include "base/unicode.hpp"
#include "messages/lookup.hpp"
#include "providers/amp/driver.hpp"
#include "providers/amp/envelope.hpp"
#include "providers/common/json_lines.hpp"

namespace orvo::providers::amp {

namespace rt = protocol::runtime_event;

namespace {

// The writer's texts name the program "Amp".
std::string driver_text(std::string_view key, std::string_view error = {}) {
  return messages::message_text(key, {{"provider", "Amp"}, {"error", error}});
}

// Elements of an initializer list are const, so each value reaches insert as a const reference and
// cannot be moved out.
json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value out{json::Object{}};
  for (const auto& [key, value] : members) out.insert(key, value);
  return out;
}

// For "hi" this gives {"role":"user","content":[{"type":"text","text":"hi"}]}, the part that
// prompts and steers have in common.
json::Value user_message(std::string_view text) {
  json::Value content{json::Array{}};
  content.push_back(object({{"type", "text"}, {"text", text}}));
  return object({{"role", "user"}, {"content", std::move(content)}});
}

class AmpWriter {
 public:
  AmpWriter(protocol::RuntimeEventSender events, std::optional<std::string> fork_context,
            std::shared_ptr<AmpShared> shared, platform::UniqueFd input)
      : events_(std::move(events)),
        fork_context_(std::move(fork_context)),
        shared_(std::move(shared)),
        input_(std::move(input)) {}

  // False once the thread must end.
  bool handle(AmpDriverCommand command) {
    // The command is visited as an lvalue, so a handler may move the text out of it. Each
    // alternative needs its own `on` overload, or this does not compile.
    return std::visit([this](auto& c) { return on(c); }, command);
  }

  void close_input() { input_.reset(); }

 private:
  void send(protocol::RuntimeEvent event) { (void)events_.send(std::move(event)); }

  bool on(amp_command::Prompt& c) {
    std::string text = std::move(c.text);
    // The first prompt of a forked task carries the history it inherits,
    // also when that history is empty.
    if (fork_context_) text = build_amp_branch_prompt(*std::exchange(fork_context_, std::nullopt), text);
    // Set whatever it was: a prompt is never refused or queued here.
    shared_->start_turn();
    // Sent before the write, so it precedes whatever Amp answers to this prompt.
    send(rt::TurnStarted{});
    auto wrote = write_json_line(input_.get(), build_amp_user_message(text));
    if (wrote) return true;
    send(rt::Error{driver_text("errors.provider_transport_write", wrote.error().diagnostic())});
    if (shared_->take_turn()) send(rt::TurnFinished{false, driver_text("errors.provider_receive_prompt")});
    return false;
  }

  bool on(amp_command::Steer& c) {
    if (!shared_->turn_running()) {
      send(rt::SteerRejected{std::move(c.text), driver_text("errors.provider_no_active_turn")});
      return true;
    }
    // The text is only read here and moved afterwards, so both the accepted and the rejected event
    // can return it whole.
    auto wrote = write_json_line(input_.get(), build_amp_steer_message(c.text));
    if (wrote) {
      send(rt::SteerAccepted{std::move(c.text)});
      return true;
    }
    send(rt::SteerRejected{std::move(c.text), driver_text("errors.provider_transport_write", wrote.error().diagnostic())});
    send(rt::Error{driver_text("errors.provider_transport_write_short")});
    if (shared_->take_turn()) send(rt::TurnFinished{false, driver_text("errors.provider_stopped_receiving")});
    return false;
  }

  bool on(amp_command::Shutdown&) { return false; }

  protocol::RuntimeEventSender events_;
  std::optional<std::string> fork_context_;
  std::shared_ptr<AmpShared> shared_;
  platform::UniqueFd input_;
};

}  // namespace

// Escalates from waiting to a group terminate and then a group kill. A child that has ended, or a
// wait that fails, stops the escalation at that step.
void stop_amp_child(platform::Process& child, const AmpTimings& timings) {
  if (auto ended = child.wait_for(timings.term_after); !ended || *ended) return;
  (void)child.terminate_group();
  if (auto ended = child.wait_for(timings.kill_after); !ended || *ended) return;
  (void)child.kill_group();
}

json::Value build_amp_user_message(std::string_view text) {
  return object({{"type", "user"}, {"message", user_message(text)}});
}

json::Value build_amp_steer_message(std::string_view text) {
  return object({{"type", "user"}, {"steer", true}, {"message", user_message(text)}});
}

void run_amp_driver(protocol::RuntimeEventSender events, Receiver<AmpDriverCommand> commands,
                    std::optional<std::string> fork_context, std::shared_ptr<AmpShared> shared,
                    platform::UniqueFd input, std::shared_ptr<platform::Process> child, AmpTimings timings) {
  {
    // The inner scope destroys the writer, and its event sender with it, before the wait for the
    // child, which can last for term_after plus kill_after.
    AmpWriter writer(std::move(events), std::move(fork_context), std::move(shared), std::move(input));
    while (auto command = commands.recv()) {
      if (!writer.handle(std::move(*command))) break;
    }
    // End of input lets Amp finish and exit; the handle's later commands
    // fail to send from here on.
    writer.close_input();
    { auto dropped = std::move(commands); }
  }
  // Must follow the closing of the input: the first wait gives Amp the time to exit by itself.
  if (child) stop_amp_child(*child, timings);
}

}  // namespace orvo::providers::amp
