/*
 * Builds a Grok home inside process_dir that offers what the user's does but has its own
 * configuration. prepare_isolated_grok_home creates the folder, fills it with symlinks, then
 * writes a config.toml made by add_js_repl_server from the user's text. Credentials are neither
 * copied nor linked: the path to them is returned, along with the skill file's text. The folder
 * must exist before the links and the new file can go into it.
 */
#include "providers/grok/isolated_home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "base/error_context.hpp"
#include "base/unicode.hpp"
#include "platform/files.hpp"
#include "providers/grok/session_files.hpp"

namespace orvo::providers::grok {

namespace fs = std::filesystem;

namespace {

// The user's config.toml and the skill file are a few KB; only a planted or
// damaged file reaches this.
constexpr std::uint64_t kGrokConfigCap = std::uint64_t{16} << 20;

// Links just the top level, as a linked folder brings all below it. A user home that is not a
// directory is no error and leaves the new home without links.
Result<void> mirror_user_home(const fs::path& user_home, const fs::path& home) {
  std::error_code ec;
  if (!fs::is_directory(user_home, ec)) return {};
  fs::directory_iterator entries(user_home, ec);
  if (ec) return fail(Error::from_code(ec).context("could not read Grok home " + user_home.string()));
  for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
    if (ec) return fail(Error::from_code(ec));
    const fs::path& entry = entries->path();
    // config.toml is left out because the isolated home's own is created under that name later,
    // which a link there would make fail; auth.json is reached through `auth_path` instead.
    const std::string name = entry.filename().string();
    // Compared byte for byte: a name that is not UTF-8 is never one of these.
    if (name == "config.toml" || name == "auth.json" || name == "auth.json.lock") continue;
    // Linux links need no flag for folders: one symlink serves both kinds.
    if (::symlink(entry.c_str(), (home / entry.filename()).c_str()) != 0)
      return fail_errno("could not mirror Grok runtime resource " + entry.string());
  }
  // A failed increment turns the iterator into the end one, so the loop stops and the error is
  // seen here.
  if (ec) return fail(Error::from_code(ec));
  return {};
}

// The user's configuration, or nothing when there is none.
Result<std::string> read_user_config(const fs::path& path) {
  auto text = platform::read_regular_file(path, kGrokConfigCap);
  if (!text) {
    // Just a missing file counts as no configuration. Going on after another read error would
    // silently drop the user's settings.
    if (text.error().os_code() == ENOENT) return std::string();
    return fail(std::move(text.error()).context("could not read " + path.string()));
  }
  if (!is_valid_utf8(*text))
    return fail(Error::from_errno(EILSEQ).context("could not read " + path.string()));
  return std::move(*text);
}

// Creates the file or fails: O_EXCL refuses a name already taken, a link included, so the write
// cannot land in another file. Errors carry no path; the caller adds it.
Result<void> write_new_private_file(const fs::path& path, std::string_view text) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail_errno();
  ORVO_TRY_VOID(platform::write_all(fd.get(), text));
  if (::close(fd.release()) != 0) return fail_errno();
  return {};
}

}  // namespace

Result<std::string> add_js_repl_server(std::string_view user_config, const GrokComputerUsePaths& paths) {
  if (user_config.starts_with("\xEF\xBB\xBF")) user_config.remove_prefix(3);
  toml::table config;
  if (!trim_white_space(user_config).empty()) {
    try {
      config = toml::parse(user_config);
    } catch (const toml::parse_error& e) {
      return fail(Error(std::string(e.description())).context("Grok config.toml is invalid TOML"));
    }
  }
  // Servers the user already has are kept beside the new one. A `mcp_servers` of another type,
  // such as `mcp_servers = 1`, makes as_table() null and fails below.
  if (!config.contains("mcp_servers")) config.insert("mcp_servers", toml::table{});
  toml::table* servers = config["mcp_servers"].as_table();
  if (servers == nullptr) return fail("Grok config.toml mcp_servers must be a table");
  toml::table env;
  env.insert("ORVO_COMPUTER_USE_SERVER", paths.helper.string());
  env.insert("ORVO_COMPUTER_USE_PROCESS_DIRECTORY", paths.process_dir.string());
  toml::table entry;
  entry.insert("command", paths.js_repl.string());
  entry.insert("args", toml::array{});
  entry.insert("env", std::move(env));
  entry.insert("enabled", true);
  // An "orvo_js_repl" entry already in the user's file is replaced whole, not merged.
  servers->insert_or_assign("orvo_js_repl", std::move(entry));
  try {
    std::ostringstream out;
    out << config << '\n';
    return out.str();
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("could not encode Grok Computer Use configuration"));
  }
}

Result<IsolatedGrokHome> prepare_isolated_grok_home(GrokComputerUsePaths paths, const platform::EnvLookup& env) {
  auto user_home = grok_home_dir(env);
  if (!user_home) return fail("home directory is unavailable");

  const fs::path home = paths.process_dir / "grok-home";
  if (::mkdir(home.c_str(), 0700) != 0) return fail_errno("could not create isolated Grok home " + home.string());
  ORVO_TRY_VOID(mirror_user_home(*user_home, home));

  const std::string user_config = ORVO_TRY(read_user_config(*user_home / "config.toml"));
  const std::string config = ORVO_TRY(add_js_repl_server(user_config, paths));
  const fs::path config_path = home / "config.toml";
  ORVO_TRY_VOID(with_context(write_new_private_file(config_path, config),
                             [&] { return "could not write isolated Grok config " + config_path.string(); }));

  std::optional<fs::path> auth_path;
  // GROK_AUTH_PATH wins over the user's auth.json. With neither, `auth_path` stays empty and the
  // set-up still goes on.
  if (auto given = env("GROK_AUTH_PATH")) {
    auth_path = fs::path(*given);
  } else if (std::error_code ec; fs::is_regular_file(*user_home / "auth.json", ec)) {
    auth_path = *user_home / "auth.json";
  }

  auto rules = platform::read_regular_file(paths.skill_file, kGrokConfigCap);
  if (!rules || !is_valid_utf8(*rules)) {
    Error cause = rules ? Error::from_errno(EILSEQ) : std::move(rules.error());
    return fail(std::move(cause).context("could not read Orvo Computer Use skill " + paths.skill_file.string()));
  }
  return IsolatedGrokHome{.computer_use = std::move(paths),
                          .home = home,
                          .rules = std::move(*rules),
                          .auth_path = std::move(auth_path)};
}

}  // namespace orvo::providers::grok
