// Feeds arbitrary bytes, as the command of a client's request, to what the
// daemon core reads of it before a driver sees it: the start options (modes
// and resume cursor) and the session commands with their background-work
// keys and session options.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/session_runtimes.hpp"
#include "json/json.hpp"

using namespace orvo;

namespace {

// Takes every call and answers none of them.
class InertTransport final : public providers::ProviderTransport {
 public:
  void prompt(std::string) override {}
  void steer(std::string) override {}
  void cancel() override {}
  void stop_background_work(protocol::BackgroundWorkKey key, std::string) override {
    // A key reaches the driver only when it reads back from its own form.
    auto value = json::to_value(key);
    if (!value || core::read_background_work_key(*value) != key) std::abort();
  }
  bool apply_options(providers::SessionOptions) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto command = json::read<protocol::Command>(text);
  if (!command) return 0;
  if (auto* start = std::get_if<protocol::command::Start>(&*command)) {
    (void)core::build_driver_start_options(start->options);
    return 0;
  }
  static const auto transport = std::make_shared<InertTransport>();
  const bool runtime = command->index() >= protocol::Command(protocol::command::Prompt{}).index() &&
                       command->index() <= protocol::Command(protocol::command::Fork{}).index();
  auto reply = core::dispatch_runtime_command(transport, std::move(*command));
  // Only the commands of the runtime path pass it.
  if (reply && !runtime) std::abort();
  return 0;
}
