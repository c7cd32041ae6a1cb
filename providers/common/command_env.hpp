#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/common/login_environment.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace orvo::providers {

// Finding agent programs and preparing the commands that start them. The
// daemon is started by the desktop application, not a login shell, so its
// PATH often lacks the folders where tool installers put their programs:
// the search looks in the captured login PATH first, then the daemon's own,
// then the usual user tool folders. Nothing is cached; every call reads the
// environment (through `env`), the captured login environment and the disk
// again. Nothing here fails: what cannot be read contributes nothing.

// The search folders in order: the captured PATH, the daemon's PATH, the
// user tool folders, then the Node tool folders not already listed. Each
// folder appears once (by `same_path`).
std::vector<std::string> executable_search_dirs(const platform::EnvLookup& env = platform::process_env());

// The Node tool folders that exist as folders: the application's own Node
// toolchain, then npm's global folder.
std::vector<std::string> node_tool_dirs(const platform::EnvLookup& env = platform::process_env());

// The first program file among `path` with each PATHEXT extension, then
// `path` itself. Without PATHEXT no extension is tried.
std::optional<std::filesystem::path> find_program_candidate(
    const std::filesystem::path& path, const platform::EnvLookup& env = platform::process_env());

// A name with a "/" is tried only where it points (relative to the
// daemon's working folder); a bare name is looked for in each search folder.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     const platform::EnvLookup& env = platform::process_env());

// A configured program text: trimmed; empty gives nothing; "~/rest" names
// exactly that file under the profile folder; anything else goes through
// find_executable.
std::optional<std::filesystem::path> resolve_executable(std::string_view configured,
                                                        const platform::EnvLookup& env = platform::process_env());

// The shells that can capture the login environment, in the order to try:
// $SHELL when absolute and executable, then the passwd shell when it is
// another executable file.
std::vector<std::filesystem::path> login_shells(const platform::EnvLookup& env = platform::process_env());

// The PATH for a child running `program`: the search folders, then the
// program's own folder when it has one and no search folder names it.
// Nothing when some folder holds ":" and cannot stand in a PATH.
std::optional<std::string> build_child_path(const std::filesystem::path& program,
                                            const platform::EnvLookup& env = platform::process_env());

// A command for `program` carrying the captured login environment and the
// child PATH; when that PATH cannot be formed the captured or inherited
// PATH stays. Arguments, folder and streams are the caller's.
platform::ProcessCommand new_child_command(const std::filesystem::path& program,
                                           const platform::EnvLookup& env = platform::process_env());

// Puts the Node tool folders that the command's PATH lacks in front of it,
// for agents that start Node-based tools of their own. Sets PATH whenever a
// Node tool folder exists, even if nothing was missing.
void prepend_tool_dirs_to_path(platform::ProcessCommand& command,
                               const platform::EnvLookup& env = platform::process_env());

// Login-environment capture. Once per run the user's login shell writes
// its environment to a private file (`env -0`); PATH, FNM_DIR and
// FNM_MULTISHELL_PATH are kept and applied to every agent child. Every
// failure only leaves the capture absent.

struct CaptureBudgets {
  // The first pass (login and interactive) across all shells together.
  std::chrono::milliseconds first_pass{5000};
  // Each run of the second pass (plain `-c`).
  std::chrono::milliseconds second_pass{2000};
  std::chrono::milliseconds poll{10};
};

// The script each shell runs; its output goes to the capture file.
inline constexpr std::string_view shell_env_capture_script = "env -0 >\"$ORVO_SHELL_ENV_CAPTURE_FILE\"";

// Runs the capture on the first call of the run; calls made meanwhile wait
// for it, later ones return at once, whatever it gave.
void ensure_login_environment();
// The same gate over given shells, budgets and environment (for tests).
void ensure_login_environment(const std::vector<std::filesystem::path>& shells, const CaptureBudgets& budgets,
                              const platform::EnvLookup& env);
// Tests only: opens the gate again and clears the store.
void reset_login_environment_for_testing();

// Tries each shell with the login profile within the first-pass budget,
// then, only when every shell ran and gave nothing, each without it.
// Stores the first usable capture; true when something was stored.
bool capture_shell_environment(const std::vector<std::filesystem::path>& shells, const CaptureBudgets& budgets = {},
                               const platform::EnvLookup& env = platform::process_env());

// One run of `shell` with the script; its group is killed past `limit`.
// Nothing when it cannot run, fails, or the file holds no kept variable.
std::optional<EnvPairs> run_shell_env_capture(const std::filesystem::path& shell, bool login,
                                              std::chrono::milliseconds limit, std::chrono::milliseconds poll,
                                              const platform::EnvLookup& env = platform::process_env());

// The kept, non-empty variables of NUL-separated "name=value" entries, in
// file order. Bytes stay as they are: a folder named in another encoding
// must still be found.
EnvPairs parse_captured_environment(std::string_view bytes);

// The pairs with PATH (entries deduplicated by exact bytes) in front;
// nothing without a PATH entry or when the entries cannot be joined.
std::optional<EnvPairs> build_captured_path(EnvPairs pairs);

// The folder for capture files: $XDG_RUNTIME_DIR, else $TMPDIR (each only
// when absolute), else /tmp.
std::filesystem::path capture_file_dir(const platform::EnvLookup& env = platform::process_env());
// Tests only: the counter value the next capture file name will use.
std::uint64_t next_capture_file_number_for_testing();

}  // namespace orvo::providers
