#pragma once
// The provider probe: whether a provider's program is installed, where,
// which version it reports, and which models and agent presets to offer.
// Nothing fails; what cannot be found is absent.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalogs/model_probe.hpp"
#include "platform/folders.hpp"
#include "protocol/catalog.hpp"
#include "protocol/command.hpp"
#include "protocol/response_payload.hpp"

namespace orvo::catalogs {

// The one lookup of a provider's program (the task start's too): the
// override resolved with no fallback (a blank one finds nothing), else the
// provider's command name searched. Built-in models and presets.
protocol::ProviderProbe base_provider_probe(protocol::ProviderKind provider,
                                            const std::optional<std::string>& override_program,
                                            const platform::EnvLookup& env = platform::process_env());

// The base probe with the cached models, except for amp and claude.
protocol::ProviderProbe probe_provider_cached_models(protocol::ProviderKind provider,
                                                     const std::optional<std::string>& override_program,
                                                     const platform::EnvLookup& env = platform::process_env());

// The program's live models and presets in place of the probe's, when it
// has a path and is neither amp nor claude.
protocol::ProviderProbe discover_provider_models(protocol::ProviderProbe probe, const ModelProbeLimits& limits = {},
                                                 const platform::EnvLookup& env = platform::process_env());

// "PROGRAM --version": standard output, a line feed and standard error
// scanned for a version, whatever the exit status. Nothing when it cannot
// run or is cut off at `limit`.
std::optional<std::string> read_provider_cli_version(const std::filesystem::path& program,
                                                     std::chrono::seconds limit = std::chrono::seconds(10),
                                                     const platform::EnvLookup& env = platform::process_env());

// The first word that reads as a version ("1.2", "0.46.0", "1.4.2-beta.3"):
// leading lower-case "v"s removed, then everything but letters, digits,
// "-" and "." from both ends, then digits, ".", and a digit.
std::optional<std::string> find_version_in_text(std::string_view text);

struct ProviderProbeLimits {
  ModelProbeLimits models;
  std::chrono::seconds version{10};
};

// The probeProvider command, once the login environment is captured.
protocol::ProviderProbePayload run_provider_probe(const protocol::command::ProbeProvider& command,
                                                  const ProviderProbeLimits& limits = {},
                                                  const platform::EnvLookup& env = platform::process_env());

}  // namespace orvo::catalogs
