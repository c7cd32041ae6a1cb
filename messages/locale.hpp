#pragma once

#include <memory>
#include <string>

namespace orvo::messages {

// The process-wide current locale, "en" until something sets another.
// A reader gets a snapshot that stays valid and unchanged until released,
// whatever is set meanwhile; setting replaces the whole value at once.
std::shared_ptr<const std::string> current_locale();
void set_current_locale(std::string name);

}  // namespace orvo::messages
