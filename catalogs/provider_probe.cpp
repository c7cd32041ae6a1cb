/*
 * Builds the answer to a provider probe in layers. A base probe looks up the program and fills in
 * the built-in models and presets; the cached models or the program's live catalog may then take
 * their place. run_provider_probe picks the path: a command asking for neither models nor a
 * version is answered from the cache, any other starts from the base probe and adds what was asked
 * for.
 */
#include "catalogs/provider_probe.hpp"

#include "base/text_lines.hpp"
#include "base/unicode.hpp"
#include "catalogs/builtin_models.hpp"
#include "catalogs/model_cache.hpp"
#include "catalogs/model_options.hpp"
#include "providers/common/command_env.hpp"
#include "providers/common/driver_factory.hpp"

namespace orvo::catalogs {

namespace fs = std::filesystem;
using protocol::ProviderKind;
using protocol::ProviderProbe;

namespace {

// Checked on both the cached and the live path, so neither source replaces the built-in models of
// these two.
bool keeps_builtin_models(ProviderKind provider) {
  return provider == ProviderKind::amp || provider == ProviderKind::claude;
}

bool is_version_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

bool is_ascii_digit_char(char c) { return c >= '0' && c <= '9'; }

std::optional<std::string> version_of_word(std::string_view word) {
  while (word.starts_with('v')) word.remove_prefix(1);
  while (!word.empty() && !is_version_word_char(word.front())) word.remove_prefix(1);
  while (!word.empty() && !is_version_word_char(word.back())) word.remove_suffix(1);
  // The first dot needs only digits before it, at least one, and a digit right after: "1.2"
  // passes, while ".5", "1." and "x1.2" do not. What follows is not checked, so "v1.4.2-beta.3,"
  // gives "1.4.2-beta.3".
  const auto dot = word.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  for (char c : word.substr(0, dot))
    if (!is_ascii_digit_char(c)) return std::nullopt;
  if (dot + 1 >= word.size() || !is_ascii_digit_char(word[dot + 1])) return std::nullopt;
  return std::string(word);
}

}  // namespace

ProviderProbe base_provider_probe(ProviderKind provider, const std::optional<std::string>& override_program,
                                  const platform::EnvLookup& env) {
  ProviderProbe probe;
  probe.provider = provider;
  probe.path = providers::find_provider_program(provider, override_program, env);
  probe.installed = probe.path.has_value();
  probe.models = builtin_provider_models(provider);
  probe.agent_presets = builtin_agent_presets(provider);
  return probe;
}

ProviderProbe probe_provider_cached_models(ProviderKind provider, const std::optional<std::string>& override_program,
                                           const platform::EnvLookup& env) {
  auto cached = read_cached_models(provider, env);
  ProviderProbe probe = base_provider_probe(provider, override_program, env);
  // A cache that was read replaces the built-in models even when its list is empty; the presets
  // stay built-in.
  if (cached && !keeps_builtin_models(provider)) probe.models = std::move(*cached);
  return probe;
}

ProviderProbe discover_provider_models(ProviderProbe probe, const ModelProbeLimits& limits,
                                       const platform::EnvLookup& env) {
  if (keeps_builtin_models(probe.provider) || !probe.path) return probe;
  auto catalog = probe_model_catalog(probe.provider, *probe.path, limits, env);
  // Both lists are replaced by whatever the catalog holds, empty lists included; path and
  // installed are kept.
  probe.models = std::move(catalog.models);
  probe.agent_presets = std::move(catalog.agent_presets);
  return probe;
}

std::optional<std::string> read_provider_cli_version(const fs::path& program, std::chrono::seconds limit,
                                                     const platform::EnvLookup& env) {
  auto output = run_listing_command(program, {"--version"}, limit, env);
  if (!output) return std::nullopt;
  return find_version_in_text(output->combined());
}

std::optional<std::string> find_version_in_text(std::string_view text) {
  TextLines lines(text);
  while (auto line = lines.next()) {
    // Words are the runs between Unicode white space.
    std::size_t pos = 0, word_start = 0;
    const std::string_view whole = *line;
    while (true) {
      // `here` is where the current character starts, since decoding moves `pos` past it; the word
      // must end before the blank. In "codex 0.46.0" the blank is at 5, so "codex" is tested and
      // the next word starts at 6.
      const std::size_t here = pos;
      bool at_end = pos >= whole.size();
      bool blank = false;
      if (!at_end) {
        auto scalar = decode_utf8(whole, pos);
        // A byte that does not decode counts as part of the word, and stepping over it keeps the
        // loop moving.
        if (!scalar) ++pos;
        else blank = is_unicode_white_space(*scalar);
      }
      // The end of the line closes a word just as a blank does, or the last word would never be
      // tested. Blanks in a row give an empty run, which is passed over.
      if (at_end || blank) {
        if (here > word_start)
          if (auto version = version_of_word(whole.substr(word_start, here - word_start))) return version;
        word_start = pos;
        if (at_end) break;
      }
    }
  }
  return std::nullopt;
}

protocol::ProviderProbePayload run_provider_probe(const protocol::command::ProbeProvider& command,
                                                  const ProviderProbeLimits& limits, const platform::EnvLookup& env) {
  protocol::ProviderProbePayload answer;
  if (!command.discover_models && !command.probe_version) {
    answer.probe = probe_provider_cached_models(command.provider, command.binary_override, env);
    return answer;
  }
  // A command that asks only for the version gets the built-in models, as the cache is not read on
  // this path.
  answer.probe = base_provider_probe(command.provider, command.binary_override, env);
  if (command.probe_version && answer.probe.path)
    answer.version = read_provider_cli_version(*answer.probe.path, limits.version, env);
  if (command.discover_models) answer.probe = discover_provider_models(std::move(answer.probe), limits.models, env);
  return answer;
}

}  // namespace orvo::catalogs
