#pragma once
// The Codex CLI's model catalog, asked of a short-lived app server of its
// own ("app-server --stdio"): the handshake, then "model/list" page by
// page. Independent of the Codex driver: its own process, reader and ids.
#include <chrono>
#include <filesystem>
#include <vector>

#include "platform/folders.hpp"
#include "protocol/provider_model.hpp"

namespace orvo::catalogs {

// The most pages asked for.
inline constexpr int kCodexModelPages = 32;

// The models of every answered page in page order, duplicates included;
// empty when the program does not start or the handshake fails. Each
// answer is awaited at most `answer_wait`. The app server's process group
// is killed and reaped before the call returns.
std::vector<protocol::ProviderModel> list_codex_models(
    const std::filesystem::path& program, std::chrono::milliseconds answer_wait = std::chrono::seconds(5),
    const platform::EnvLookup& env = platform::process_env());

}  // namespace orvo::catalogs
