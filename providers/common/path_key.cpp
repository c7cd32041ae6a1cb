#include "providers/common/path_key.hpp"

#include <string_view>

namespace orvo::providers {

std::string pool_path_key(const std::filesystem::path& path) {
  std::string_view text = path.native();
  std::string key;
  // g++ 12 false positive (GCC bug 105329): a bogus overlapping memcpy in assigning a short literal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  if (text.starts_with('/')) key = "/";
#pragma GCC diagnostic pop
  bool first = true;
  while (!text.empty()) {
    const auto end = text.find('/');
    const auto part = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // A leading "." of a relative path stays, as it names where it starts.
    if (part.empty() || (part == "." && !(first && key.empty()))) continue;
    if (!key.empty() && key.back() != '/') key.push_back('/');
    key.append(part);
    first = false;
  }
  return key;
}

}  // namespace orvo::providers
