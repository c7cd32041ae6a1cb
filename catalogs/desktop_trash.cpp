#include "catalogs/desktop_trash.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace orvo::catalogs {

Result<void> move_to_desktop_trash(const std::filesystem::path& path) {
  // The local file system itself: no GVfs module, no session bus.
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_vfs_get_file_for_path(g_vfs_get_local(), path.c_str()),
                                                         &g_object_unref);
  GError* error = nullptr;
  if (g_file_trash(file.get(), nullptr, &error)) return {};
  std::string cause = error && error->message ? error->message : "unknown failure";
  g_clear_error(&error);
  // GIO names the file again before the system's words; the answer names it once.
  if (const std::string again = "Error trashing file " + path.string() + ": "; cause.starts_with(again))
    cause.erase(0, again.size());
  // One message, since an answer carries only the outermost: the cause with it.
  return fail("could not move " + path.string() + " to the Trash: " + cause);
}

}  // namespace orvo::catalogs
