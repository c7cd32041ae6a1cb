// Feeds arbitrary bytes to Computer Use's readers of outside input: the
// helper's answer, a preview file written by the agent's tools, and the
// user's OPENCODE_CONFIG_CONTENT merged with the daemon's entries.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "computer_use/opencode_config.hpp"
#include "computer_use/permissions.hpp"
#include "computer_use/runtime.hpp"
#include "json/json.hpp"

using namespace orvo;
using namespace orvo::computer_use;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)read_helper_response_json(bytes);

  if (auto preview = read_computer_use_preview(bytes)) {
    // What passed is a PNG data URL with an image.
    if (!preview->image_url || !preview->image_url->starts_with("data:image/png;base64,") ||
        preview->image_url->size() <= 22 || !preview->visible)
      std::abort();
  }

  const ComputerUsePaths paths{"/h", "/r", "/s", "/p"};
  if (auto merged = merge_opencode_computer_use_config(std::string(bytes), paths)) {
    // The merge's text reads back, and merging it again changes nothing.
    auto again = merge_opencode_computer_use_config(*merged, paths);
    if (!again || *again != *merged) std::abort();
  }
  return 0;
}
