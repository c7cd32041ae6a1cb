#pragma once

// What the catalogue commands answer: a provider's probe (is it installed,
// where, its models and agent presets) and the skills catalogue.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/declare.hpp"
#include "protocol/provider.hpp"
#include "protocol/provider_model.hpp"

namespace orvo::protocol {

struct AgentPreset {
  std::string id;
  std::string name;
  std::optional<std::string> description;  // left out when absent
  bool is_default = false;
  bool is_custom = false;
  friend bool operator==(const AgentPreset&, const AgentPreset&) = default;
};

// The program's version travels beside the probe, in the reply.
struct ProviderProbe {
  ProviderKind provider = ProviderKind::codex;
  bool installed = false;
  std::optional<std::filesystem::path> path;
  std::vector<ProviderModel> models;
  std::vector<AgentPreset> agent_presets;
  friend bool operator==(const ProviderProbe&, const ProviderProbe&) = default;
};

enum class SkillScope : std::uint8_t { user, project };

// Where an installed skill comes from: the shared folder, written "shared",
// or one provider's own, written {"provider":"claude"}.
struct SharedSkillSource {
  friend bool operator==(const SharedSkillSource&, const SharedSkillSource&) = default;
};
using SkillInstallSource = std::variant<SharedSkillSource, ProviderKind>;

struct SkillInstall {
  SkillInstallSource source;
  std::filesystem::path dir;
  std::filesystem::path skill_file;
  bool enabled = false;
  friend bool operator==(const SkillInstall&, const SkillInstall&) = default;
};

struct SkillCatalogEntry {
  std::string name;
  std::string description;
  SkillScope scope = SkillScope::user;
  std::optional<std::string> project;
  std::vector<SkillInstall> installs;
  bool enabled = false;
  std::optional<std::string> allowed_tools;
  std::string body;
  std::uint64_t supporting_files = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::uint64_t> modified_at;
  std::uint64_t duplicates = 0;
  std::uint64_t row_key = 0;
  friend bool operator==(const SkillCatalogEntry&, const SkillCatalogEntry&) = default;
};

struct SkillCatalog {
  std::vector<SkillCatalogEntry> skills;
  friend bool operator==(const SkillCatalog&, const SkillCatalog&) = default;
};

ORVO_JSON_DECLARE(AgentPreset);
ORVO_JSON_DECLARE(ProviderProbe);
ORVO_JSON_DECLARE(SkillScope);
ORVO_JSON_DECLARE(SkillInstallSource);
ORVO_JSON_DECLARE(SkillInstall);
ORVO_JSON_DECLARE(SkillCatalog);

}  // namespace orvo::protocol
