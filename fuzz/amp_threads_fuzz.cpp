// Feeds arbitrary bytes through the readers of Amp's thread commands: a
// thread listing, an export's history with its branch prompts, the id line
// of a new thread, and a branch prompt itself. A prompt read back must be
// written again byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "providers/amp/branch.hpp"
#include "providers/amp/driver.hpp"
#include "providers/amp/envelope.hpp"
#include "providers/amp/titles.hpp"

using namespace orvo;
using namespace orvo::providers::amp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_amp_thread_list(text, "T-1");
  if (auto id = find_new_thread_id(text); id && !is_amp_thread_id(*id)) std::abort();

  if (auto parsed = json::parse(text)) {
    if (const auto* messages = parsed->is_object() ? parsed->find("messages") : nullptr;
        messages && messages->is_array()) {
      if (auto history = expand_amp_branch_history(messages->as_array())) {
        for (std::uint64_t turns : {0u, 1u, 3u}) (void)cut_amp_history(*history, turns);
      }
    }
  }

  if (is_valid_utf8(text) && text.starts_with(branch_context_marker)) {
    if (auto read = read_amp_branch_prompt(text)) {
      // The context's exact bytes are gone once parsed; the messages and
      // the prompt survive a second round.
      const auto context = json::to_string(json::Value(read->messages));
      auto again = read_amp_branch_prompt(build_amp_branch_prompt(context, read->prompt));
      if (!again || again->prompt != read->prompt || json::to_string(json::Value(again->messages)) != context)
        std::abort();
    }
  }
  return 0;
}
