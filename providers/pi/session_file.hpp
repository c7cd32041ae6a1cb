#pragma once

// A task resumed from a Pi session file that Pi cannot read would lose it:
// Pi answers the switch with a new, empty session and writes it over the
// file. Such a file is copied aside first.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace orvo::providers::pi {

// Whether Pi reads `text` as a session: of its lines that parse as JSON,
// the first is an object whose "type" is "session" and whose "id" is text.
// Text without such a line reads as no session.
bool is_readable_pi_session(std::string_view text);

// When `file` is a regular file whose first MiB holds no readable session
// header, copies it to
// "NAME.corrupt-" and 32 hex digits of a fresh UUID beside it and gives the
// copy's path; a missing or readable file gives none.
Result<std::optional<std::filesystem::path>> keep_unreadable_pi_session(const std::filesystem::path& file);

}  // namespace orvo::providers::pi
