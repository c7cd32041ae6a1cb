// Feeds arbitrary bytes through every reader of what the plan-usage
// services and sign-in files hold: as JSON to the answer and credential
// readers, and as Grok's output to the probe's line reader.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/channel.hpp"
#include "fuzz/memfd_input.hpp"
#include "json/json.hpp"
#include "usage/claude.hpp"
#include "usage/codex.hpp"
#include "usage/grok.hpp"
#include "usage/opencode_go.hpp"

using namespace orvo;

namespace {

void check_windows(const std::vector<protocol::PlanUsageWindow>& windows) {
  for (const auto& window : windows)
    if (!(window.percent >= 0 && window.percent <= 100)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto value = json::parse(input)) {
    if (auto usage = usage::read_codex_plan_usage(*value)) {
      if (usage->windows.empty()) std::abort();
      check_windows(usage->windows);
    }
    check_windows(usage::read_claude_usage_windows(*value));
    (void)usage::read_claude_profile_label(*value);
    check_windows(usage::read_opencode_go_windows(*value));
    if (const auto* inner = value->is_object() ? value->find("usage") : nullptr) {
      check_windows(usage::read_opencode_go_windows(*inner));
    }
    if (auto key = usage::opencode_go_key_of(*value); key && key->empty()) std::abort();
    if (auto billing = usage::read_grok_billing(*value)) {
      if (billing->windows.size() > 1) std::abort();
      check_windows(billing->windows);
    }
  }

  // The plan label rule on text from the credentials: the first half as the
  // subscription, the rest as the tier.
  (void)usage::claude_plan_label(input.substr(0, size / 2), input.substr(size / 2));
  (void)usage::claude_plan_label(std::nullopt, input);

  auto [sender, receiver] = channel<json::Value>();
  usage::read_grok_probe_output(memfd_input(data, size), std::move(sender));
  while (receiver.try_recv()) {
  }
  return 0;
}
