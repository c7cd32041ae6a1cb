// Two entries of a union declared in each other's place: `{"type":"cancel"}`
// would be read as the other command. Must not compile.
#include <variant>

#include "json/define.hpp"

namespace planted {
struct Cancel {};
struct CancelComputerUse {};
using Command = std::variant<Cancel, CancelComputerUse>;

constexpr auto json_union(orvo::json::Of<Command>) {
  return orvo::json::union_of("Command", orvo::json::internally_tagged("type"),
                              orvo::json::unit_variant<CancelComputerUse>("cancelComputerUse"),
                              orvo::json::unit_variant<Cancel>("cancel"));
}
ORVO_JSON_DEFINE(Command);
}  // namespace planted
