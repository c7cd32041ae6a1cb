#pragma once
// The per-provider model cache: the last non-empty list a live probe got,
// one compact JSON array per provider in the data folder's "models".
// Without a home folder there is no cache: nothing is read or written.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/folders.hpp"
#include "protocol/provider.hpp"
#include "protocol/provider_model.hpp"

namespace orvo::catalogs {

// "codex", "deepseek", "opencode", "ohmypi", … : the file name without ".json".
std::string_view model_cache_name(protocol::ProviderKind provider);

std::optional<std::filesystem::path> model_cache_path(protocol::ProviderKind provider,
                                                      const platform::EnvLookup& env = platform::process_env());

// The cached list, used whole or not at all: nothing when the file is
// missing, breaks any reading rule, or holds an empty array.
std::optional<std::vector<protocol::ProviderModel>> read_cached_models(
    protocol::ProviderKind provider, const platform::EnvLookup& env = platform::process_env());

// The reading rules over a cache file's content: one array of model
// objects; unknown members skipped; a repeated member, a null list, a
// value of another type, a byte-order mark or anything after the array
// refuses the whole text.
std::optional<std::vector<protocol::ProviderModel>> parse_cached_models(std::string_view text);

// Replaces the file whole through a temporary file of its own, so that
// two probes of one provider never write into one temporary file. Every
// failure is ignored.
void write_cached_models(protocol::ProviderKind provider, const std::vector<protocol::ProviderModel>& models,
                         const platform::EnvLookup& env = platform::process_env());

}  // namespace orvo::catalogs
