#include "protocol/runtime_event.hpp"

namespace orvo::protocol {

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

Result<WireEvent> convert_runtime_event(RuntimeEvent event) {
  return std::visit(
      Overloaded{
          [](runtime_event::RuntimeCursor&) -> Result<WireEvent> {
            return fail("client-only runtime cursors cannot be sent by the daemon");
          },
          [](runtime_event::TurnStarted&) -> Result<WireEvent> { return WireEvent{"turnStarted", nullptr}; },
          [](runtime_event::TextDelta& delta) -> Result<WireEvent> {
            return WireEvent{"textDelta", std::move(delta.text)};
          },
          [](runtime_event::Error& error) -> Result<WireEvent> { return WireEvent{"error", std::move(error.message)}; },
          [](runtime_event::ProcessExited&) -> Result<WireEvent> { return WireEvent{"processExited", nullptr}; },
      },
      event);
}

}  // namespace orvo::protocol
