// Feeds arbitrary bytes, as the capture file a login shell wrote, to the
// parsing of the captured environment and the building of its PATH.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "providers/common/command_env.hpp"

using namespace orvo::providers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto pairs = parse_captured_environment(bytes);
  for (const auto& [name, value] : pairs) {
    if (name != "PATH" && name != "FNM_DIR" && name != "FNM_MULTISHELL_PATH") std::abort();
    if (value.empty()) std::abort();
  }
  auto built = build_captured_path(pairs);
  if (built && (built->empty() || built->front().first != "PATH")) std::abort();
  return 0;
}
