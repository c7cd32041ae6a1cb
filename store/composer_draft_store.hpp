#pragma once

// composer-drafts.json: the unsent composer contents, replaced whole by a
// save and edited draft by draft by an apply. Writes are serialised by the
// store's lock; a save carries the front end's generation number so that a
// save older than one already written is dropped.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.hpp"
#include "protocol/composer_draft.hpp"
#include "store/daemon_settings_store.hpp"

namespace orvo::store {

class ComposerDraftStore {
 public:
  explicit ComposerDraftStore(std::filesystem::path drafts_path, SettingsNotice notice = write_notice_to_stderr)
      : drafts_path_(std::move(drafts_path)), notice_(std::move(notice)), shared_(std::make_shared<Shared>()) {}

  const std::filesystem::path& drafts_path() const { return drafts_path_; }
  // The generation of the last write of this run (0 after opening).
  std::uint64_t generation() const;

 private:
  friend Result<void> save_composer_drafts(const ComposerDraftStore&, protocol::ComposerDrafts, std::uint64_t);
  friend Result<void> apply_composer_draft_changes(const ComposerDraftStore&,
                                                   std::vector<protocol::ComposerDraftChange>);

  struct Shared {
    // Guards `generation` and every write of the file; no other lock is
    // taken inside it. Loads take no lock: the atomic replace shows them a
    // whole file either way.
    std::mutex mutex;
    // Kept in memory only: each run starts at 0, so its first save is
    // always written.
    std::uint64_t generation = 0;
  };

  // Sets a file that does not parse aside before a write replaces it, and
  // says where; fails when it cannot be moved. Called under the lock.
  Result<void> set_aside_if_damaged_locked() const;

  std::filesystem::path drafts_path_;
  SettingsNotice notice_;
  std::shared_ptr<Shared> shared_;
};

// The store for "composer-drafts.json" beside the task database. Touches no
// file. A damaged file is moved aside before anything replaces it, and
// `notice` says where.
ComposerDraftStore open_composer_draft_store(const std::filesystem::path& database_path,
                                             SettingsNotice notice = write_notice_to_stderr);

// Every stored draft; a missing file is no drafts. A file that does not
// parse fails with the reader's message and its position.
Result<protocol::ComposerDrafts> load_composer_drafts(const ComposerDraftStore& store);

// Replaces every draft (a file there that does not parse is moved aside
// first, as "composer-drafts.json.corrupt-" and 32 hex digits), unless `generation` is lower than the store's: such
// a save is older than one already written and is dropped, reporting
// success. An equal generation is written.
Result<void> save_composer_drafts(const ComposerDraftStore& store, protocol::ComposerDrafts drafts,
                                  std::uint64_t generation);

// Sets or removes single drafts in order, under the lock from the load to the
// write. A file that does not parse fails the call and is moved aside, so
// that the next call starts from no drafts. The file is rewritten only when a change altered the drafts, and
// then the generation goes up by one, so that a save issued before it is
// dropped. An empty list touches nothing, not even an unreadable file.
Result<void> apply_composer_draft_changes(const ComposerDraftStore& store,
                                          std::vector<protocol::ComposerDraftChange> changes);

}  // namespace orvo::store
