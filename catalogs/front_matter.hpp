#pragma once
// Markdown files that open with a block of YAML between two lines of three
// hyphens: command files, SKILL.md. Reading never fails: a text without a
// usable block still has its body, and the header fields stay absent.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.hpp"

namespace orvo::catalogs {

// The YAML block's top-level map in document order (a repeated key stays
// twice, the later one read last).
using FrontMatterMap = json::Object;

struct CommandFrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;
  // A view into the text given to parse_front_matter.
  std::string_view body;
};

// Bounds on one block, so that a hostile one (aliases of aliases, deep
// nesting, a huge text) costs at most a small, fixed amount to read: its
// YAML text in bytes; the depth of its collections, the block's map being
// 1; and the values and bytes (of keys and scalar texts) that it expands
// to, each alias counting all that its anchor holds. Real front matter is a
// few hundred bytes; past any bound the block is unreadable.
inline constexpr std::size_t front_matter_max_bytes = 16'384;
inline constexpr std::size_t front_matter_max_depth = 64;
inline constexpr std::size_t front_matter_max_values = 1'024;

// The block's map, absent without a block or when the YAML cannot be read
// (not a map, or past a bound above), and the body, a view into `text`.
std::pair<std::optional<FrontMatterMap>, std::string_view> split_front_matter(std::string_view text);

// One header key and the field that takes its text.
struct FrontMatterField {
  std::string_view key;
  std::optional<std::string>* field;
};

// Walks the map in order: each entry whose key is exactly one of `fields`
// sets that field to front_matter_value_text of its value when present.
void read_front_matter_fields(const FrontMatterMap& map, std::initializer_list<FrontMatterField> fields);

// The keys `name`, `description` and `argument-hint` through
// front_matter_value_text; the last present value of a key wins.
CommandFrontMatter parse_front_matter(std::string_view text);

// A header value as text: scalars as written in JSON, a list of texts as
// "[a, b]", trimmed; nothing for null, maps, mixed lists and blank results.
std::optional<std::string> front_matter_value_text(const json::Value& value);

}  // namespace orvo::catalogs
