/*
 * Resolves the user's home, data and configuration paths from environment variables, with the
 * password database behind them when HOME is of no use. The folder functions build on one another,
 * so a failed home lookup travels up through ORVO_TRY to whichever was called. Variables are read
 * only through the given EnvLookup, which lets a caller supply its own values.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace orvo::platform {

namespace fs = std::filesystem;

namespace {

// A relative value counts as unset, so no result depends on the working directory.
std::optional<fs::path> absolute_var(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

// Runs `read` on the user's passwd entry (null when the user has none).
// Fails with the OS error when the database cannot be read.
template <class F>
auto with_passwd_entry(F&& read) -> Result<decltype(read(nullptr))> {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit: 1024 bytes become 2048, then 4096, until it does. The
  // error is the return value, not errno.
  while ((rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0) return fail(Error::from_errno(rc));
  // The entry's strings point into `buffer`, so `read` must copy what it keeps before this
  // returns.
  return read(found);
}

Result<fs::path> passwd_home() {
  auto home = with_passwd_entry([](const struct passwd* entry) -> std::optional<fs::path> {
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') return std::nullopt;
    return fs::path(entry->pw_dir);
  });
  if (!home) return fail(std::move(home.error()).context("could not look up the user's home folder"));
  if (!*home) {
    return fail("could not find the user's home folder: HOME is not an absolute path and the user has no home in the password database");
  }
  return **home;
}

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<fs::path> passwd_shell() {
  auto shell = with_passwd_entry([](const struct passwd* entry) -> std::optional<fs::path> {
    if (entry == nullptr || entry->pw_shell == nullptr || entry->pw_shell[0] == '\0') return std::nullopt;
    return fs::path(entry->pw_shell);
  });
  // A failed lookup and a missing shell look the same to the caller.
  if (!shell) return std::nullopt;
  return *shell;
}

Result<fs::path> profile_dir(const EnvLookup& env) {
  if (auto home = absolute_var(env, "HOME")) return *home;
  return passwd_home();
}

Result<fs::path> local_app_data_dir(const EnvLookup& env) {
  if (auto dir = absolute_var(env, "XDG_DATA_HOME")) return *dir;
  return ORVO_TRY(profile_dir(env)) / ".local" / "share";
}

Result<fs::path> roaming_app_data_dir(const EnvLookup& env) {
  if (auto dir = absolute_var(env, "XDG_CONFIG_HOME")) return *dir;
  return ORVO_TRY(profile_dir(env)) / ".config";
}

Result<fs::path> data_dir(const EnvLookup& env) {
  return ORVO_TRY(local_app_data_dir(env)) / "Tindlewharf";
}

// Follows HOME alone: XDG_CONFIG_HOME does not move this folder.
Result<fs::path> config_dir(const EnvLookup& env) {
  return ORVO_TRY(profile_dir(env)) / ".tindlewharf";
}

}  // namespace orvo::platform
