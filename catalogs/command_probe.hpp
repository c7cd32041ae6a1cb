#pragma once
// Asking a provider's program for the slash commands it knows. Each call
// starts the program once, speaks just enough of its protocol to get the
// list, and ends it again: its whole process group is killed and reaped,
// and the output reader stops once the child is gone even when a
// grandchild in another session still holds the pipe. Nothing fails: a
// program that cannot start or does not answer in time gives no list.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "json/value.hpp"
#include "platform/folders.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/provider.hpp"
#include "protocol/workspace_result.hpp"

namespace orvo::catalogs {

// The waits of the exchanges; tests pass short ones.
struct ProbeDeadlines {
  // From the closing of standard input to the answer.
  std::chrono::milliseconds claude{25'000};
  std::chrono::milliseconds pi{10'000};
  // The Codex app server's answer to initialize, which includes its start,
  // then each later answer.
  std::chrono::milliseconds codex_start{10'000};
  std::chrono::milliseconds codex_answer{10'000};
  // A one-shot program's whole run, and how often it is looked at.
  std::chrono::milliseconds one_shot{10'000};
  std::chrono::milliseconds one_shot_poll{10};
};

// The request id of the Claude Code and Pi exchanges.
inline constexpr std::string_view command_catalog_request_id = "orvo-command-catalog";
// The most output a one-shot program may write.
inline constexpr std::size_t max_probe_output_bytes = 4 * 1024 * 1024;

// The program's own commands, in the order of its answer, at most 500 from
// one answer; nothing for cursor, deepSeek, fx, grok and kimi (nothing is
// started for them) and for a program that gives no usable answer.
std::optional<std::vector<protocol::SlashCommand>> list_cli_slash_commands(
    protocol::ProviderKind provider, const std::filesystem::path& program, const std::filesystem::path& project_root,
    const ProbeDeadlines& deadlines = {}, const platform::EnvLookup& env = platform::process_env());

// The Codex app server in `folder`: the commands of its switched-on
// features, then the skills of the folder. Nothing when the handshake
// fails.
std::optional<std::vector<protocol::SlashCommand>> list_codex_commands(
    const std::filesystem::path& program, const std::filesystem::path& folder, const ProbeDeadlines& deadlines = {},
    const platform::EnvLookup& env = platform::process_env());

// The program run once with `args` in `folder`: its whole output as one
// JSON value, when it exits with 0 within the deadline, writes at most
// 4 MiB, and nothing but blanks follows the value.
std::optional<json::Value> run_provider_json_command(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const std::filesystem::path& folder,
                                                     const ProbeDeadlines& deadlines = {},
                                                     const platform::EnvLookup& env = platform::process_env());

// A one-shot program's output as one JSON value, with nothing but spaces,
// tabs, line feeds and carriage returns after it.
std::optional<json::Value> parse_probe_output(std::string_view output);

// The next message that answers `id` (an "id" that is that non-negative
// integer), others dropped; nothing once `limit` has passed or the reader
// has ended.
std::optional<json::Value> wait_for_rpc_response(Receiver<json::Value>& messages, std::uint64_t id,
                                                 std::chrono::milliseconds limit);

// Reader-thread body: the pipe to its end in reads of at most 8 KiB,
// nothing when it is longer than 4 MiB or a read fails. With `stop_fd`, it
// also ends once that turns readable and the pipe holds nothing more. The
// pipe is closed in every case.
std::optional<std::string> read_pipe_capped(platform::UniqueFd fd, int stop_fd = -1);

}  // namespace orvo::catalogs
