/*
 * Tests the sweep that deletes old blob files and attachment folders which no stored text refers
 * to. The fixture builds a data folder with a task database, a blob store and the paths derived
 * from them. Tests then plant entries of a chosen age, put references into database rows or the
 * drafts file, run the sweep and look at what is left on disk. References have to be in place
 * before the sweep runs, because it judges entries by what is stored at that moment. The reference
 * scanner and the age cutoff are also tested alone, without the fixture.
 */
#include "store/blob_sweep.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "store/blob_store.hpp"
#include "store/task_database.hpp"
#include "platform/files.hpp"
#include "tests/support/file_age.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::set_mtime_ago;
using test_support::TempDir;

// The two ages lie well to either side of the one-hour cutoff, so a slow test run cannot push an
// entry across it.
constexpr auto kRecent = std::chrono::seconds(30min);
constexpr auto kOld = std::chrono::seconds(2h);

struct BlobSweep : ::testing::Test {
  TempDir dir;
  // Built from dir, so it has to stay declared after it: members are initialised in declaration
  // order.
  fs::path data = dir.path() / "data";
  BlobSweepPaths paths;

  // Opening the database once creates its file. Without it every sweep would stop before deleting
  // anything, as DeletesNothingWithoutEveryStoredReference shows.
  void SetUp() override {
    StorePaths store;
    store.database_path = data / "app.db";
    store.blob_store = std::make_shared<BlobStore>(data / "blobs");
    paths = derive_attachment_paths(store);
    fs::create_directories(data);
    ASSERT_TRUE(open_task_database(paths.database_path));
  }

  // Expects a statement with two parameters: ?1 takes a new row number as text and ?2 the given
  // value. The connection is local, so it is released before the test goes on to sweep. A failed
  // ASSERT here leaves only this helper, not the calling test.
  void run(const char* sql_format, std::string_view value) {
    auto db = open_task_database(paths.database_path);
    ASSERT_TRUE(db);
    auto insert = db->prepare(sql_format);
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_text(1, std::to_string(++rows_)));
    ASSERT_TRUE(insert->bind_text(2, value));
    ASSERT_TRUE(insert->run());
  }
  void store_record(std::string_view json) { run("INSERT INTO session_details(session_id, data) VALUES(?1, ?2)", json); }
  // The reference goes into the attachments column while content stays empty, so only that column
  // can protect the entry it names.
  void store_message_attachments(std::string_view json) {
    run("INSERT INTO messages(session_id, position, id, role, content, display_content, attachments, created_at, "
        "streaming) VALUES('s', 0, ?1, 'user', '', NULL, ?2, 0, 0)",
        json);
  }

  // Files go into a subfolder named by the first two characters, so "aa00000000000001.png" becomes
  // blobs/aa/aa00000000000001.png. The age is set last because writing the file renews its time.
  fs::path blob(std::string_view name, std::chrono::seconds age) {
    const fs::path path = data / "blobs" / std::string(name.substr(0, 2)) / std::string(name);
    EXPECT_TRUE(platform::replace_json_file(path, "bytes"));
    EXPECT_TRUE(set_mtime_ago(path, age));
    return path;
  }
  // The age is put on the folder itself, after its contents exist, since adding an entry renews a
  // folder's time. The file inside stays new, yet old folders are still swept, so it is the
  // folder's own time that counts.
  fs::path attachment(std::string_view name, std::chrono::seconds age) {
    const fs::path folder = data / "attachments" / std::string(name);
    EXPECT_TRUE(platform::replace_json_file(folder / "notes" / "plan.txt", "plan"));
    EXPECT_TRUE(set_mtime_ago(folder, age));
    return folder;
  }

  // Raised before use, so the ids within one test run 1, 2, 3 and never collide.
  int rows_ = 0;
};

TEST(CollectQuotedReferences, ReadsFromThePrefixToTheNextQuote) {
  struct Case {
    std::string_view text;
    std::vector<std::string> references;
  };
  // A reference may start in the middle of a string and ends before the next double quote, or at
  // the end of the text if there is none. In the fifth case a quote follows the prefix at once,
  // which yields the bare prefix, and the scan still goes on to find the second reference.
  const Case cases[] = {
      {R"({"a":"orvo-blob:aa.png","b":"orvo-blob:bb.png"})", {"orvo-blob:aa.png", "orvo-blob:bb.png"}},
      {R"({"caption":"see orvo-blob:cc.png"})", {"orvo-blob:cc.png"}},
      {R"("orvo-blob:")", {"orvo-blob:"}},
      {"orvo-blob:dd.png at the end", {"orvo-blob:dd.png at the end"}},
      {R"(orvo-blob:"orvo-blob:ee.png")", {"orvo-blob:", "orvo-blob:ee.png"}},
      {R"({"a":"orvo-attachment:x"})", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    ReferenceSet found;
    collect_quoted_references(c.text, "orvo-blob:", found);
    EXPECT_EQ(found, ReferenceSet(c.references.begin(), c.references.end())) << c.text;
  }
}

TEST(SweepCutoff, IsOneHourBeforeNowButNeverBeforeTheEpoch) {
  // Three hours after the epoch gives a cutoff at two hours. Thirty minutes after it would give a
  // time before the epoch, so the result is held at the epoch.
  const std::chrono::system_clock::time_point epoch{};
  EXPECT_EQ(sweep_cutoff(epoch + 3h), epoch + 2h);
  EXPECT_EQ(sweep_cutoff(epoch + 30min), epoch);
}

TEST_F(BlobSweep, DeletesOnlyOldEntriesThatNothingStoredNames) {
  const auto young = blob("aa00000000000001.png", kRecent);
  const auto unnamed = blob("aa00000000000002.png", kOld);
  const auto in_record = blob("bb00000000000003.png", kOld);
  const auto in_message = blob("cc00000000000004.png", kOld);
  const auto in_draft = blob("dd00000000000005.png", kOld);
  // A temporary file left in a blob subfolder is removed once old, just like an unnamed blob.
  const auto leftover = blob("ee00000000000006.0123456789abcdef.tmp", kOld);
  const auto after_text = blob("ff12.png", kOld);
  // Old and unnamed, but it lies directly in the blobs folder and not in a two-character
  // subfolder, so the sweep leaves it.
  const fs::path loose = data / "blobs" / "loose.png";
  ASSERT_TRUE(platform::replace_json_file(loose, "x"));
  ASSERT_TRUE(set_mtime_ago(loose, kOld));
  // The outside file can be reached as blobs/zz/zz00000000000007.png through the link. Its
  // survival shows that nothing is deleted through a linked folder.
  fs::create_directories(dir.path() / "elsewhere");
  ASSERT_TRUE(platform::replace_json_file(dir.path() / "elsewhere" / "zz00000000000007.png", "x"));
  ASSERT_TRUE(set_mtime_ago(dir.path() / "elsewhere" / "zz00000000000007.png", kOld));
  fs::create_directory_symlink(dir.path() / "elsewhere", data / "blobs" / "zz");

  const std::string named = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const auto attachment_young = attachment("11111111-1111-4111-8111-111111111111", kRecent);
  const auto attachment_unnamed = attachment("22222222-2222-4222-8222-222222222222", kOld);
  const auto attachment_named = attachment(named, kOld);
  // The folder is spelled with braces and capitals while the record names it in plain small
  // letters. It must be kept although the two texts differ.
  const auto attachment_upper = attachment("{33333333-AAAA-4333-8333-333333333333}", kOld);
  // Old staging folders are left alone, unlike leftover temporary blobs, and so are folders whose
  // name is not a UUID.
  const auto staging = attachment(".44444444-4444-4444-8444-444444444444.tmp", kOld);
  const auto not_uuid = attachment("not-a-uuid", kOld);

  store_record(R"({"image":"orvo-blob:bb00000000000003.png","caption":"see orvo-blob:ff12.png",)"
               R"("files":["orvo-attachment:33333333-aaaa-4333-8333-333333333333"]})");
  store_message_attachments(R"([{"blob":"orvo-blob:cc00000000000004.png"},{"ref":"orvo-attachment:)" + named +
                            R"("}])");
  ASSERT_TRUE(platform::replace_json_file(paths.composer_drafts_path,
                                          R"({"sessions":{"x":{"blob_reference":"orvo-blob:dd00000000000005.png"}}})"));

  run_blob_sweep(paths);

  for (const auto& kept : {young, in_record, in_message, in_draft, after_text, loose,
                           dir.path() / "elsewhere" / "zz00000000000007.png"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(unnamed));
  EXPECT_FALSE(fs::exists(leftover));
  // Looks for the nested file, so a folder that was kept but emptied would fail too.
  for (const auto& kept : {attachment_young, attachment_named, attachment_upper, staging, not_uuid}) {
    EXPECT_TRUE(fs::exists(kept / "notes" / "plan.txt")) << kept;
  }
  EXPECT_FALSE(fs::exists(attachment_unnamed));

  // Once its only draft is gone, the next sweep takes it.
  ASSERT_TRUE(platform::replace_json_file(paths.composer_drafts_path, "{}"));
  run_blob_sweep(paths);
  EXPECT_FALSE(fs::exists(in_draft));
  EXPECT_TRUE(fs::exists(in_record));
}

// Each stage makes one source of references unreadable and then sweeps. Both entries are old and
// unnamed, so they survive only if the sweep gives up altogether: a source it cannot read might
// hold the one reference that matters.
TEST_F(BlobSweep, DeletesNothingWithoutEveryStoredReference) {
  const auto old_blob = blob("aa00000000000002.png", kOld);
  const auto old_attachment = attachment("22222222-2222-4222-8222-222222222222", kOld);
  auto nothing_deleted = [&] { return fs::exists(old_blob) && fs::exists(old_attachment); };

  // A drafts file that exists but cannot be read.
  fs::create_directories(paths.composer_drafts_path);
  run_blob_sweep(paths);
  EXPECT_TRUE(nothing_deleted());
  fs::remove(paths.composer_drafts_path);

  // Drafts that are not UTF-8.
  ASSERT_TRUE(platform::replace_json_file(paths.composer_drafts_path, "{\"x\":\"\xff\"}"));
  run_blob_sweep(paths);
  EXPECT_TRUE(nothing_deleted());
  fs::remove(paths.composer_drafts_path);

  // A stored value that is not text.
  {
    // The inner scope releases this connection before the sweep runs and before the database file
    // is removed.
    auto db = open_task_database(paths.database_path);
    ASSERT_TRUE(db);
    // This row is not taken back by itself. It disappears with the database file in the next
    // stage, so that stage has to come before the final sweep.
    ASSERT_TRUE(db->execute("INSERT INTO session_details(session_id, data) VALUES('b', X'FF00')"));
  }
  run_blob_sweep(paths);
  EXPECT_TRUE(nothing_deleted());

  // No database: none is created.
  fs::remove(paths.database_path);
  run_blob_sweep(paths);
  EXPECT_TRUE(nothing_deleted());
  EXPECT_FALSE(fs::exists(paths.database_path));

  // With every source readable again, both go.
  ASSERT_TRUE(open_task_database(paths.database_path));
  // The drafts file is still absent here and the sweep goes ahead: a missing drafts file means no
  // drafts, while a missing database stops everything.
  run_blob_sweep(paths);
  EXPECT_FALSE(fs::exists(old_blob));
  EXPECT_FALSE(fs::exists(old_attachment));
}

TEST_F(BlobSweep, KeepsWhatWasRenewedAfterTheListing) {
  const auto renewed = blob("aa00000000000001.png", kOld);
  const auto old_blob = blob("aa00000000000002.png", kOld);
  const auto renewed_attachment = attachment("11111111-1111-4111-8111-111111111111", kOld);
  const auto old_attachment = attachment("22222222-2222-4222-8222-222222222222", kOld);
  // The callback gets the name of an entry that is already listed as old, and renewing it there
  // stands for another writer using it during the sweep. The entry survives only because its age
  // is looked at again after the callback.
  run_blob_sweep(paths, [&](const std::string& name) {
    if (name == renewed.filename()) {
      ASSERT_TRUE(set_mtime_ago(renewed, 0s));
    }
    if (name == renewed_attachment.filename()) {
      ASSERT_TRUE(set_mtime_ago(renewed_attachment, 0s));
    }
  });
  EXPECT_TRUE(fs::exists(renewed));
  EXPECT_TRUE(fs::exists(renewed_attachment));
  EXPECT_FALSE(fs::exists(old_blob));
  EXPECT_FALSE(fs::exists(old_attachment));
}

TEST_F(BlobSweep, AStoreAgainGivesABlobAFreshHour) {
  BlobStore& store = *paths.blob_store;
  const std::vector<std::uint8_t> content{1, 2, 3};
  const auto reference = store_blob(store, "image/png", content);
  ASSERT_TRUE(reference);
  const fs::path file = *resolve_blob_reference(store, *reference);
  // Storing the same bytes again has to renew the existing file's time. Nothing names this blob,
  // so with its two-hour age it would be swept.
  ASSERT_TRUE(set_mtime_ago(file, kOld));
  ASSERT_TRUE(store_blob(store, "image/png", content));
  run_blob_sweep(paths);
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace orvo::store
