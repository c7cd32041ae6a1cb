#include "messages/protocol_catalog.hpp"

#include "messages/locale.hpp"

namespace orvo::messages {

Catalog fill_protocol_message_catalog() { return fill_message_catalog(); }

Catalog init_protocol_message_catalog() { return fill_protocol_message_catalog(); }

const Catalog& protocol_message_catalog() {
  // Never destroyed: detached threads may still look texts up at exit.
  static auto* holder = new LazyCatalog(init_protocol_message_catalog);
  return holder->get();
}

std::string translate_text(std::string_view key) {
  auto locale = current_locale();
  return std::string(lookup_with_fallbacks(protocol_message_catalog(), *locale, key).value_or(key));
}

}  // namespace orvo::messages
