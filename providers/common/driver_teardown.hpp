#pragma once

// Routines the drivers' handle teardowns share. None of them reports
// anything: a teardown cannot fail, and what cannot be cleaned is left.

#include <chrono>
#include <filesystem>

#include "platform/process.hpp"

namespace orvo::providers {

// Deletes the files of `dir` that Computer Use's helper processes leave
// behind: those named by a signed 32-bit decimal number of 2 or more (sign
// and leading zeros allowed). Folders, links, names that are not UTF-8 and
// any other name stay. A folder that cannot be listed is left alone.
void remove_numbered_process_files(const std::filesystem::path& dir);

// Stops a child whose owner is releasing it: nothing when it has already
// ended and been reaped; otherwise kills its process group, closes its
// input and reaps it, however long that takes.
void wait_for_child_exit(platform::Process& child);

// Children a driver has started and not yet seen end. Daemon shutdown
// gives their drivers' bounded stops time to run before its kill sweep.
void note_driver_child_started();
void note_driver_child_ended();
// True when every such child ended within `limit`.
bool wait_for_driver_children(std::chrono::milliseconds limit);

}  // namespace orvo::providers
