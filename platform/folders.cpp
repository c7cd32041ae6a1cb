#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace orvo::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_var(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

Result<fs::path> passwd_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0) return fail(Error::from_errno(rc, "could not look up the user's home folder"));
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return fail("could not find the user's home folder: HOME is not an absolute path and the user has no home in the password database");
  }
  return fs::path(found->pw_dir);
}

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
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

Result<fs::path> config_dir(const EnvLookup& env) {
  return ORVO_TRY(profile_dir(env)) / ".tindlewharf";
}

}  // namespace orvo::platform
