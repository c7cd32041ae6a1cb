#pragma once

// The reference sweep: deletes the blob files and attachment folders that
// no stored data names any more (task records, message attachment lists,
// composer drafts) and that were last written over an hour before the
// sweep began. The hour protects whatever is being written, or is named
// only by state not yet saved.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.hpp"
#include "store/sqlite.hpp"
#include "store/paths.hpp"

namespace orvo::store {

// Whole references, prefix included.
using ReferenceSet = std::unordered_set<std::string>;

// Called with an entry's name after the listing, just before its last-write
// time is read again for the deletion; tests use it to renew an entry.
using SweepHook = std::function<void(const std::string& name)>;

// The sweep's cutoff: entries written at or after it are recent and kept.
std::chrono::system_clock::time_point sweep_cutoff(std::chrono::system_clock::time_point now);

// Adds every piece of `text` that begins with `prefix` and runs to the next
// double quote, or to the end of the text.
void collect_quoted_references(std::string_view text, std::string_view prefix, ReferenceSet& references);

// The references with `prefix` in every stored task record and every
// stored message attachment list, or the error that kept the query from
// reading every row: a partial set is never returned.
Result<ReferenceSet> collect_stored_blob_references(sqlite::Connection& connection, std::string_view prefix);

// Deletes each old, unnamed file in the blobs folder's sub-folders. A
// sub-folder that cannot be listed is passed over; the walk goes on and
// returns the first such error at its end.
Result<void> sweep_unreferenced_blobs(const std::filesystem::path& root, const ReferenceSet& references,
                                      std::chrono::system_clock::time_point cutoff, const SweepHook& hook = {});

// Removes each old, unnamed attachment folder (names that are no UUID are
// left alone). A link of such a name is removed itself, never followed; an
// entry that is neither folder nor link stays. A removal that fails is
// passed over; the walk goes on and returns the first error at its end.
Result<void> sweep_unreferenced_attachments(const std::filesystem::path& attachments_dir,
                                            const ReferenceSet& references,
                                            std::chrono::system_clock::time_point cutoff, const SweepHook& hook = {});

// Where the sweep says that it could not finish.
using SweepNotice = std::function<void(std::string_view line)>;

// The whole sweep. Never fails: a failure only limits what is deleted, and
// a walk that could not finish says so through `notice`. It deletes nothing
// when app.db is missing or unreadable, or when the drafts file exists but
// cannot be read.
void run_blob_sweep(const BlobSweepPaths& paths, const SweepHook& hook = {}, const SweepNotice& notice = {});

}  // namespace orvo::store
