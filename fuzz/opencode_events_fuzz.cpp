// Feeds arbitrary bytes, as the body of OpenCode's event stream (plain or
// chunked, by the first byte), through the line splitter, the event-line
// reader, the session filter and the translator, which collects its events
// as the reader does or sends them one by one (by the first byte too).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "providers/opencode/events.hpp"
#include "providers/opencode/translate.hpp"

using namespace orvo;
using namespace orvo::providers::opencode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto [events, event_receiver] = channel<protocol::RuntimeEvent>();
  auto [commands, command_receiver] = channel<OpenCodeDriverCommand>();
  auto turn_flag = std::make_shared<OpenCodeTurnFlag>();
  turn_flag->set();
  const bool auto_approve = (data[0] & 2) != 0;
  OpenCodeReaderShared shared{std::move(events), std::move(commands), std::make_shared<OpenCodeModelState>(),
                              std::make_shared<OpenCodePermissionState>(), turn_flag, auto_approve};
  OpenCodeTranslatorState state;
  state.collect_events = (data[0] & 4) != 0;  // as the reader runs it
  OpenCodeEventLines lines((data[0] & 1) != 0);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Fed in two pieces, cut where the second byte says, as reads may split it.
  const std::size_t cut = body.empty() ? 0 : static_cast<unsigned char>(body[0]) % (body.size() + 1);
  auto handle = [&](std::string_view line) {
    if (auto event = read_opencode_event_line(line); event && event_for_session(*event, "ses_a"))
      translate_opencode_event(*event, shared, state);
  };
  if (lines.feed(body.substr(0, cut))) (void)lines.feed(body.substr(cut));
  while (auto line = lines.next_line()) handle(*line);
  if (auto last = lines.rest()) handle(*last);
  flush_opencode_events(shared, state);

  std::size_t turn_ends = 0;
  while (auto event = event_receiver.try_recv())
    turn_ends += std::holds_alternative<protocol::runtime_event::TurnFinished>(*event);
  // One running turn ends at most once.
  if (turn_ends > 1) std::abort();
  // Only "once" is ever sent on the reader's own account.
  while (auto command = command_receiver.try_recv()) {
    const auto* respond = std::get_if<opencode_command::Respond>(&*command);
    if (!respond || respond->reply != "once") std::abort();
  }
  return 0;
}
