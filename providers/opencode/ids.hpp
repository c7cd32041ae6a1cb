#pragma once

// The form of OpenCode's own ids ("ses_…", "msg_…", "per_…", "que_…"): an
// id read from a stored cursor or from OpenCode's answers reaches a URL
// path only in this form, so that "..", "/" or an empty id never does.

#include <cstddef>
#include <string_view>

namespace orvo::providers::opencode {

inline bool is_opencode_id(std::string_view id, std::string_view prefix) {
  constexpr std::size_t kLongest = 256;
  if (!id.starts_with(prefix) || id.size() <= prefix.size() || id.size() > kLongest) return false;
  for (const char c : id.substr(prefix.size())) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace orvo::providers::opencode
