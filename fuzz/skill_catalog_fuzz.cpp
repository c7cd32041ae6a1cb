// Feeds arbitrary bytes to the skills catalogue as a list of skill folders:
// records split at NUL bytes, each a flag byte (user or one of two
// projects, on or off), a folder name up to a 0x01 byte, and the skill
// file's text. Each text the scan would read (UTF-8) goes through the
// skill-file reader, and the folders are formed into rows. Checks: bodies
// stay within 32 KiB and trimmed, every install lands in exactly one row,
// rows come sorted and their duplicate counts agree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.hpp"
#include "catalogs/skills_catalog.hpp"

using namespace orvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<catalogs::DiscoveredSkill> skills;
  std::size_t start = 0;
  while (start < input.size() && skills.size() < 64) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view record = input.substr(start, end - start);
    start = end + 1;
    if (record.empty()) continue;
    const auto flags = static_cast<unsigned char>(record.front());
    record.remove_prefix(1);
    const std::size_t split = record.find('\x01');
    const std::string_view folder = record.substr(0, split);
    const std::string_view text = split == std::string_view::npos ? std::string_view{} : record.substr(split + 1);
    if (!is_valid_utf8(text) || !is_valid_utf8(folder) || folder.empty()) continue;

    catalogs::SkillText parsed = catalogs::read_skill_text(text);
    if (parsed.body.size() > catalogs::max_skill_body_bytes) std::abort();
    if (trim_white_space(parsed.body).size() != parsed.body.size() || !is_valid_utf8(parsed.body)) std::abort();
    catalogs::DiscoveredSkill skill;
    skill.install.dir = "/r/" + std::string(folder);
    skill.install.enabled = (flags & 2) != 0;
    skill.name = parsed.name ? *parsed.name : std::string(folder);
    skill.description = parsed.description.value_or("");
    skill.allowed_tools = parsed.allowed_tools;
    skill.body = std::move(parsed.body);
    if (flags & 1) {
      skill.project = (flags & 4) ? "b" : "a";
      skill.scope = protocol::SkillScope::project;
    }
    if (flags & 8) skill.modified_at = flags;
    skills.push_back(std::move(skill));
  }
  const std::size_t found = skills.size();
  const protocol::SkillCatalog catalog = catalogs::skill_catalog_from(std::move(skills));
  std::size_t installs = 0;
  for (std::size_t i = 0; i < catalog.skills.size(); ++i) {
    const auto& row = catalog.skills[i];
    installs += row.installs.size();
    if (row.installs.empty()) std::abort();
    std::uint64_t same_name = 0;
    for (const auto& other : catalog.skills) same_name += other.name == row.name;
    if (row.duplicates != same_name - 1) std::abort();
    if (i > 0) {
      const auto& before = catalog.skills[i - 1];
      if (before.project > row.project) std::abort();
      if (before.project == row.project && to_unicode_lower(before.name) > to_unicode_lower(row.name)) std::abort();
    }
  }
  if (installs != found) std::abort();
  return 0;
}
