// Feeds arbitrary bytes, as a PATH value from the environment or the login
// shell, to the PATH splitting, joining and path comparison.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/path_list.hpp"

using namespace orvo::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto entries = split_path_list(text);
  // Splitting loses nothing: the entries join back to the value.
  auto joined = join_path_list(entries);
  if (!joined || *joined != text) std::abort();

  auto unique = entries;
  remove_duplicate_paths(unique);
  if (unique.empty() || unique.size() > entries.size()) std::abort();
  for (std::size_t i = 0; i < unique.size(); ++i) {
    for (std::size_t j = i + 1; j < unique.size(); ++j) {
      if (same_path(unique[i], unique[j])) std::abort();
    }
  }
  for (const auto& entry : entries) {
    if (entry.empty()) continue;  // "" is relative, "/" is the root
    if (!same_path(entry, entry) || !same_path(entry, entry + "/") || !same_path(entry + "/.", entry + "//")) {
      std::abort();
    }
  }
  if (entries.size() >= 2 && same_path(entries[0], entries[1]) != same_path(entries[1], entries[0])) std::abort();
  return 0;
}
