// Feeds arbitrary bytes, as the text of a command file or SKILL.md, to the
// front-matter reader: it must never fail, the body must stay a view into
// the text, and every field it gives is trimmed and non-empty.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.hpp"
#include "catalogs/command_files.hpp"
#include "catalogs/front_matter.hpp"

using namespace orvo;

namespace {

void check_field(const std::optional<std::string>& field) {
  if (field && (field->empty() || trim_white_space(*field).size() != field->size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [map, body] = catalogs::split_front_matter(text);
  if (!body.empty() && (body.data() < text.data() || body.data() + body.size() != text.data() + text.size()))
    std::abort();
  if (map)
    for (const auto& entry : *map) check_field(catalogs::front_matter_value_text(entry.value));
  const auto header = catalogs::parse_front_matter(text);
  check_field(header.name);
  check_field(header.description);
  check_field(header.argument_hint);
  if (header.body != body) std::abort();
  if (is_valid_utf8(body)) (void)catalogs::body_description(body);
  return 0;
}
