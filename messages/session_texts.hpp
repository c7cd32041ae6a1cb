#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo::messages {

// How an ACP agent's turn ends, by the stop reason it reported.
struct AcpTurnEnd {
  bool success;
  std::optional<std::string> summary;
};

// Names are matched exactly; any unknown reason counts as "end_turn".
// The reason placed into the notice is the wire name, never a translation.
AcpTurnEnd acp_turn_end(std::string_view stop_reason);

}  // namespace orvo::messages
