#pragma once

// RFC 3339 date-times, as the usage services write their reset times.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvo::usage {

// The instant of "YYYY-MM-DD" then "T", "t" or a blank, "hh:mm:ss", an
// optional fraction and "Z" (or "z") or "+hh:mm" / "-hh:mm", as
// milliseconds since 1970 (UTC; the offset applied, digits of the fraction
// past the third dropped). Nothing for any other text.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

// The same in whole seconds, the fraction dropped (rounded down, so an
// instant before 1970 keeps the second it falls in).
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

}  // namespace orvo::usage
