#include "protocol/client_message.hpp"

namespace orvo::protocol {

Result<ClientMessage> parse_client_message_text(std::string_view text) {
  return json::read<ClientMessage>(text);
}

}  // namespace orvo::protocol
