// Feeds arbitrary bytes through the readers of Grok's session files: a
// history file cut at a few turn counts (a cut keeps a prefix, never more
// than was read), and a user config.toml with the REPL server put in (the
// result must read back as TOML).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <toml++/toml.h>

#include "providers/grok/fork.hpp"
#include "providers/grok/isolated_home.hpp"

using namespace orvo;
using namespace orvo::providers::grok;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto records = parse_grok_history(text)) {
    for (auto file : {GrokHistoryFile::chat_history, GrokHistoryFile::updates}) {
      for (std::uint64_t turns : {0u, 1u, 2u}) {
        auto cut = cut_grok_history(*records, file, turns);
        if (cut && (cut->size() > records->size() || !std::equal(cut->begin(), cut->end(), records->begin())))
          std::abort();
      }
    }
  }
  const GrokComputerUsePaths paths{.helper = "/h", .js_repl = "/r", .skill_file = "/s", .process_dir = "/p"};
  if (auto config = add_js_repl_server(text, paths)) {
    try {
      auto table = toml::parse(*config);
      if (table["mcp_servers"]["orvo_js_repl"]["command"].value<std::string>() != "/r") std::abort();
    } catch (const toml::parse_error&) {
      std::abort();
    }
  }
  return 0;
}
