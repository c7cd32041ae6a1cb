#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvo::messages {

// The value of one "%{name}" placeholder.
struct MessageArg {
  std::string_view name;
  std::string_view value;
};

// The text of `key` in the message table for `locale`, falling back to the
// locale cut at its last "-" step by step, then to "en"; nothing when even
// "en" lacks the key. Fills the table on the first call of the process.
std::optional<std::string_view> translate_in_locale(std::string_view locale, std::string_view key);

// Replaces each "%{name}" with the value given for that name, in one pass:
// a value is inserted unchanged and never scanned again, and a placeholder
// whose name has no value stays as written. The first "}" after "%{"
// closes it; a "%" not followed by "{" is an ordinary character.
std::string fill_placeholders(std::string_view text, std::span<const MessageArg> args);
std::string fill_placeholders(std::string_view text, std::initializer_list<MessageArg> args);

// The daemon's way of making a user-visible text: the key's text in
// `locale` (or the key itself when no locale has it), placeholders filled.
std::string message_text_in(std::string_view locale, std::string_view key,
                            std::initializer_list<MessageArg> args = {});

// The same in the current locale.
std::string message_text(std::string_view key, std::initializer_list<MessageArg> args = {});

}  // namespace orvo::messages
