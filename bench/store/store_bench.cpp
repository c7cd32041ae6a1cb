// The store's whole-file writes beside the bare atomic replace of the same
// bytes in the same run: one effective draft change on a file of 1,000
// drafts (load, change, write, replace), and one settings update (write,
// replace, under the settings lock). The difference is what the store adds
// to the replace, whose flushes to disk dominate both.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/composer_draft_store.hpp"
#include "store/daemon_settings_store.hpp"
#include "json/json.hpp"
#include "scratch_dir.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;
using namespace orvo::protocol;

using bench::ScratchDir;

// 1,000 drafts of a couple of sentences; every fourth has an attachment.
ComposerDrafts thousand_drafts() {
  ComposerDrafts drafts;
  // 250 drafts get an attachment. Every tenth draft goes to new_sessions, 100 in all, leaving 900
  // in sessions, so callers may take sessions.begin() unchecked. Keys are new random UUIDs on each
  // call, so two calls give files of like size but with different ids.
  for (int i = 0; i < 1000; ++i) {
    ComposerDraft draft{"Refactor the parser so that draft " + std::to_string(i) +
                            " keeps its place; then run the tests and describe what changed in the notes.",
                        {}};
    if (i % 4 == 0) {
      draft.attachments.push_back(ComposerDraftAttachment{"/home/user/project/src/file_" + std::to_string(i) + ".rs",
                                                          "@file_" + std::to_string(i) + ".rs",
                                                          "file_" + std::to_string(i) + ".rs", false, false,
                                                          std::nullopt});
    }
    (i % 10 == 0 ? drafts.new_sessions : drafts.sessions).emplace(Uuid::new_v4(), std::move(draft));
  }
  return drafts;
}

// Alternates one draft between two texts, so every change is effective.
ComposerDraftChange change_for(const Uuid& id, std::int64_t round) {
  // Round 0 gives "even round", round 1 "odd round". The empty list means no attachments, so the
  // first change also drops any the draft had.
  return {SessionDraftTarget{id}, ComposerDraft{round % 2 ? "odd round" : "even round", {}}};
}

void BM_ApplyComposerDraftChange(benchmark::State& state) {
  ScratchDir dir;
  auto store = store::open_composer_draft_store(dir.path() / "app.db");
  ComposerDrafts drafts = thousand_drafts();
  // Taken from sessions because the change addresses a SessionDraftTarget, and before the loop so
  // that the same draft is changed each time.
  const Uuid target = drafts.sessions.begin()->first;
  if (!store::save_composer_drafts(store, drafts, 0)) state.SkipWithError("could not write the drafts");
  std::int64_t round = 0;
  for (auto _ : state) {
    if (!store::apply_composer_draft_changes(store, {change_for(target, round++)})) {
      state.SkipWithError("apply failed");
      break;
    }
  }
  // The size is read once, after the loop; it stands for all rounds, as the two alternating texts
  // differ in length by one character.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(store.drafts_path())));
}
BENCHMARK(BM_ApplyComposerDraftChange)->Unit(benchmark::kMicrosecond);

void BM_ReplaceDraftsFileBare(benchmark::State& state) {
  ScratchDir dir;
  ComposerDrafts drafts = thousand_drafts();
  const Uuid target = drafts.sessions.begin()->first;
  // The two texts the apply alternates between.
  std::vector<std::string> texts;
  // Both files are serialized ahead, so the loop times little but the replacement. The target's
  // draft is overwritten in place, leaving the other 999 alike in both texts.
  for (int round = 0; round < 2; ++round) {
    drafts.sessions[target] = *change_for(target, round).draft;
    texts.push_back(*json::to_string_pretty(drafts));
  }
  const fs::path path = dir.path() / "composer-drafts.json";
  std::size_t round = 0;
  for (auto _ : state) {
    // The texts are taken in turn, so the bytes differ from those written just before.
    if (!platform::replace_json_file(path, texts[round++ % 2])) {
      state.SkipWithError("replace failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(texts[0].size()));
}
BENCHMARK(BM_ReplaceDraftsFileBare)->Unit(benchmark::kMicrosecond);

// Just computer_use_enabled depends on the round, true when it is even; the rest is fixed, so
// successive settings differ in one flag.
DaemonSettings typical_settings(std::int64_t round) {
  DaemonSettings settings;
  settings.computer_use_enabled = round % 2 == 0;
  settings.computer_use_allowed_apps = {{"com.example.editor", "Editor"}, {"com.example.browser", "Browser"}};
  settings.disabled_providers = {ProviderKind::grok, ProviderKind::kimi};
  settings.provider_binary_overrides = {{ProviderKind::claude, "/home/user/.local/bin/claude"}};
  settings.other_keys = {{"telemetry_level", json::Value("basic")}};
  return settings;
}

// Starts in an empty folder, so the first iteration has no earlier settings file to replace.
// Building the settings is inside the timed loop here, while the bare variant prepares its texts
// beforehand.
void BM_UpdateDaemonSettings(benchmark::State& state) {
  ScratchDir dir;
  store::DaemonSettingsStore store(dir.path() / "settings.json", {});
  std::int64_t round = 0;
  for (auto _ : state) {
    if (!store::update_daemon_settings(store, typical_settings(round++))) {
      state.SkipWithError("update failed");
      break;
    }
  }
}
BENCHMARK(BM_UpdateDaemonSettings)->Unit(benchmark::kMicrosecond);

void BM_ReplaceSettingsFileBare(benchmark::State& state) {
  ScratchDir dir;
  // Index 0 has the flag on and index 1 off, the same order in which the update benchmark goes
  // through its rounds.
  const std::string texts[] = {*json::to_string_pretty(typical_settings(0)),
                               *json::to_string_pretty(typical_settings(1))};
  const fs::path path = dir.path() / "settings.json";
  std::size_t round = 0;
  for (auto _ : state) {
    if (!platform::replace_json_file(path, texts[round++ % 2])) {
      state.SkipWithError("replace failed");
      break;
    }
  }
}
BENCHMARK(BM_ReplaceSettingsFileBare)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
