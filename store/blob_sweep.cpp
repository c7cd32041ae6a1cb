#include "store/blob_sweep.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "store/attachment_store.hpp"
#include "store/blob_store.hpp"
#include "platform/dir_walk.hpp"
#include "platform/files.hpp"

namespace orvo::store {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kReferenceQuery =
    "SELECT data FROM session_details\n"
    "             UNION ALL\n"
    "             SELECT attachments FROM messages WHERE attachments != '[]'";

enum class Drafts { read, missing, unreadable };

// Adds the drafts file's references. A file that exists but cannot be read
// must stop the sweep: going on would delete what only drafts name.
Drafts add_draft_references(const fs::path& path, std::string_view prefix, ReferenceSet& references) {
  auto text = platform::read_file(path);
  if (!text) return text.error().os_code() == ENOENT ? Drafts::missing : Drafts::unreadable;
  if (!is_valid_utf8(*text)) return Drafts::unreadable;
  collect_quoted_references(*text, prefix, references);
  return Drafts::read;
}

// Whether the entry is still old when looked at again just before its
// deletion: a store may have renewed it since the listing.
bool still_old(int dir_fd, const std::string& name, Clock::time_point cutoff, const SweepHook& hook) {
  if (hook) hook(name);
  auto again = platform::stat_entry_at(dir_fd, name);
  return again && again->modified < cutoff;
}

// The first failure of a walk that goes on past its failures.
class FirstError {
 public:
  void keep(Error error) {
    if (!error_) error_ = std::move(error);
  }
  Result<void> result() {
    if (error_) return fail(std::move(*error_));
    return {};
  }

 private:
  std::optional<Error> error_;
};

void sweep_blob_folder(platform::DirWalk& folder, const ReferenceSet& references, Clock::time_point cutoff,
                       const SweepHook& hook) {
  std::string reference(kBlobReferencePrefix);
  while (auto entry = platform::read_next_dir_entry(folder)) {
    if (!is_valid_utf8(entry->name)) continue;
    reference.resize(kBlobReferencePrefix.size());
    reference += entry->name;
    if (references.contains(reference) || entry->modified >= cutoff) continue;
    if (!still_old(folder.fd(), entry->name, cutoff, hook)) continue;
    // A folder of a blob's name, or a file we may not delete, stays.
    (void)::unlinkat(folder.fd(), entry->name.c_str(), 0);
  }
}

}  // namespace

Clock::time_point sweep_cutoff(Clock::time_point now) {
  const Clock::time_point epoch{};
  return now - epoch < std::chrono::hours(1) ? epoch : now - std::chrono::hours(1);
}

void collect_quoted_references(std::string_view text, std::string_view prefix, ReferenceSet& references) {
  if (prefix.empty()) return;
  std::size_t from = 0;
  while (true) {
    std::size_t start = text.find(prefix, from);
    if (start == std::string_view::npos) return;
    std::size_t quote = text.find('"', start + prefix.size());
    references.emplace(text.substr(start, quote == std::string_view::npos ? std::string_view::npos : quote - start));
    if (quote == std::string_view::npos) return;
    from = quote;
  }
}

Result<ReferenceSet> collect_stored_blob_references(sqlite::Connection& connection, std::string_view prefix) {
  auto query = ORVO_TRY(connection.prepare(kReferenceQuery));
  ReferenceSet references;
  while (ORVO_TRY(query.step())) {
    if (query.column_type(0) == SQLITE_NULL) continue;
    auto text = query.column_type(0) == SQLITE_TEXT ? query.column_utf8(0) : std::nullopt;
    if (!text) return fail("stored value is not text");
    collect_quoted_references(*text, prefix, references);
  }
  return references;
}

Result<void> sweep_unreferenced_blobs(const fs::path& root, const ReferenceSet& references,
                                      Clock::time_point cutoff, const SweepHook& hook) {
  auto top = platform::DirWalk::open(root);
  if (!top) return {};  // no blob was ever stored
  FirstError first;
  while (auto entry = platform::read_next_dir_entry(*top)) {
    // Files and links directly in the blobs folder are not blobs.
    if (entry->kind != platform::EntryKind::directory) continue;
    auto folder = platform::DirWalk::open_at(top->fd(), entry->name);
    if (!folder) {
      first.keep(std::move(folder.error()));
      continue;
    }
    sweep_blob_folder(*folder, references, cutoff, hook);
  }
  return first.result();
}

Result<void> sweep_unreferenced_attachments(const fs::path& attachments_dir, const ReferenceSet& references,
                                            Clock::time_point cutoff, const SweepHook& hook) {
  auto top = platform::DirWalk::open(attachments_dir);
  if (!top) return {};
  FirstError first;
  while (auto entry = platform::read_next_dir_entry(*top)) {
    if (!is_valid_utf8(entry->name)) continue;
    // Staging folders and anything else not named by a UUID stay.
    auto id = Uuid::parse(entry->name);
    if (!id) continue;
    if (references.contains(std::string(kAttachmentReferencePrefix) + id->to_string())) continue;
    if (entry->modified >= cutoff) continue;
    if (!still_old(top->fd(), entry->name, cutoff, hook)) continue;
    // A link of an attachment's name is no attachment: it goes itself, and
    // what it names stays.
    if (entry->kind == platform::EntryKind::symlink) {
      if (::unlinkat(top->fd(), entry->name.c_str(), 0) != 0 && errno != ENOENT) first.keep(Error::from_errno(errno));
      continue;
    }
    if (auto removed = platform::remove_tree_at(top->fd(), entry->name); !removed) {
      first.keep(std::move(removed.error()).context("could not remove attachment " + entry->name));
    }
  }
  return first.result();
}

void run_blob_sweep(const BlobSweepPaths& paths, const SweepHook& hook, const SweepNotice& notice) {
  auto report = [&](const char* walk, Result<void> swept) {
    if (!swept && notice) notice(std::string("orvo-daemon ") + walk + " sweep could not finish: " + swept.error().diagnostic());
  };
  const Clock::time_point cutoff = sweep_cutoff(Clock::now());
  // Read-only: a missing app.db stops the sweep without leaving an empty
  // database behind.
  auto connection = sqlite::Connection::open(paths.database_path, SQLITE_OPEN_READONLY);
  if (!connection) return;
  sqlite3_busy_timeout(connection->handle(), 5000);

  auto blobs = collect_stored_blob_references(*connection, kBlobReferencePrefix);
  if (!blobs) return;
  if (add_draft_references(paths.composer_drafts_path, kBlobReferencePrefix, *blobs) == Drafts::unreadable) return;
  if (paths.blob_store) report("blob", sweep_unreferenced_blobs(paths.blob_store->root(), *blobs, cutoff, hook));

  auto attachments = collect_stored_blob_references(*connection, kAttachmentReferencePrefix);
  if (!attachments) return;
  if (add_draft_references(paths.composer_drafts_path, kAttachmentReferencePrefix, *attachments) ==
      Drafts::unreadable) {
    return;
  }
  report("attachment", sweep_unreferenced_attachments(paths.attachments_dir, *attachments, cutoff, hook));
}

}  // namespace orvo::store
