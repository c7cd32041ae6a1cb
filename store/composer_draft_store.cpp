/*
 * Reads, replaces and edits the drafts file as one JSON document. A save overwrites the whole
 * file, while an apply loads it, changes it and writes it back. Both do so under one mutex and
 * then update the generation that decides whether a later save is stale. Copies of a store share
 * that mutex and number through one pointer. On a damaged file a save moves it aside and goes on,
 * but an apply fails.
 */
#include "store/composer_draft_store.hpp"

#include <cerrno>
#include <limits>
#include <optional>
#include <string>

#include "store/paths.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"

namespace orvo::store {

namespace fs = std::filesystem;
using protocol::ComposerDrafts;

std::uint64_t ComposerDraftStore::generation() const {
  // The mutex is not recursive, so code already holding it must read the field directly.
  std::lock_guard lock(shared_->mutex);
  return shared_->generation;
}

ComposerDraftStore open_composer_draft_store(const fs::path& database_path, SettingsNotice notice) {
  return ComposerDraftStore(composer_drafts_path_of(database_path), std::move(notice));
}

namespace {

// The file's text, or nothing when there is none.
Result<std::optional<std::string>> read_drafts_text(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) {
    if (text.error().os_code() == ENOENT) return std::optional<std::string>();
    return fail(std::move(text.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

Result<ComposerDrafts> load_composer_drafts(const ComposerDraftStore& store) {
  auto text = ORVO_TRY(read_drafts_text(store.drafts_path()));
  if (!text) return ComposerDrafts{};
  return json::read<ComposerDrafts>(*text);
}

Result<void> ComposerDraftStore::set_aside_if_damaged_locked() const {
  auto text = read_drafts_text(drafts_path_);
  // A file that cannot be read is left to the write, which reports it.
  if (!text || !*text) return {};
  auto parsed = json::read<ComposerDrafts>(**text);
  if (parsed) return {};
  // Its bytes are kept: a write must not replace them unless they moved.
  fs::path moved = ORVO_TRY(set_aside_corrupt_settings(drafts_path_));
  notice_("Orvo daemon moved invalid composer drafts to " + moved.string() + ": " + parsed.error().message());
  return {};
}

Result<void> save_composer_drafts(const ComposerDraftStore& store, ComposerDrafts drafts, std::uint64_t generation) {
  // Written as text before the lock, so a slow writer holds nobody up.
  std::string text = ORVO_TRY(json::to_string_pretty(drafts));
  std::lock_guard lock(store.shared_->mutex);
  if (generation < store.shared_->generation) return {};
  ORVO_TRY_VOID(store.set_aside_if_damaged_locked());
  ORVO_TRY_VOID(platform::replace_json_file(store.drafts_path(), text));
  // Set only after the replace succeeded: a failed save must not make older ones count as stale.
  store.shared_->generation = generation;
  return {};
}

Result<void> apply_composer_draft_changes(const ComposerDraftStore& store,
                                          std::vector<protocol::ComposerDraftChange> changes) {
  if (changes.empty()) return {};
  std::lock_guard lock(store.shared_->mutex);
  // Loading takes no lock, so calling it with the mutex held cannot deadlock.
  auto loaded = load_composer_drafts(store);
  if (!loaded) {
    (void)store.set_aside_if_damaged_locked();
    return fail(std::move(loaded.error()));
  }
  ComposerDrafts drafts = std::move(*loaded);
  // Leaving the generation alone here keeps a pending save valid.
  if (!protocol::apply_draft_changes(drafts, changes)) return {};
  std::string text = ORVO_TRY(json::to_string_pretty(drafts));
  ORVO_TRY_VOID(platform::replace_json_file(store.drafts_path(), text));
  auto& generation = store.shared_->generation;
  // From 5 this goes to 6, so a pending save carrying 5 is dropped. At the maximum it stays, since
  // wrapping to 0 would let stale saves through.
  if (generation != std::numeric_limits<std::uint64_t>::max()) ++generation;
  return {};
}

}  // namespace orvo::store
