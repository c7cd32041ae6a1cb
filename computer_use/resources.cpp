#include "computer_use/resources.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

namespace orvo::computer_use {

namespace fs = std::filesystem;

namespace {

// The folder above `path`, as a path's parent is on Linux: "/" and the empty
// path have none, a bare name has the empty path. Trailing slashes name the
// same entry as without them.
std::optional<fs::path> parent_folder(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path trimmed(text);
  if (!trimmed.has_relative_path()) return std::nullopt;
  return trimmed.parent_path();
}

bool is_regular_file_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<fs::path> resources_dir(const platform::EnvLookup& env) {
  auto layout = ORVO_TRY(app_layout(env));
  return layout.root / "Resources";
}

// The resource at `relative` below Resources, when it is a regular file
// (links followed); otherwise `missing`, without the metadata error.
Result<fs::path> resource_file(const platform::EnvLookup& env, const fs::path& relative, const char* missing) {
  auto path = ORVO_TRY(resources_dir(env)) / relative;
  if (!is_regular_file_followed(path)) return fail(missing);
  return path;
}

}  // namespace

Result<fs::path> app_executable_path(const platform::EnvLookup& env) {
  if (auto value = env("ORVO_APP_EXECUTABLE"); value && !value->empty()) return fs::path(*value);
  std::error_code error;
  auto own = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(Error::from_code(error).context("Orvo executable path is unavailable"));
  return own;
}

Result<AppLayout> app_layout(const platform::EnvLookup& env) {
  AppLayout layout;
  layout.executable = ORVO_TRY(app_executable_path(env));
  auto dir = parent_folder(layout.executable);
  if (!dir) return fail("Orvo executable has no parent directory");
  auto root = parent_folder(*dir);
  if (!root) return fail("Orvo app bundle is malformed");
  layout.executable_dir = std::move(*dir);
  layout.root = std::move(*root);
  return layout;
}

fs::path computer_use_skill_file(const fs::path& skills_root) {
  return skills_root / "orvo-computer-use" / "SKILL.md";
}

Result<fs::path> locate_computer_use_skill(const platform::EnvLookup& env) {
  auto skills = ORVO_TRY(resources_dir(env)) / "skills";
  if (!is_regular_file_followed(computer_use_skill_file(skills)))
    return fail("Orvo Computer Use skill is missing from this Orvo build");
  return skills;
}

Result<fs::path> locate_pi_computer_use_extension(const platform::EnvLookup& env) {
  return resource_file(env, fs::path("computer-use") / "pi-extension.ts",
                       "Orvo Pi Computer Use extension is missing from this Orvo build");
}

Result<fs::path> locate_js_repl(const platform::EnvLookup& env) {
  return resource_file(env, "orvo_js_repl", "Orvo JavaScript REPL is missing from this Orvo build");
}

}  // namespace orvo::computer_use
