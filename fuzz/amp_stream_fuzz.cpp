// Feeds arbitrary bytes, as Amp's standard output, through the driver's
// stream reader with a turn running.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/memfd_input.hpp"
#include "providers/amp/reader.hpp"

using namespace orvo;
using namespace orvo::providers::amp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [events, event_receiver] = channel<protocol::RuntimeEvent>();
  auto shared = std::make_shared<AmpShared>();
  shared->start_turn();
  // A title was found already: no lookup thread, no `amp` run.
  shared->title_state.store(2);
  read_amp_stream(AmpReaderContext{std::move(events), "/nonexistent/amp", "/", shared, AmpTimings{}}, "T-fuzz",
                  memfd_input(data, size));
  std::size_t turn_ends = 0;
  while (auto event = event_receiver.try_recv())
    turn_ends += std::holds_alternative<protocol::runtime_event::TurnFinished>(*event);
  // One prompt, at most one turn end.
  if (turn_ends > 1) std::abort();
  if (shared->title_state.load() != 2) std::abort();
  return 0;
}
