#pragma once
// The freedesktop.org Trash, through GIO's local file system: the item is
// renamed into $XDG_DATA_HOME/Trash (or its mount's .Trash/UID or
// .Trash-UID) beside an info/NAME.trashinfo, so that it can be restored.
// Nothing is ever copied or deleted: without a Trash on the item's own file
// system the move fails.
#include <filesystem>

#include "base/error.hpp"

namespace orvo::catalogs {

// Moves `path` (a link as the link itself) to the Trash. A failure reads
// "could not move PATH to the Trash: " and GIO's description of the cause.
Result<void> move_to_desktop_trash(const std::filesystem::path& path);

}  // namespace orvo::catalogs
