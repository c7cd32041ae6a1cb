/*
 * Describes the answers of the catalogue commands to the json library: presets nest in a
 * provider's probe, installs nest in skill entries, and entries in the catalogue. Key styles
 * differ by record: presets and probes keep the snake_case of their members, while installs and
 * entries use camelCase, so a new field has to follow its own record.
 */
#include "protocol/catalog.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

constexpr auto json_record(json::Of<AgentPreset>) {
  using T = AgentPreset;
  return json::record("AgentPreset",
                      json::field("id", &T::id),
                      json::field("name", &T::name),
                      json::field("description", &T::description).omit_empty(),
                      json::field("is_default", &T::is_default),
                      json::field("is_custom", &T::is_custom));
}
ORVO_JSON_DEFINE(AgentPreset);

constexpr auto json_record(json::Of<ProviderProbe>) {
  using T = ProviderProbe;
  // `path` has no omit_empty() mark, so it is written as null when absent, whereas a preset's
  // missing `description` drops its key.
  return json::record("ProviderProbe",
                      json::field("provider", &T::provider),
                      json::field("installed", &T::installed),
                      json::field("path", &T::path),
                      json::field("models", &T::models),
                      json::field("agent_presets", &T::agent_presets));
}
ORVO_JSON_DEFINE(ProviderProbe);

constexpr auto json_enum(json::Of<SkillScope>) {
  return json::enumeration("SkillScope", json::enum_value(SkillScope::user, "user"),
                           json::enum_value(SkillScope::project, "project"));
}
ORVO_JSON_DEFINE(SkillScope);

constexpr auto json_union(json::Of<SkillInstallSource>) {
  // A source left unset holds the variant's first alternative and so is written as "shared";
  // putting ProviderKind first would change that.
  return json::union_of("SkillInstallSource", json::externally_tagged(),
                        json::unit_variant<SharedSkillSource>("shared"),
                        json::newtype_variant<ProviderKind>("provider"));
}
ORVO_JSON_DEFINE(SkillInstallSource);

constexpr auto json_record(json::Of<SkillInstall>) {
  using T = SkillInstall;
  return json::record("SkillInstall",
                      json::field("source", &T::source),
                      json::field("dir", &T::dir),
                      json::field("skillFile", &T::skill_file),
                      json::field("enabled", &T::enabled));
}
ORVO_JSON_DEFINE(SkillInstall);

// The header declares no JSON entry point for this record, so no define follows it: it travels as
// an element of `skills`.
constexpr auto json_record(json::Of<SkillCatalogEntry>) {
  using T = SkillCatalogEntry;
  return json::record("SkillCatalogEntry",
                      json::field("name", &T::name),
                      json::field("description", &T::description),
                      json::field("scope", &T::scope),
                      json::field("project", &T::project),
                      json::field("installs", &T::installs),
                      json::field("enabled", &T::enabled),
                      json::field("allowedTools", &T::allowed_tools),
                      json::field("body", &T::body),
                      json::field("supportingFiles", &T::supporting_files),
                      json::field("totalBytes", &T::total_bytes),
                      json::field("modifiedAt", &T::modified_at),
                      json::field("duplicates", &T::duplicates),
                      json::field("rowKey", &T::row_key));
}

constexpr auto json_record(json::Of<SkillCatalog>) {
  // Wrapping the list in an object makes an empty catalogue {"skills":[]} and leaves room for
  // further keys.
  return json::record("SkillCatalog", json::field("skills", &SkillCatalog::skills));
}
ORVO_JSON_DEFINE(SkillCatalog);

}  // namespace orvo::protocol
