/*
 * Collects the folders where agent programs may sit, finds programs in them, and prepares child
 * commands with a matching PATH. executable_search_dirs feeds both sides: find_executable walks
 * its list in order, and build_child_path joins the same list, so a child can reach what the
 * search could. The environment comes in through env, except for the captured login values and the
 * passwd shell, which are fetched by their own calls. prepend_tool_dirs_to_path adjusts a command
 * that already exists and starts from the PATH set on it.
 */
#include "providers/common/command_env.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/unicode.hpp"
#include "providers/common/login_environment.hpp"
#include "platform/path_list.hpp"
#include "platform/program_search.hpp"

namespace orvo::providers {

namespace fs = std::filesystem;

namespace {

#if defined(__aarch64__)
// Ends up in the toolchain folder name, so an arm64 build looks in node22-linux-arm64/bin. Any
// other target uses the x64 name.
constexpr std::string_view kNodeArchitecture = "arm64";
#else
constexpr std::string_view kNodeArchitecture = "x64";
#endif

constexpr std::string_view kDefaultPathExt = ".COM;.EXE;.BAT;.CMD";

std::optional<std::string> profile_folder(const platform::EnvLookup& env) {
  auto profile = platform::profile_dir(env);
  if (!profile) return std::nullopt;
  return profile->native();
}

std::optional<std::string> node_toolchain_dir(const platform::EnvLookup& env) {
  auto profile = profile_folder(env);
  if (!profile) return std::nullopt;
  return platform::join_folder(*profile, ".tindlewharf/toolchains/node22-linux-" + std::string(kNodeArchitecture) + "/bin");
}

bool is_directory(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a folder counts. A path that is missing or cannot be
  // examined gives false.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The extensions to try before the bare path. Linux programs have none, so
// only a PATHEXT the user set brings any; one that is blank or not UTF-8
// falls back to the usual Windows list.
std::vector<std::string> program_extensions(const platform::EnvLookup& env) {
  auto value = env("PATHEXT");
  if (!value) return {};
  std::string_view text = *value;
  if (!is_valid_utf8(text) || is_blank(text)) text = kDefaultPathExt;
  std::vector<std::string> extensions;
  // Each turn takes the text up to the next semicolon; the last piece has none, so substr takes
  // the rest and the loop ends. ".COM; .sh;txt" gives ".COM" and ".sh": the space is trimmed, and
  // "txt" is dropped because it lacks the dot.
  while (true) {
    auto semicolon = text.find(';');
    auto piece = trim_white_space(text.substr(0, semicolon));
    if (piece.starts_with('.')) extensions.emplace_back(piece);
    if (semicolon == std::string_view::npos) break;
    text.remove_prefix(semicolon + 1);
  }
  return extensions;
}

// The folder part and final name of `path`, or nothing when it ends in a
// root or "..". Repeated "/" and "." components are dropped on the way.
std::optional<std::pair<std::string, std::string>> split_final_name(std::string_view path) {
  auto parts = platform::path_components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  // The components do not carry the leading slash, so it is put back here. "/opt//tools/run"
  // splits into "/opt/tools/" and "run", while a plain "run" has an empty folder part.
  std::string folder = path.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    folder.append(parts[i]);
    folder.push_back('/');
  }
  return std::pair{std::move(folder), std::string(parts.back())};
}

}  // namespace

std::vector<std::string> node_tool_dirs(const platform::EnvLookup& env) {
  std::vector<std::string> candidates;
  // The order of the candidates is kept in the result, so when both folders get prepended to a
  // PATH, programs in the toolchain win over those in npm's folder.
  if (auto toolchain = node_toolchain_dir(env)) candidates.push_back(std::move(*toolchain));
  if (auto profile = profile_folder(env)) candidates.push_back(platform::join_folder(*profile, ".npm-global/bin"));
  std::vector<std::string> found;
  for (auto& candidate : candidates) {
    if (is_directory(candidate)) found.push_back(std::move(candidate));
  }
  return found;
}

std::vector<std::string> executable_search_dirs(const platform::EnvLookup& env) {
  std::vector<std::string> dirs;
  auto append_split = [&](const std::optional<std::string>& value) {
    if (!value) return;
    auto entries = platform::split_path_list(*value);
    dirs.insert(dirs.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  };
  // Order is priority, because find_executable returns the first hit. The fixed folders further
  // down are added without checking that they exist.
  append_split(captured_path());
  append_split(env("PATH"));

  // Without a profile folder only the user tool folders are left out; the system folders are still
  // searched.
  if (auto profile = profile_folder(env)) {
    for (std::string_view tool_dir : {".npm-global/bin", ".bun/bin", ".cargo/bin", ".local/bin"}) {
      dirs.push_back(platform::join_folder(*profile, tool_dir));
    }
    dirs.push_back(platform::join_folder(*profile, ".volta/bin"));
    if (auto local = platform::local_app_data_dir(env)) dirs.push_back(platform::join_folder(local->native(), "pnpm"));
  }
  // Where system-wide Node installs and the system's own programs live.
  for (std::string_view system_dir : {"/usr/local/bin", "/usr/bin", "/bin"}) dirs.emplace_back(system_dir);

  platform::remove_duplicate_paths(dirs);
  // These are compared one by one because duplicates were already removed above. With a profile
  // folder, .npm-global/bin is in the list by now, so in effect only the toolchain folder can be
  // added here.
  for (auto& node_dir : node_tool_dirs(env)) {
    bool listed = std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return platform::same_path(d, node_dir); });
    if (!listed) dirs.push_back(std::move(node_dir));
  }
  return dirs;
}

std::optional<fs::path> find_program_candidate(const fs::path& path, const platform::EnvLookup& env) {
  if (auto split = split_final_name(path.native())) {
    for (const auto& extension : program_extensions(env)) {
      // The extension is appended, never swapped for an existing one: with PATHEXT ".sh",
      // "/opt/run.v2" is tried as "/opt/run.v2.sh" before the path itself.
      fs::path candidate = split->first + split->second + extension;
      if (platform::is_program_file(candidate)) return candidate;
    }
  }
  if (platform::is_program_file(path)) return path;
  return std::nullopt;
}

std::optional<fs::path> find_executable(std::string_view name, const platform::EnvLookup& env) {
  if (name.find('/') != std::string_view::npos) return find_program_candidate(fs::path(name), env);
  for (const auto& dir : executable_search_dirs(env)) {
    // An empty entry is the working folder. Spelled "./name" so that the
    // result is still a path when it is started, not a name searched for
    // again in the child's PATH.
    if (auto found = find_program_candidate(platform::join_folder(dir.empty() ? "." : dir, name), env)) return found;
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_executable(std::string_view configured, const platform::EnvLookup& env) {
  auto text = trim_white_space(configured);
  if (text.empty()) return std::nullopt;
  // Only "~/" is expanded; a bare "~" or "~name" goes on to find_executable as an ordinary name.
  // This form skips the PATHEXT extensions, so "~/bin/run" does not match a file called run.sh.
  if (text.starts_with("~/")) {
    auto profile = profile_folder(env);
    if (!profile) return std::nullopt;
    fs::path path = platform::join_folder(*profile, text.substr(2));
    if (platform::is_program_file(path)) return path;
    return std::nullopt;
  }
  return find_executable(text, env);
}

std::vector<fs::path> login_shells(const platform::EnvLookup& env) {
  std::vector<fs::path> shells;
  auto shell = env("SHELL");
  if (shell && shell->starts_with('/') && platform::is_program_file(*shell)) shells.emplace_back(*shell);
  auto from_passwd = platform::passwd_shell();
  // The list holds at most the $SHELL entry at this point, so comparing with the front is enough
  // to avoid running the same shell twice.
  if (from_passwd && from_passwd->is_absolute() && platform::is_program_file(*from_passwd) &&
      (shells.empty() || !platform::same_path(shells.front().native(), from_passwd->native()))) {
    shells.push_back(std::move(*from_passwd));
  }
  return shells;
}

std::optional<std::string> build_child_path(const fs::path& program, const platform::EnvLookup& env) {
  auto dirs = executable_search_dirs(env);
  auto folder = program.parent_path();
  // Goes last so that programs beside this one do not shadow those in the search folders. A bare
  // program name has no parent path and must add nothing, since an empty PATH entry would mean the
  // working folder.
  if (!folder.empty()) dirs.push_back(folder.native());
  platform::remove_duplicate_paths(dirs);
  return platform::join_path_list(dirs);
}

platform::ProcessCommand new_child_command(const fs::path& program, const platform::EnvLookup& env) {
  auto path = build_child_path(program, env);
  platform::ProcessCommand command(program);
  for (auto& [name, value] : captured_shell_environment()) command.set_env(std::move(name), std::move(value));
  // Set after the captured variables, because they can contain a PATH of their own that would
  // otherwise replace this one.
  if (path) command.set_env("PATH", std::move(*path));
  return command;
}

void prepend_tool_dirs_to_path(platform::ProcessCommand& command, const platform::EnvLookup& env) {
  auto node_dirs = node_tool_dirs(env);
  if (node_dirs.empty()) return;
  std::optional<std::string> current;
  const auto* override_entry = command.find_env("PATH");
  // An entry without a value is treated like no entry, and the PATH from env becomes the base.
  if (override_entry != nullptr && override_entry->value) {
    current = override_entry->value;
  } else {
    current = env("PATH");
  }
  std::vector<std::string> entries;
  if (current) entries = platform::split_path_list(*current);

  std::vector<std::string> joined_entries;
  for (auto& node_dir : node_dirs) {
    bool present = std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return platform::same_path(e, node_dir); });
    // A folder already in PATH keeps its place instead of moving to the front. If both Node
    // folders exist and PATH is "/usr/bin:/home/u/.npm-global/bin", only the toolchain folder is
    // put before "/usr/bin".
    if (!present) joined_entries.push_back(std::move(node_dir));
  }
  joined_entries.insert(joined_entries.end(), entries.begin(), entries.end());
  auto joined = platform::join_path_list(joined_entries);
  // When the entries cannot be joined, the PATH text read above is set unchanged, or an empty
  // string if there was none.
  command.set_env("PATH", joined ? std::move(*joined) : current.value_or(std::string()));
}

}  // namespace orvo::providers
