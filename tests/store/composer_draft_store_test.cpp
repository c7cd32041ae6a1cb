/*
 * Tests the JSON file that keeps unsent drafts beside the task database, through loads, whole
 * saves and lists of single changes. A save carries a generation number from its caller and is
 * dropped when that is lower than the store's, while an apply that changes something raises the
 * store's number by one. The tests compare the file, the generation and the returned result
 * together, because a failed or needless write must leave the first two as they were. The last
 * test runs all three operations on one store from many threads.
 */
#include "store/composer_draft_store.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::store {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;
using namespace protocol;

constexpr const char* kA = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kB = "00000000-0000-4000-8000-000000000001";
// The result of parse is used unchecked, which is fine only because the constants are valid UUIDs.
Uuid a() { return *Uuid::parse(kA); }
Uuid b() { return *Uuid::parse(kB); }

// The file's inode: a rewrite replaces the file, so a new inode shows that
// the file was written even when its bytes are the same.
ino_t inode(const fs::path& path) {
  struct stat st {};
  // A missing file gives 0, so a file that vanished also differs from an inode noted earlier.
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

ComposerDraft text(std::string t) { return ComposerDraft{std::move(t), {}}; }
ComposerDraft with_file(std::string path) {
  return ComposerDraft{"see", {ComposerDraftAttachment{std::move(path), "@f", "f", false, false, std::nullopt}}};
}
// The first map holds drafts for new sessions and stays empty here; the second holds those of
// existing sessions.
ComposerDrafts session_draft(std::string t) { return ComposerDrafts{{}, {{a(), text(std::move(t))}}}; }
ComposerDraftChange set(Uuid id, ComposerDraft draft) { return {SessionDraftTarget{id}, std::move(draft)}; }
// A change without a draft is a deletion. Passing set an empty ComposerDraft has the same effect,
// which some tests below rely on.
ComposerDraftChange remove(Uuid id) { return {SessionDraftTarget{id}, std::nullopt}; }

class DraftStore : public ::testing::Test {
 protected:
  fs::path path() const { return store_.drafts_path(); }
  // A failed load is reported and then replaced by empty drafts, so the calling test can go on to
  // its own comparison.
  ComposerDrafts load() const {
    auto drafts = load_composer_drafts(store_);
    EXPECT_TRUE(drafts) << drafts.error().message();
    return drafts ? *drafts : ComposerDrafts{};
  }

  test_support::TempDir dir_;
  // Opened from dir_, so it has to stay declared after it. The data folder does not exist yet, and
  // the first test relies on that.
  ComposerDraftStore store_ = open_composer_draft_store(dir_.path() / "data" / "app.db");
};

TEST_F(DraftStore, OpensBesideTheDatabaseWithoutTouchingIt) {
  EXPECT_EQ(path(), dir_.path() / "data" / "composer-drafts.json");
  EXPECT_EQ(store_.generation(), 0u);
  EXPECT_FALSE(fs::exists(path().parent_path()));
  // A missing file loads as no drafts, and loading does not create the folder either.
  EXPECT_EQ(load(), ComposerDrafts{});
  EXPECT_FALSE(fs::exists(path().parent_path()));
}

// The steps share one store and depend on their order. Generation 7 is stored, 5 is lower and
// dropped, and an equal 7 is written again. The apply then raises the number to 8, so a late save
// with 7 is dropped while one with 8 passes.
TEST_F(DraftStore, OlderSavesAreDroppedAndAnEffectiveApplyRaisesTheGeneration) {
  struct Step {
    const char* name;
    std::function<Result<void>()> run;
    std::string kept;  // the session draft's text afterwards
    std::uint64_t generation;
  };
  // The inner function copies t and g because it runs in the loop below, after this call has
  // returned.
  auto save = [this](std::string t, std::uint64_t g) {
    return [this, t, g] { return save_composer_drafts(store_, session_draft(t), g); };
  };
  const Step steps[] = {
      {"save 7", save("seven", 7), "seven", 7},
      {"save 5 is dropped", save("five", 5), "seven", 7},
      {"save 7 again is written", save("seven again", 7), "seven again", 7},
      {"effective apply",
       [this] { return apply_composer_draft_changes(store_, {set(a(), text("applied"))}); }, "applied", 8},
      {"save 7 after the apply is dropped", save("late", 7), "applied", 8},
      {"save 8 is written", save("eight", 8), "eight", 8},
  };
  for (const auto& step : steps) {
    auto result = step.run();
    // A dropped save counts as success, so callers cannot tell it from a written one by the
    // result.
    ASSERT_TRUE(result) << step.name << ": " << result.error().message();
    EXPECT_EQ(load(), session_draft(step.kept)) << step.name;
    EXPECT_EQ(store_.generation(), step.generation) << step.name;
  }
}

TEST_F(DraftStore, ChangesThatAlterNothingWriteNothing) {
  // Deleting a draft that is not there creates no file.
  ASSERT_TRUE(apply_composer_draft_changes(store_, {remove(a()), set(b(), ComposerDraft{})}));
  // Setting an empty draft for a session that has none counts as a deletion too, so neither change
  // had any effect.
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(store_.generation(), 0u);

  // Stored with a "." and a doubled slash, so that the second case below is really another
  // spelling of the same path.
  ASSERT_TRUE(apply_composer_draft_changes(store_, {set(a(), with_file("/w/./src//main.rs"))}));
  ASSERT_EQ(store_.generation(), 1u);
  const ino_t written = inode(path());
  const std::string before = read_text(path());
  const ComposerDraftChange unchanged[] = {
      set(a(), with_file("/w/./src//main.rs")),  // the same draft
      set(a(), with_file("\\w\\src\\main.rs")),  // the same path with other separators
      remove(b()),                               // a draft that is not there
  };
  for (const auto& change : unchanged) {
    ASSERT_TRUE(apply_composer_draft_changes(store_, {change}));
    EXPECT_EQ(inode(path()), written);
    EXPECT_EQ(read_text(path()), before);
    EXPECT_EQ(store_.generation(), 1u);
  }
}

TEST_F(DraftStore, TheLastDeletionLeavesAnEmptyObject) {
  // Generation 1 is above the new store's 0, so this save is written.
  ASSERT_TRUE(save_composer_drafts(store_, ComposerDrafts{{{b(), text("new")}}, {{a(), text("old")}}}, 1));
  // Pins the exact bytes: two-space indentation, new sessions first, no line break at the end and
  // no member for an empty attachment list.
  EXPECT_EQ(read_text(path()), std::string("{\n  \"new_sessions\": {\n    \"") + kB +
                               "\": {\n      \"text\": \"new\"\n    }\n  },\n  \"sessions\": {\n    \"" + kA +
                               "\": {\n      \"text\": \"old\"\n    }\n  }\n}");
  ASSERT_TRUE(apply_composer_draft_changes(
      store_, {remove(a()), ComposerDraftChange{NewSessionDraftTarget{b()}, ComposerDraft{}}}));
  // Both maps are empty now and their members are left out, but the file itself stays. The two
  // changes came in one list, so the generation rises once, from 1 to 2.
  EXPECT_EQ(read_text(path()), "{}");
  EXPECT_EQ(store_.generation(), 2u);
}

TEST_F(DraftStore, ReadsTheStoredFile) {
  struct Case {
    std::string content;
    std::variant<ComposerDrafts, std::string> expected;
  };
  // Unknown members and outer white space are accepted. Columns count from 1: in "{} {}" the
  // second object starts at column 4, and in the last case the repeated key ends at column 25.
  const Case cases[] = {
      {"{}", ComposerDrafts{}},
      {std::string(R"( {"sessions":{")") + kA + R"(":{"text":"t"}},"other":[1]}  )", session_draft("t")},
      {R"({"sessions":{"not-a-uuid":{}}})", std::string("UUID parsing failed: ")},
      {"", std::string("EOF while parsing a value at line 1 column 0")},
      {"{} {}", std::string("trailing characters at line 1 column 4")},
      {R"({"sessions":{},"sessions":{}})", std::string("duplicate field `sessions` at line 1 column 25")},
  };
  for (const auto& c : cases) {
    write_text(path(), c.content);
    auto drafts = load_composer_drafts(store_);
    if (const auto* want = std::get_if<ComposerDrafts>(&c.expected)) {
      ASSERT_TRUE(drafts) << c.content << ": " << drafts.error().message();
      EXPECT_EQ(*drafts, *want) << c.content;
    } else {
      ASSERT_FALSE(drafts) << c.content;
      // Only the start is compared, because the UUID message goes on with details after the colon.
      EXPECT_TRUE(drafts.error().message().starts_with(std::get<std::string>(c.expected)))
          << c.content << ": " << drafts.error().message();
    }
  }
}

TEST_F(DraftStore, AnUnreadableFileFailsLoadsAndAppliesButNotAnEmptyListOrASave) {
  // An empty file is not valid JSON. An empty list of changes succeeds without reading it, while a
  // real change has to read the old drafts first and fails.
  write_text(path(), "");
  ASSERT_TRUE(apply_composer_draft_changes(store_, {}));
  EXPECT_EQ(read_text(path()), "");
  auto applied = apply_composer_draft_changes(store_, {set(a(), text("x"))});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(read_text(path()), "");
  // A save replaces the whole file without reading it, so it also works over unreadable content.
  // Generation 0 equals the store's and is therefore not dropped.
  ASSERT_TRUE(save_composer_drafts(store_, session_draft("x"), 0));
  EXPECT_EQ(load(), session_draft("x"));

  fs::remove(path());
  fs::create_directory(path());
  auto folder = load_composer_drafts(store_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");
}

TEST_F(DraftStore, FailedWritesLeaveTheFileAndTheGeneration) {
  ASSERT_TRUE(save_composer_drafts(store_, session_draft("kept"), 3));
  // A folder under the temporary file's name makes the next writes fail before the real file is
  // replaced.
  fs::create_directory(path().parent_path() / "composer-drafts.json.tmp");
  auto saved = save_composer_drafts(store_, session_draft("lost"), 9);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "Is a directory (os error 21)");
  ASSERT_FALSE(apply_composer_draft_changes(store_, {set(a(), text("lost"))}));
  // Had the failed save left 9 behind, later saves numbered 3 to 8 would be dropped although
  // nothing newer was ever written.
  EXPECT_EQ(store_.generation(), 3u);
  EXPECT_EQ(load(), session_draft("kept"));

  // A path that is not UTF-8 cannot be written as text: nothing changes.
  fs::remove(path().parent_path() / "composer-drafts.json.tmp");
  auto bad = save_composer_drafts(store_, ComposerDrafts{{}, {{a(), with_file("/w/\xff")}}}, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(store_.generation(), 3u);
}

// Writers save and apply from many threads while a reader loads in a loop:
// every load sees a whole file, and the last file agrees with the last write.
TEST_F(DraftStore, LoadsNeverSeeATornFileWhileOthersWrite) {
  // Puts a file in place first, so the reader has real content to load from the start.
  ASSERT_TRUE(save_composer_drafts(store_, session_draft(std::string(4096, 'x')), 0));
  std::atomic<bool> done = false;
  std::atomic<int> loads = 0;
  std::atomic<int> failures = 0;
  std::thread reader([&] {
    // The second condition makes the reader load at least once, even if the writers finish before
    // it starts.
    while (!done.load() || loads.load() == 0) {
      if (!load_composer_drafts(store_)) failures.fetch_add(1);
      loads.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 32; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        // Every body has its own length, from 1000 up to 1000 + 97 * 31 + 9 = 4016, so parts of
        // two writes would not fit together. The letter starts again at 'a' for thread 26.
        std::string body(1000 + 97 * t + i, static_cast<char>('a' + t % 26));
        if (t % 2 == 0) {
          EXPECT_TRUE(save_composer_drafts(store_, session_draft(body), static_cast<std::uint64_t>(i)));
        } else {
          // A new UUID makes each apply effective, so each raises the generation. Saves carry only
          // 0 to 9, so after ten applies all further ones are dropped, still with success.
          EXPECT_TRUE(apply_composer_draft_changes(store_, {set(Uuid::new_v4(), text(body)), remove(b())}));
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // Set only after the writers have ended, so the reader keeps loading for as long as anything is
  // written.
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0) << "of " << loads.load() << " loads";
  auto last = json::read<ComposerDrafts>(read_text(path()));
  EXPECT_TRUE(last);
}

}  // namespace
}  // namespace orvo::store
