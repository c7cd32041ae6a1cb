// Feeds arbitrary bytes, as the output of a provider program asked for its
// commands, through the one-shot parse and every entry reader: none may
// fail, none gives more than 500 commands, and every name it gives is one
// that the constructor accepts unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalogs/command_probe.hpp"
#include "catalogs/reported_commands.hpp"
#include "providers/common/json_access.hpp"

using namespace orvo;

namespace {

void check(const std::vector<protocol::SlashCommand>& commands, bool capped) {
  if (capped && commands.size() > catalogs::max_reported_commands) std::abort();
  for (const auto& command : commands) {
    auto again = catalogs::make_slash_command(command.name, command.description, command.scope,
                                              command.argument_hint, command.template_text);
    if (!again || again->name != command.name) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = catalogs::parse_probe_output(text);
  if (!value) return 0;
  const json::Value* root = &*value;
  for (const auto* part : {root, providers::member(root, "skills"), providers::member(root, "commands"),
                           providers::member_at(root, "/data/commands"),
                           providers::member_at(root, "/response/response/commands")}) {
    check(catalogs::read_amp_skill_commands(part), true);
    check(catalogs::read_claude_reported_commands(part), true);
    check(catalogs::read_pi_reported_commands(part), true);
    check(catalogs::read_oh_my_pi_reported_commands(part), true);
    check(catalogs::read_opencode_config_commands(part), true);
  }
  check(catalogs::read_codex_skill_commands(*value, "/project"), true);
  (void)catalogs::read_codex_feature_commands(*value);
  return 0;
}
