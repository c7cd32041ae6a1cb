/*
 * Runs the driver loop of a session: user commands and stream messages come from two channels, are
 * taken in turn and are handled on one thread, so the driver state is used without a lock. Stream
 * messages are told apart by their type and are either translated into runtime events or passed to
 * the approval, question, job and projection handlers. When a subscription reports a higher
 * sequence number than the last one seen, the history is read to fill the gap. The loop ends on
 * shutdown, on a channel error other than empty, or when the harness process has exited.
 */
#include "providers/deepseek/driver.hpp"

#include <limits>

#include "providers/common/json_access.hpp"
#include "providers/deepseek/commands.hpp"
#include "providers/deepseek/history.hpp"
#include "providers/deepseek/slash.hpp"

namespace orvo::providers::deepseek {

namespace {

namespace rt = protocol::runtime_event;

void send_driver_event(DeepSeekSessionLink& link, protocol::RuntimeEvent event) {
  (void)link.events.send(std::move(event));
}

// lastSeq as a signed number; anything unusable is -1.
std::int64_t subscribed_last_seq(const json::Value& body) {
  const auto* value = body.find("lastSeq");
  if (!value) return -1;
  // The range is checked before the cast, because a value above the signed maximum would not
  // survive it. 42 stays 42, while 2^63 counts as unusable.
  if (value->is_u64())
    return value->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(value->as_u64())
               : -1;
  if (value->is_i64()) return value->as_i64();
  return -1;
}

void recover_missed_events(const json::Value& body, DeepSeekSessionLink& link, DeepSeekDriverState& state) {
  // Equal numbers mean nothing was missed: with last_seq 7, a lastSeq of 7 returns here, while 9
  // leads to reading the history.
  if (subscribed_last_seq(body) <= state.last_seq) return;
  auto history = read_deepseek_history(link.server->port(), link.session_id);
  if (!history) {
    send_driver_event(link, rt::Error{"DeepSeek Harness could not recover its event stream: " +
                                      history.error().message()});
    return;
  }
  // The translation drops what it has seen already.
  for (const auto& entry : history->events) {
    // An entry may wrap the event together with its view or be the event itself; in the second
    // case the whole entry is translated.
    const auto* inner = entry.is_object() ? entry.find("event") : nullptr;
    const auto* view = entry.is_object() ? entry.find("view") : nullptr;
    translate_deepseek_event(inner ? *inner : entry, view, link.events, state);
  }
  if (history->projections) apply_deepseek_projections(*history->projections, link.events);
}

void refresh_commands(DeepSeekSessionLink& link, DeepSeekDriverState& state) {
  auto listed = list_deepseek_commands(link.server->port(), link.session_id);
  if (!listed) {
    send_driver_event(link, rt::Error{"DeepSeek Harness could not refresh its commands: " + listed.error().message()});
    return;
  }
  // Cleared only once the new list has arrived. After a failed refresh the old names remain, so
  // prompts that start with a known command are still recognised.
  state.command_names.clear();
  protocol::runtime_event::AvailableCommands reported;
  for (auto& command : *listed) {
    // The name is copied into the set before the next line moves it into the report; the other way
    // round, the set would receive a moved-from string.
    state.command_names.insert(command.name);
    reported.commands.push_back({std::move(command.name), std::move(command.description)});
  }
  send_driver_event(link, std::move(reported));
}

// The most stream messages the driver takes in one turn.
constexpr std::size_t kMessagesPerTurn = 256;

// The session events among `batch` are translated into `collected` and
// reach the runtime with one send, before any other message is handled,
// so the runtime wakes once for a run of them.
bool dispatch_message_batch(std::vector<json::Value>& batch, DeepSeekSessionLink& link, DeepSeekDriverState& state,
                            std::pair<protocol::RuntimeEventSender, protocol::RuntimeEventReceiver>& collected) {
  auto hand_on = [&] {
    if (auto events = collected.second.try_recv_batch(); events && !events->empty())
      (void)link.events.send_batch(*events);
  };
  for (const auto& message : batch) {
    const auto* payload = message.is_object() ? message.find("payload") : nullptr;
    const auto& body = payload ? *payload : message;
    if (const auto* type = string_at(&body, "type"); type && *type == "session/event") {
      if (const auto* event = body.find("event"))
        translate_deepseek_event(*event, body.find("view"), collected.first, state);
      continue;
    }
    // The handlers below send straight to link.events, so events collected earlier must go out
    // first or they would be overtaken. For event, event, approval, event, the first two are
    // handed on together, then the approval is handled, and the last event follows after the loop.
    hand_on();
    // False means the driver is to end, and the rest of the batch is left unhandled.
    if (!dispatch_deepseek_message(message, link, state)) return false;
  }
  hand_on();
  return true;
}

std::string text_or(const json::Value& body, std::string_view pointer, std::string_view fallback) {
  const auto* text = string_at(&body, pointer);
  return text ? *text : std::string(fallback);
}

}  // namespace

bool dispatch_deepseek_message(const json::Value& message, DeepSeekSessionLink& link, DeepSeekDriverState& state) {
  // The rpc id sits on the outer message, beside the payload. A message without a payload serves
  // as its own body.
  const auto* payload = message.is_object() ? message.find("payload") : nullptr;
  const auto& body = payload ? *payload : message;
  const auto* type_value = member(&body, "type");
  // A message without a text type is passed over, and so is one whose type matches no branch
  // below; neither ends the driver.
  if (!type_value || !type_value->is_string()) return true;
  const auto& type = type_value->as_string();
  const auto* rpc_id = message.is_object() ? message.find("rpcId") : nullptr;

  if (type == "session/event") {
    if (const auto* event = body.find("event")) translate_deepseek_event(*event, body.find("view"), link.events, state);
  } else if (type == "session/subscribed") {
    recover_missed_events(body, link, state);
  } else if (type == "session/jobs") {
    report_deepseek_jobs(link, body);
  } else if (type == "session/projection") {
    const auto* key = string_at(&body, "key");
    const auto* value = body.find("value");
    if (key && value) apply_deepseek_projection(*key, *value, link.events);
  } else if (type == "approval/requested") {
    handle_deepseek_approval_requested(link, state, body, rpc_id);
  } else if (type == "approval/resolved") {
    handle_deepseek_approval_resolved(link, state, body);
  } else if (type == "question/requested") {
    handle_deepseek_question_requested(link, state, body, rpc_id);
  } else if (type == "question/resolved") {
    handle_deepseek_question_resolved(link, state, body);
  } else if (type == "host/remote-event") {
    if (const auto* event = string_at(&body, "event"); event && *event == "commands/change") refresh_commands(link, state);
  } else if (type == "host/agent-error") {
    send_driver_event(link, rt::Error{text_or(body, "message", "DeepSeek Harness agent failed")});
  } else if (type == "stream/error") {
    send_driver_event(link, rt::Error{text_or(body, "/error/message", "DeepSeek Harness event stream failed")});
  } else if (type == "orvo/process-exited") {
    // The error goes first, so the reason reaches the runtime before the exit itself. The false
    // result then stops the loop.
    send_driver_event(link, rt::Error{text_or(body, "message", "DeepSeek Harness exited")});
    send_driver_event(link, rt::ProcessExited{});
    return false;
  }
  return true;
}

void run_deepseek_driver(DeepSeekDriverContext context) {
  DeepSeekDriverState state;
  state.command_names = std::move(context.command_names);
  state.turn_end_seqs = std::move(context.turn_ends);
  // The starting point for gap detection: the first subscription message is compared with this
  // number.
  state.last_seq = context.last_seq;
  state.turn_active = context.turn_running;
  auto& link = context.link;
  auto& commands = context.commands;
  auto& messages = context.subscription.events();
  const auto wake = context.wake;
  // Both channels signal the same wake object, so a single wait covers them. Work queued before
  // the callbacks were set is found by the first poll, which comes before any wait.
  commands.set_notify([wake] { wake->signal(); });
  messages.set_notify([wake] { wake->signal(); });

  // Neither channel goes first: when both have work they take turns.
  bool commands_first = true;
  auto collected = channel<protocol::RuntimeEvent>();
  for (;;) {
    {
      // Must come before the channels are polled. A signal that arrives during the polling then
      // sets the flag again and the wait returns at once; if the flag were cleared after the
      // polling, that signal would be lost and the work could lie unseen.
      std::lock_guard lock(wake->mutex);
      wake->signalled = false;
    }
    bool took = false;
    for (int attempt = 0; attempt < 2 && !took; ++attempt) {
      // With commands_first true, attempt 0 polls the commands and attempt 1 the messages; with
      // false it is the reverse. The second attempt runs only if the first found nothing.
      if ((attempt == 0) == commands_first) {
        auto command = commands.try_recv();
        // An empty channel is the normal idle case; any other error ends the driver. For messages,
        // idle is an empty batch, so every error there ends it.
        if (!command && command.error() != RecvError::empty) return;
        if (command) {
          took = true;
          if (!handle_deepseek_command(std::move(*command), link, state)) return;
        }
      } else {
        // What the stream delivered together is taken as one turn.
        auto batch = messages.try_recv_batch(kMessagesPerTurn);
        if (!batch) return;
        if (!batch->empty()) {
          took = true;
          if (!dispatch_message_batch(*batch, link, state, collected)) return;
        }
      }
    }
    // Swapped after each pass. If both channels stay busy, one command alternates with one batch
    // of up to 256 messages, so a long stream cannot hold back a cancel.
    commands_first = !commands_first;
    if (took) continue;
    std::unique_lock lock(wake->mutex);
    // Reached only when both channels were empty. The predicate covers wakeups without a signal
    // and a signal given before the wait began.
    wake->changed.wait(lock, [&] { return wake->signalled; });
  }
}

}  // namespace orvo::providers::deepseek
