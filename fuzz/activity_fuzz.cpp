// Feeds arbitrary bytes to the activity normalisation as an agent's tool
// call: the first byte picks the kind, the rest up to a NUL is the
// arguments text and what follows is the output. The two parts are also
// diffed line by line. Checks the limits every item promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.hpp"
#include "protocol/activity_builder.hpp"
#include "protocol/file_changes.hpp"
#include "protocol/line_diff.hpp"

using namespace orvo;
using namespace orvo::protocol;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}


void check_diff(const std::optional<std::string>& diff) {
  if (diff) check(!diff->empty() && diff->back() == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<ActivityKind>(data[0] % 9);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto split = rest.find('\0');
  std::string arguments(rest.substr(0, split));
  std::string output(split == std::string_view::npos ? std::string_view{} : rest.substr(split + 1));

  auto item = with_activity_output(
      with_activity_arguments_text(new_activity_item("id", kind, arguments, std::nullopt, true), arguments), output);
  if (item.display_target && is_valid_utf8(*item.display_target)) check(utf8_char_count(*item.display_target) <= 240);
  for (const auto& change : item.file_changes) {
    check(!change.path.empty());
    check_diff(change.diff);
  }

  const auto old_lines = split_text_lines(arguments).size();
  const auto new_lines = split_text_lines(output).size();
  auto diff = line_diff_text(arguments, output);
  check_diff(diff.diff);
  check(diff.deletions <= old_lines && diff.additions <= new_lines);
  check(new_lines - diff.additions == old_lines - diff.deletions);  // both are the common lines
  check(diff.diff.has_value() == (diff.additions + diff.deletions > 0));
  return 0;
}
