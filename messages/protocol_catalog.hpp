#pragma once

#include <string>
#include <string_view>

#include "messages/catalog.hpp"

namespace orvo::messages {

// The protocol library's own copy of the message table: the same rows,
// filled by the same steps, but a separate instance built on its own first
// use (the first translate_text of the process).
Catalog fill_protocol_message_catalog();
Catalog init_protocol_message_catalog();
const Catalog& protocol_message_catalog();

// The text of a placeholder-free key in the current locale, falling back to
// shorter forms of the locale, then "en", then the key itself. The locale is
// read once per call, so a concurrent change never mixes two locales.
std::string translate_text(std::string_view key);

}  // namespace orvo::messages
