// Feeds arbitrary bytes, as the standard output of Pi or Oh My Pi, through
// the driver's event reader with two calls waiting for their responses.

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/memfd_input.hpp"
#include "providers/pi/reader.hpp"

using namespace orvo;
using namespace orvo::providers::pi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t flags = size > 0 ? data[0] : 0;
  const PiVariant variant{(flags & 1) != 0, (flags & 2) != 0};
  auto [events, event_receiver] = channel<protocol::RuntimeEvent>();
  // Dialog answers go nowhere and never block.
  auto input = std::make_shared<PiInput>(platform::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  auto turns = std::make_shared<PiTurnLedger>();
  auto pending = std::make_shared<PiPendingRequests>();
  auto [first_sender, first] = channel<PiRpcReply>();
  auto [second_sender, second] = channel<PiRpcReply>();
  pending->add("orvo-1", std::move(first_sender));
  pending->add("orvo-2", std::move(second_sender));
  read_pi_events(PiReaderContext{variant, input, std::move(events), pending, turns}, memfd_input(data, size));
  // Every waiting call gets exactly one answer, an answer or the exit.
  for (auto* reply : {&first, &second}) {
    if (!reply->try_recv()) std::abort();
    if (reply->try_recv()) std::abort();
  }
  // A turn ends only once it started, and at most once.
  bool running = false;
  while (auto event = event_receiver.try_recv()) {
    if (std::holds_alternative<protocol::runtime_event::TurnStarted>(*event)) {
      if (running) std::abort();
      running = true;
    } else if (std::holds_alternative<protocol::runtime_event::TurnFinished>(*event)) {
      if (!running) std::abort();
      running = false;
    }
  }
  // The ledger saw the same ends the events show.
  if (turns->turn_open() != running) std::abort();
  return 0;
}
