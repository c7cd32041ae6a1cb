// Feeds arbitrary JSON, as a `dsh web` server answers and pushes it, through
// the session's history reader, its slash-command readers, its projections
// and the driver thread's dispatch of messages that call nothing back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "json/text_reader.hpp"
#include "providers/common/json_access.hpp"
#include "providers/deepseek/driver.hpp"
#include "providers/deepseek/history.hpp"
#include "providers/deepseek/slash.hpp"

using namespace orvo;
using namespace orvo::providers;
using namespace orvo::providers::deepseek;

namespace {

std::uint64_t fuzz_history_key(const json::Value& entry) {
  const auto* seq = member_at(&entry, "/event/seq");
  return seq && seq->is_u64() ? seq->as_u64() : std::numeric_limits<std::uint64_t>::max();
}

// Types whose handling makes no call to the harness.
bool handled_locally(const json::Value& message) {
  const auto* payload = message.is_object() ? message.find("payload") : nullptr;
  const auto* type = string_at(payload ? payload : &message, "type");
  if (!type) return true;
  if (*type == "host/remote-event") {
    const auto* event = string_at(payload ? payload : &message, "event");
    return !event || *event != "commands/change";
  }
  return *type == "session/projection" || *type == "host/agent-error" || *type == "stream/error" ||
         *type == "orvo/process-exited" || *type == "session/subscribed" || *type == "bogus";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) return 0;

  std::vector<json::Value> entries;
  if (value->is_array()) entries = value->as_array();
  const auto history = build_deepseek_history(std::move(entries), std::nullopt);
  for (std::size_t i = 1; i < history.events.size(); ++i)
    if (fuzz_history_key(history.events[i - 1]) >= fuzz_history_key(history.events[i])) std::abort();
  for (std::size_t i = 1; i < history.turn_end_seqs.size(); ++i)
    if (history.turn_end_seqs[i - 1] >= history.turn_end_seqs[i]) std::abort();
  if (history.turn_running && history.last_seq < 0) std::abort();

  (void)read_deepseek_command_list(*value);
  if (auto result = read_deepseek_command_result(*value, "/plan"); result && result->text) {
    if (result->text->empty()) std::abort();
  }

  auto [sender, receiver] = channel<protocol::RuntimeEvent>();
  apply_deepseek_projections(*value, sender);
  if (handled_locally(*value)) {
    DeepSeekSessionLink link{.server = nullptr, .session_id = "s", .events = sender, .runtime_mode = nullptr};
    DeepSeekDriverState state;
    // No recovery: the history is never newer than this.
    state.last_seq = std::numeric_limits<std::int64_t>::max();
    (void)dispatch_deepseek_message(*value, link, state);
  }
  return 0;
}
