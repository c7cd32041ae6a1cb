// Feeds arbitrary bytes to the model catalog's readers of outside input:
// the model cache file (what it accepts must survive a write and a second
// read unchanged), the JSON listings of every provider (as the whole value
// and as the member each probe hands over), the text listings, and the
// version scan. None may fail; escapes never survive their removal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.hpp"
#include "catalogs/model_cache.hpp"
#include "catalogs/model_readers.hpp"
#include "catalogs/provider_probe.hpp"
#include "json/json.hpp"

using namespace orvo;
using namespace orvo::catalogs;

namespace {

void read_json_listings(const json::Value* value) {
  const std::optional<std::string> chosen = std::string("a/b");
  (void)read_codex_models(value);
  (void)read_deepseek_models(value);
  (void)read_deepseek_presets(value);
  (void)read_kimi_models(value, chosen);
  (void)read_fx_models(value, chosen);
  (void)read_pi_available_models(value, chosen, false, std::string("high"));
  (void)read_pi_available_models(value, chosen, true, std::nullopt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto models = parse_cached_models(bytes)) {
    auto written = json::to_string(*models);
    if (!written) std::abort();
    auto again = parse_cached_models(*written);
    if (!again || *again != *models) std::abort();
  }

  if (auto value = json::parse(bytes)) {
    read_json_listings(&*value);
    for (std::string_view key : {"groups", "presets", "models", "ids", "data"})
      if (value->is_object()) read_json_listings(value->find(key));
  }

  const std::string text = utf8_lossy(bytes);
  const std::string clean = remove_escape_sequences(text);
  if (clean.find('\x1b') != std::string::npos) std::abort();
  const auto lines = text_lines_of(clean);
  (void)read_opencode_model_lines(text_lines_of(text));
  (void)read_grok_model_lines(lines, find_default_model_line(lines));
  (void)read_cursor_model_lines(lines);
  if (auto version = find_version_in_text(text); version && version->empty()) std::abort();
  return 0;
}
