#pragma once
// The `workspace` command's operations: one dispatch from each operation to
// the unit that carries it out, plus the three it carries out itself
// (browsing a folder, reading and writing a text file in a workspace).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/folders.hpp"
#include "protocol/workspace_operation.hpp"
#include "protocol/workspace_result.hpp"

namespace orvo::workspace {

// Carries out one operation on the calling thread. Errors of the called
// units pass through unchanged. `captureTurn` here captures without storing
// the checkpoint in its task (the core's recorder does that).
Result<protocol::WorkspaceOperationResult> run_workspace_operation(protocol::WorkspaceOperation operation,
                                                                   const platform::EnvLookup& env =
                                                                       platform::process_env());

// Keeps a turn's checkpoint in its task (the core's job); empty where the
// core cannot record one.
using TurnCheckpointRecorder =
    std::function<Result<protocol::Checkpoint>(const protocol::workspace_operation::CaptureTurn&)>;

// The slash-command catalog of a provider (a module above this one).
using SlashCommandDiscovery = std::function<std::vector<protocol::SlashCommand>(
    const protocol::workspace_operation::DiscoverSlashCommands&)>;

// The `workspace` command: `captureTurn` goes to `record_turn` and
// `discoverSlashCommands` to `discover` when they are given, every other
// operation to run_workspace_operation.
Result<protocol::WorkspaceOperationResult> run_workspace_command(protocol::WorkspaceOperation operation,
                                                                 const TurnCheckpointRecorder& record_turn,
                                                                 const SlashCommandDiscovery& discover = {});

// The components of a workspace-relative path sent by a client, or nothing
// when it is not one. "/" and "\" both separate; empty components and "."
// after the first do not count; a root, a drive prefix ("C:"), ".." and a
// leading "." are refused, as is an empty path.
std::optional<std::vector<std::string>> workspace_relative_components(std::string_view text);

// The folder listing of `browseDirectory`: `path` canonical, `home` as the
// environment gives it.
Result<protocol::DirectoryListing> browse_directory(const std::optional<std::filesystem::path>& path,
                                                    const platform::EnvLookup& env = platform::process_env());

// The entries of a folder, links followed, broken ones left out, sorted
// folders first and then by lower-cased name. Fails with "could not read
// directory " and the folder over the OS error.
Result<std::vector<protocol::FileTreeEntry>> read_directory_entries(const std::filesystem::path& folder);

// The whole file as UTF-8 text. Opening never blocks: a FIFO, socket or
// device fails with "workspace path is not a regular file".
Result<std::string> read_text_file(const std::filesystem::path& root, std::string_view relative_path);

// Writes `content` over the file, created (0666 less the umask) when
// missing; parent folders are never created. The file is opened beneath
// the root, links inside it followed, and a path that leads out of it fails
// with "workspace path escapes its root". An existing file keeps its inode
// and mode: it is opened untruncated, checked to be a regular file, then
// truncated and written.
Result<void> write_text_file(const std::filesystem::path& root, std::string_view relative_path,
                             std::string_view content);

}  // namespace orvo::workspace
