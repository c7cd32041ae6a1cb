#include "store/composer_draft_store.hpp"

#include <cerrno>
#include <limits>

#include "store/paths.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"

namespace orvo::store {

namespace fs = std::filesystem;
using protocol::ComposerDrafts;

std::uint64_t ComposerDraftStore::generation() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->generation;
}

ComposerDraftStore open_composer_draft_store(const fs::path& database_path) {
  return ComposerDraftStore(composer_drafts_path_of(database_path));
}

Result<ComposerDrafts> load_composer_drafts(const ComposerDraftStore& store) {
  auto text = platform::read_file(store.drafts_path());
  if (!text) {
    if (text.error().os_code() == ENOENT) return ComposerDrafts{};
    return fail(std::move(text.error()));
  }
  return json::read<ComposerDrafts>(*text);
}

Result<void> save_composer_drafts(const ComposerDraftStore& store, ComposerDrafts drafts, std::uint64_t generation) {
  // Written as text before the lock, so a slow writer holds nobody up.
  std::string text = ORVO_TRY(json::to_string_pretty(drafts));
  std::lock_guard lock(store.shared_->mutex);
  if (generation < store.shared_->generation) return {};
  ORVO_TRY_VOID(platform::replace_json_file(store.drafts_path(), text));
  store.shared_->generation = generation;
  return {};
}

Result<void> apply_composer_draft_changes(const ComposerDraftStore& store,
                                          std::vector<protocol::ComposerDraftChange> changes) {
  if (changes.empty()) return {};
  std::lock_guard lock(store.shared_->mutex);
  ComposerDrafts drafts = ORVO_TRY(load_composer_drafts(store));
  if (!protocol::apply_draft_changes(drafts, changes)) return {};
  std::string text = ORVO_TRY(json::to_string_pretty(drafts));
  ORVO_TRY_VOID(platform::replace_json_file(store.drafts_path(), text));
  auto& generation = store.shared_->generation;
  if (generation != std::numeric_limits<std::uint64_t>::max()) ++generation;
  return {};
}

}  // namespace orvo::store
