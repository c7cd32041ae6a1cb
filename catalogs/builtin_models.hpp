#pragma once
// The models the daemon offers before any program has been asked: fixed
// tables for Amp, Claude Code, Codex and Cursor, nothing for the others.
#include <vector>

#include "protocol/provider.hpp"
#include "protocol/provider_model.hpp"

namespace orvo::catalogs {

// Built anew on each call, labels in the current locale.
std::vector<protocol::ProviderModel> builtin_provider_models(protocol::ProviderKind provider);

}  // namespace orvo::catalogs
