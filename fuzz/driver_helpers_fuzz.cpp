// Feeds arbitrary JSON, as tool calls, tool results, question options and
// usage objects from an agent, and arbitrary text, as its standard error,
// to the shared driver helpers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "providers/common/provider_text.hpp"
#include "providers/common/tool_results.hpp"
#include "json/text_reader.hpp"

using namespace orvo;
using namespace orvo::providers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (auto error = extract_stderr_error(lines); error && error->empty()) std::abort();
  if (is_valid_utf8(text) && truncate_chars(text, 7).size() > text.size() + 3) std::abort();

  auto value = json::parse(text);
  if (!value) return 0;
  (void)find_tool_call_title(&*value);
  (void)read_stream_token_usage(*value);
  auto item = tool_result_to_activity("id", protocol::ActivityKind::command, "t", &*value, &*value, &*value, true, true);
  if (item.output && Utf8Scalars(*item.output).begin() == Utf8Scalars(*item.output).end()) std::abort();
  if (value->is_array()) (void)read_question_options(value->as_array());
  return 0;
}
