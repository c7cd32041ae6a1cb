#include "protocol/command.hpp"

namespace orvo::protocol {

std::string_view command_tag(const Command& command) {
  return json::detail::UnionEngine<Command>::tags()[command.index()];
}

}  // namespace orvo::protocol
