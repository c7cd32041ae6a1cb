/*
 * Turns one event of a running session into a kind word and its payload as compact JSON text. The
 * record functions fix the key names and their order. convert_runtime_event visits the event
 * variant and hands each value to wire, which writes it through its codec and passes on a failed
 * write. Two kinds have no data and carry the text null, and the client-only cursor is refused. No
 * state is kept between calls.
 */
#include "protocol/runtime_event.hpp"

#include <string_view>

#include "json/define.hpp"

namespace orvo::protocol {

// Used for the options inside a PermissionPrompt. The return type is deduced, so this definition
// has to stand above the code that writes the prompt.
constexpr auto json_record(json::Of<PermissionOption>) {
  return json::record("PermissionOption",
                      json::field("id", &PermissionOption::id),
                      json::field("label", &PermissionOption::label),
                      json::field("allow", &PermissionOption::allow));
}

// Clients read the quoted names, so a member can be renamed freely while a changed string changes
// the protocol. The same holds for the records below.
constexpr auto json_record(json::Of<PermissionPrompt>) {
  using T = PermissionPrompt;
  return json::record("PermissionPrompt",
                      json::field("requestId", &T::request_id),
                      json::field("title", &T::title),
                      json::field("detail", &T::detail),
                      json::field("options", &T::options));
}
ORVO_JSON_DEFINE(PermissionPrompt);

// omit_empty leaves the description key out when the option has none. The other optional members
// described in this file do not carry that mark, so adding or removing it changes which keys a
// client sees.
constexpr auto json_record(json::Of<UserInputOption>) {
  return json::record("UserInputOption",
                      json::field("label", &UserInputOption::label),
                      json::field("description", &UserInputOption::description).omit_empty());
}

// The options are written through the UserInputOption record above, in the order the vector holds
// them.
constexpr auto json_record(json::Of<UserInputQuestion>) {
  using T = UserInputQuestion;
  return json::record("UserInputQuestion",
                      json::field("id", &T::id),
                      json::field("header", &T::header),
                      json::field("question", &T::question),
                      json::field("options", &T::options),
                      json::field("multiSelect", &T::multi_select));
}
ORVO_JSON_DEFINE(UserInputQuestion);

// Ties each phase to its word on the wire. A phase added to the enum needs an entry here as well,
// or it has no word to be written as.
constexpr auto json_enum(json::Of<ComputerUsePhase>) {
  using E = ComputerUsePhase;
  return json::enumeration("ComputerUsePhase", json::enum_value(E::awaiting_approval, "awaitingApproval"),
                           json::enum_value(E::running, "running"), json::enum_value(E::failed, "failed"));
}
ORVO_JSON_DEFINE(ComputerUsePhase);

// The phase goes out as its word from the enumeration above, which therefore has to come first.
constexpr auto json_record(json::Of<ComputerUseUpdate>) {
  using T = ComputerUseUpdate;
  return json::record("ComputerUseUpdate",
                      json::field("target", &T::target),
                      json::field("phase", &T::phase),
                      json::field("visible", &T::visible),
                      json::field("imageUrl", &T::image_url));
}
ORVO_JSON_DEFINE(ComputerUseUpdate);

// The payloads that are objects of their own; the other kinds write a
// record of another family, a bare text or null.
namespace runtime_event {

// These functions sit in the namespace of the types they describe, because argument-dependent
// lookup through json::Of<T> searches there. Moved out to the enclosing namespace, they would no
// longer stand beside their types.
constexpr auto json_record(json::Of<Activity>) {
  return json::record("Activity",
                      json::field("id", &Activity::id),
                      json::field("kind", &Activity::kind),
                      json::field("title", &Activity::title),
                      json::field("detail", &Activity::detail),
                      json::field("complete", &Activity::complete));
}

// The request id travels beside the questions, while each question also has an id of its own.
constexpr auto json_record(json::Of<UserInputRequested>) {
  return json::record("UserInputRequested",
                      json::field("requestId", &UserInputRequested::request_id),
                      json::field("questions", &UserInputRequested::questions));
}

// Written as an object with one key, unlike an error event, whose message is sent as a bare text.
constexpr auto json_record(json::Of<SteerAccepted>) {
  return json::record("SteerAccepted", json::field("message", &SteerAccepted::message));
}

constexpr auto json_record(json::Of<SteerRejected>) {
  return json::record("SteerRejected",
                      json::field("message", &SteerRejected::message),
                      json::field("reason", &SteerRejected::reason));
}

// Both counts are optional and independent, so one may be known without the other.
constexpr auto json_record(json::Of<UsageUpdated>) {
  return json::record("UsageUpdated",
                      json::field("contextTokens", &UsageUpdated::context_tokens),
                      json::field("contextWindow", &UsageUpdated::context_window));
}

// The summary is optional for a successful and for a failed turn alike; success alone tells the
// two apart.
constexpr auto json_record(json::Of<TurnFinished>) {
  return json::record("TurnFinished",
                      json::field("success", &TurnFinished::success),
                      json::field("summary", &TurnFinished::summary));
}

}  // namespace runtime_event

namespace {

// Joins several lambdas into one callable for std::visit. The using declaration brings every call
// operator into one overload set; without it a call would be ambiguous between the bases.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The kind and the payload `value` as written through its codec.
template <class T>
Result<WireEvent> wire(std::string_view kind, const T& value) {
  // Each event gets a fresh writer, so a failed write cannot affect the next event.
  json::Writer out;
  json::Codec<T>::write(out, value);
  // A write error, such as a path that is not UTF-8, surfaces only here. Checking the result
  // before building the WireEvent keeps partial text from being returned.
  auto payload = std::move(out).finish();
  if (!payload) return std::unexpected(std::move(payload.error()));
  return WireEvent{std::string(kind), std::move(*payload)};
}

// The payload is the JSON literal null, not an empty string, because the text is embedded in a
// message as it stands.
Result<WireEvent> wire_null(std::string_view kind) { return WireEvent{std::string(kind), "null"}; }

}  // namespace

// For example, a TextDelta holding hi gives the kind textDelta and the quoted JSON string "hi" as
// payload, while a TurnFinished gives an object with success and summary.
Result<WireEvent> convert_runtime_event(RuntimeEvent event) {
  using namespace runtime_event;
  // There is no catch-all handler, so a new alternative in RuntimeEvent does not compile until it
  // gets a line here. std::visit also needs the same return type from every handler, which is why
  // the failing one spells it out.
  return std::visit(
      Overloaded{
          [](const RuntimeCursor&) -> Result<WireEvent> {
            return fail("client-only runtime cursors cannot be sent by the daemon");
          },
          [](const Connected& e) { return wire("connected", e.cursor); },
          [](const AgentPresetSelected& e) { return wire("agentPresetSelected", e.preset); },
          [](const AutoTitleUpdated& e) { return wire("autoTitleUpdated", e.title); },
          [](const AvailableCommands& e) { return wire("availableCommands", e.commands); },
          [](const TurnStarted&) { return wire_null("turnStarted"); },
          [](const TextDelta& e) { return wire("textDelta", e.text); },
          [](const ReasoningDelta& e) { return wire("reasoningDelta", e.text); },
          [](const Activity& e) { return wire("activity", e); },
          [](const RichActivity& e) { return wire("richActivity", e.item); },
          [](const BackgroundWork& e) { return wire("backgroundWork", e.update); },
          [](const Permission& e) { return wire("permission", e.prompt); },
          [](const UserInputRequested& e) { return wire("userInputRequested", e); },
          [](const ComputerUseUpdated& e) { return wire("computerUseUpdated", e.update); },
          [](const SteerAccepted& e) { return wire("steerAccepted", e); },
          [](const SteerRejected& e) { return wire("steerRejected", e); },
          [](const UsageUpdated& e) { return wire("usageUpdated", e); },
          [](const PlanUsageUpdated& e) { return wire("planUsageUpdated", e.usage); },
          [](const GoalUpdated& e) { return wire("goalUpdated", e.goal); },
          [](const TurnFinished& e) { return wire("turnFinished", e); },
          [](const Error& e) { return wire("error", e.message); },
          [](const ProcessExited&) { return wire_null("processExited"); },
      },
      event);
}

}  // namespace orvo::protocol
