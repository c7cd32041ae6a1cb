/*
 * Turns a message key into finished text: the row is looked up with locale fallbacks, the key
 * itself stands in when none is found, and only then are placeholders filled, so a key used as
 * text is filled too.
 */
#include "messages/lookup.hpp"

#include "messages/catalog.hpp"
#include "messages/locale.hpp"

namespace orvo::messages {

std::optional<std::string_view> translate_in_locale(std::string_view locale, std::string_view key) {
  return lookup_with_fallbacks(message_catalog(), locale, key);
}

std::string fill_placeholders(std::string_view text, std::span<const MessageArg> args) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // For "Run %{tool}?" open is 4 and close is 10, so the name is the 4 characters from 6 and
    // scanning resumes at 11. An unclosed "%{" ends the loop and the tail is copied as it stands.
    auto open = text.find("%{", pos);
    if (open == std::string_view::npos) break;
    auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    auto name = text.substr(open + 2, close - open - 2);
    const MessageArg* given = nullptr;
    for (const auto& arg : args) {
      if (arg.name == name) {
        given = &arg;
        break;
      }
    }
    out.append(given != nullptr ? given->value : text.substr(open, close + 1 - open));
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

std::string fill_placeholders(std::string_view text, std::initializer_list<MessageArg> args) {
  return fill_placeholders(text, std::span<const MessageArg>(args.begin(), args.size()));
}

std::string message_text_in(std::string_view locale, std::string_view key, std::initializer_list<MessageArg> args) {
  return fill_placeholders(translate_in_locale(locale, key).value_or(key), args);
}

std::string message_text(std::string_view key, std::initializer_list<MessageArg> args) {
  // Held in a local so the view passed on stays valid during a concurrent set.
  auto locale = current_locale();
  return message_text_in(*locale, key, args);
}

}  // namespace orvo::messages
