/*
 * Exercises the attachment store: importing files and folders by path or as base64 uploads, and
 * reading them back through a reference. Each import gets its own folder under the attachments
 * root, named by an id, and the reference is a fixed prefix followed by that id. The tests pin the
 * rules for names, entry paths, sizes and counts, and count the root's entries to show that
 * refused imports leave no staging folder. Reading back takes both a reference and a path, and the
 * path must lie inside the folder the reference names.
 */
#include "store/attachment_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "platform/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::store {
namespace {

namespace fs = std::filesystem;
using protocol::AttachmentUpload;
using protocol::AttachmentUploadEntry;
using protocol::attachment_upload::Directory;
using protocol::attachment_upload::File;
using test_support::TempDir;

// ASSERT macros return from the function they stand in, so a helper that uses them must return
// void, and a failure here does not stop the calling test.
void write_source_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // Used as a plain file writer: the text need not be JSON.
  ASSERT_TRUE(platform::replace_json_file(path, text));
}

// ftruncate sets the length without writing data, so files at the size limits cost little time or
// disk space.
void make_sparse(const fs::path& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Everything under the attachments folder, staging folders included.
std::size_t entries_under(const fs::path& dir) {
  // Just the direct children are counted, so one import is one entry however many files it holds.
  // A missing folder counts as zero, because directory_iterator would throw on it.
  if (!fs::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The marker lets an unexpected success show up as a text mismatch, without asking a successful
// result for its error.
std::string error_of(const Result<StoredAttachment>& result) {
  return result ? std::string("(imported)") : result.error().message();
}

AttachmentUpload folder_upload(std::vector<std::pair<std::string, std::string>> entries) {
  Directory folder;
  // Order, repeats and backslashes are kept as given; the upload tests depend on all three.
  for (auto& [path, text] : entries) folder.entries.push_back({fs::path(path), base64_encode(text)});
  return folder;
}

struct AttachmentStore : ::testing::Test {
  // Must stay the first member: the two paths below are built from it, and members are initialised
  // in declaration order. Neither path is created here.
  TempDir dir;
  fs::path attachments = dir.path() / "data" / "attachments";
  fs::path source = dir.path() / "source";
};

TEST(CheckAttachmentName, AcceptsOnePlainComponent) {
  struct Case {
    std::string_view name;
    const char* accepted;  // nullptr: refused
  };
  // Trailing separators of both kinds are dropped first, so "notes//" passes as "notes"; a
  // separator that remains refuses the name. A letter with a colon is refused even on systems
  // without drives, and so is "\xff", which is not valid UTF-8. The explicit length 3 keeps the
  // NUL byte, where a plain literal would end at "a".
  const Case cases[] = {
      {"notes.txt", "notes.txt"}, {"notes\\", "notes"},   {"notes/", "notes"},  {"notes//", "notes"},
      {"a\\b", nullptr},          {"a/b", nullptr},       {"..", nullptr},      {".", nullptr},
      {"C:x", nullptr},           {"c:", nullptr},        {"", nullptr},        {"/notes", nullptr},
      {"\\notes", nullptr},       {"./notes", nullptr},   {"\xff.txt", nullptr},
      {std::string_view("a\0b", 3), nullptr},
  };
  for (const auto& c : cases) {
    auto checked = check_attachment_name(c.name);
    if (c.accepted) {
      EXPECT_EQ(checked.value_or("(refused)"), c.accepted) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message(), "invalid attachment name") << c.name;
    }
  }
}

TEST(CheckAttachmentEntryPath, KeepsEntriesInsideTheFolder) {
  struct Case {
    std::string_view path;
    const char* accepted;
  };
  // Backslashes become slashes, and empty or "." components after the first are dropped: "a/./b"
  // gives "a/b". A leading "." is refused, and so is ".." wherever it stands, even in "a/../b",
  // which would stay inside the folder.
  const Case cases[] = {
      {"a\\b", "a/b"},     {"a/b", "a/b"},      {"a//b/", "a/b"},   {"a/./b", "a/b"},  {"x", "x"},
      {"..\\x", nullptr},  {"\\x", nullptr},    {"/x", nullptr},    {"./x", nullptr},  {"", nullptr},
      {"a/../b", nullptr}, {"C:x", nullptr},    {"a/..", nullptr},  {std::string_view("a\0b", 3), nullptr},
  };
  for (const auto& c : cases) {
    auto checked = check_attachment_entry_path(c.path);
    if (c.accepted) {
      EXPECT_EQ(checked.value_or("(refused)"), fs::path(c.accepted)) << c.path;
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error().message(), "attachment entry escapes its root") << c.path;
    }
  }
}

TEST_F(AttachmentStore, ImportsAFileByPath) {
  write_source_text(source / "plan.txt", "the plan");
  auto stored = import_path_attachment(attachments, (source / "plan.txt").string());
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->reference.starts_with("orvo-attachment:"));
  // The prefix "orvo-attachment:" is 16 characters long. The rest is a UUID of 32 hex digits and 4
  // hyphens, 36 in all.
  const std::string id = stored->reference.substr(16);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(stored->path, attachments / id / "plan.txt");
  EXPECT_EQ(stored->name, "plan.txt");
  EXPECT_FALSE(stored->is_dir);
  EXPECT_EQ(platform::read_file(stored->path).value(), "the plan");
  EXPECT_EQ(entries_under(attachments), 1u);  // no staging folder left
}

TEST_F(AttachmentStore, PathRefusalsTouchNothing) {
  // On POSIX a path is absolute only if it starts with a slash, so the drive form counts as
  // relative too.
  for (std::string_view path : {"C:relative\\file", "relative/file", ""}) {
    EXPECT_EQ(error_of(import_path_attachment(attachments, path)), "daemon attachment path must be absolute")
        << path;
  }
  EXPECT_EQ(error_of(import_path_attachment(attachments, (source / "missing").string())),
            "No such file or directory (os error 2)");
  // The root folder has no last component that could serve as a name.
  EXPECT_EQ(error_of(import_path_attachment(attachments, "/")), "invalid attachment name");
  // A backslash is an ordinary character in a POSIX file name, so this file does exist and it is
  // the name check that refuses it.
  write_source_text(source / "a\\b", "x");
  EXPECT_EQ(error_of(import_path_attachment(attachments, (source / "a\\b").string())), "invalid attachment name");
  // Each of these refusals comes before the attachments folder is made.
  EXPECT_FALSE(fs::exists(attachments));
}

TEST_F(AttachmentStore, ALinkByItsOwnPathImportsItsTarget) {
  write_source_text(source / "real.txt", "target");
  fs::create_symlink(source / "real.txt", source / "link.txt");
  auto stored = import_path_attachment(attachments, (source / "link.txt").string());
  ASSERT_TRUE(stored) << stored.error().message();
  // The link is resolved before the name is taken, so both name and content are the target's.
  EXPECT_EQ(stored->name, "real.txt");
  EXPECT_EQ(platform::read_file(stored->path).value(), "target");
}

TEST_F(AttachmentStore, AFolderIsCopiedWithoutLinksFifosOrSockets) {
  write_source_text(source / "docs" / "a.txt", "a");
  write_source_text(source / "docs" / "sub" / "deeper" / "b.txt", "b");
  fs::create_directories(source / "docs" / "empty");
  fs::create_symlink("/etc/passwd", source / "docs" / "link");
  // This link leads to a folder that contains docs itself, so a copy that followed it would
  // descend without end.
  fs::create_directory_symlink(dir.path(), source / "docs" / "sub" / "loop");
  ASSERT_EQ(::mkfifo((source / "docs" / "fifo").c_str(), 0600), 0);

  auto stored = import_path_attachment(attachments, (source / "docs").string());
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->is_dir);
  std::vector<std::string> copied;
  for (const auto& entry : fs::recursive_directory_iterator(stored->path)) {
    copied.push_back(fs::relative(entry.path(), stored->path).string());
  }
  // Directory iteration has no fixed order, so the list is sorted before comparing. Note that the
  // empty folder is copied too.
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{"a.txt", "empty", "sub", "sub/deeper", "sub/deeper/b.txt"}));
  EXPECT_EQ(platform::read_file(stored->path / "sub" / "deeper" / "b.txt").value(), "b");
}

TEST_F(AttachmentStore, TopLevelFifosAndDevicesAreRefusedAtOnce) {
  fs::create_directories(source);
  ASSERT_EQ(::mkfifo((source / "fifo").c_str(), 0600), 0);
  // Opening a FIFO that has no writer blocks, and /dev/zero has no end, so the refusal must rest
  // on the file type and not on an attempt to read.
  for (const fs::path& path : {source / "fifo", fs::path("/dev/zero")}) {
    EXPECT_EQ(error_of(import_path_attachment(attachments, path.string())),
              "attachment is not a regular file or folder")
        << path;
  }
  EXPECT_EQ(entries_under(attachments), 0u);
}

TEST_F(AttachmentStore, FileSizeLimit) {
  fs::create_directories(source);
  // 33,554,432 is 32 * 1024 * 1024. The limit is inclusive: this size passes and one byte more is
  // refused.
  make_sparse(source / "exact.bin", 33'554'432);
  make_sparse(source / "over.bin", 33'554'433);
  auto exact = import_path_attachment(attachments, (source / "exact.bin").string());
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(fs::file_size(exact->path), 33'554'432u);
  EXPECT_EQ(error_of(import_path_attachment(attachments, (source / "over.bin").string())),
            "attachment is larger than 32 MB");
  EXPECT_EQ(entries_under(attachments), 1u);
}

TEST_F(AttachmentStore, FolderLimits) {
  fs::create_directories(source / "many");
  // 4096 files is the highest count accepted; "one-more" below makes it 4097.
  for (int i = 0; i < 4096; ++i) make_sparse(source / "many" / std::to_string(i), 0);
  auto full = import_path_attachment(attachments, (source / "many").string());
  ASSERT_TRUE(full) << full.error().message();
  make_sparse(source / "many" / "one-more", 0);
  EXPECT_EQ(error_of(import_path_attachment(attachments, (source / "many").string())),
            "attachment directory contains too many files");

  fs::create_directories(source / "big" / "inner");
  // Each file is 20 MiB and under the limit for one file, but together they make 40 MiB. The
  // second lies in a subfolder, so the total has to run across levels.
  make_sparse(source / "big" / "first", 20 << 20);
  make_sparse(source / "big" / "inner" / "second", 20 << 20);
  EXPECT_EQ(error_of(import_path_attachment(attachments, (source / "big").string())),
            "attachment directory is too large");
  EXPECT_EQ(entries_under(attachments), 1u);  // the first import only
}

TEST_F(AttachmentStore, UploadsAFile) {
  auto stored = import_uploaded_attachment(attachments, "notes\\", File{base64_encode(std::string_view("hi"))});
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->name, "notes");
  EXPECT_FALSE(stored->is_dir);
  EXPECT_EQ(platform::read_file(stored->path).value(), "hi");
  // Uploaded names pass the same check as names taken from paths, with the same text on refusal.
  for (std::string_view name : {"a\\b", "a/b", "..", "C:x"}) {
    EXPECT_EQ(error_of(import_uploaded_attachment(attachments, name, File{""})), "invalid attachment name") << name;
  }
}

TEST_F(AttachmentStore, UploadFaultsLeaveNothingBehind) {
  struct Case {
    AttachmentUpload upload;
    std::string error;
  };
  const std::string over(33'554'433, 'x');
  Directory too_many;
  // All 4097 entries have the same path, so the limit counts entries and not distinct files.
  too_many.entries.resize(4097, AttachmentUploadEntry{"f", ""});
  std::vector<Case> cases;
  // The decoder names the bad byte by its value and offset: 32 is the space at offset 2. "AAE"
  // fails because 3 is not a multiple of 4.
  cases.push_back({File{"AA E="}, "Invalid symbol 32, offset 2."});
  cases.push_back({File{"AAE"}, "Invalid input length: 3"});
  // Three symbols carry 18 bits for 2 bytes, so the low two bits of the last must be zero. E is 4
  // (000100) and would pass; F is 5 (000101) and does not. 70 is the ASCII code of F.
  cases.push_back({File{"AAF="}, "Invalid last symbol 70, offset 2."});
  cases.push_back({File{base64_encode(over)}, "attachment is larger than 32 MB"});
  // The good entry comes first, so by the time the bad one is met there may be staged content to
  // remove.
  Directory bad_entry = std::get<Directory>(folder_upload({{"ok", "x"}}));
  bad_entry.entries.push_back({"bad", "AA E="});
  cases.push_back({bad_entry, "Invalid symbol 32, offset 2."});
  cases.push_back({too_many, "attachment directory contains too many files"});
  // Two entries of 20 MiB exceed the limit together. An upload reports this with the text for a
  // single file, where an import by path says that the directory is too large.
  cases.push_back({folder_upload({{"a", std::string(20 << 20, 'a')}, {"b", std::string(20 << 20, 'b')}}),
                   "attachment is larger than 32 MB"});
  for (std::string_view escaping : {"..\\x", "\\x", "./x", ""}) {
    cases.push_back({folder_upload({{"fine", "x"}, {std::string(escaping), "x"}}), "attachment entry escapes its root"});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(import_uploaded_attachment(attachments, "upload", c.upload)), c.error);
  }
  // Checked once after all the cases, so a leftover from even one of them fails the test.
  EXPECT_EQ(entries_under(attachments), 0u);
}

TEST_F(AttachmentStore, UploadsAFolder) {
  // "a\\b" and "a/c" end up in the same folder, so separators are unified before folders are made.
  // "top" is sent twice, and the later entry wins.
  auto stored = import_uploaded_attachment(
      attachments, "docs", folder_upload({{"a\\b", "one"}, {"a/c", "two"}, {"top", "first"}, {"top", "second"}}));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->is_dir);
  EXPECT_EQ(platform::read_file(stored->path / "a" / "b").value(), "one");
  EXPECT_EQ(platform::read_file(stored->path / "a" / "c").value(), "two");
  EXPECT_EQ(platform::read_file(stored->path / "top").value(), "second");

  // An upload with no entries is valid and still creates its folder.
  auto empty = import_uploaded_attachment(attachments, "empty", Directory{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(fs::is_directory(empty->path));
  EXPECT_TRUE(fs::is_empty(empty->path));
}

TEST_F(AttachmentStore, ReadsAFileInsideItsAttachment) {
  auto stored = import_uploaded_attachment(attachments, "docs", folder_upload({{"notes\\plan.txt", "plan"}}));
  ASSERT_TRUE(stored);
  auto other = import_uploaded_attachment(attachments, "other", folder_upload({{"x", "x"}}));
  ASSERT_TRUE(other);
  // The stored path is root/id/docs, so its parent is the folder the reference stands for.
  const fs::path folder = stored->path.parent_path();
  const std::string id = stored->reference.substr(16);
  std::string upper = id;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string file = (stored->path / "notes" / "plan.txt").string();
  // Upper case and braces are other spellings of the same UUID, and each must lead to the folder
  // named in lower case.
  for (const std::string& reference :
       {stored->reference, "orvo-attachment:" + upper, "orvo-attachment:{" + id + "}"}) {
    auto bytes = resolve_attachment_reference(attachments, reference, file);
    EXPECT_EQ(bytes.value_or("(failed)"), "plan") << reference;
  }
  EXPECT_EQ(resolve_attachment_folder(attachments, "orvo-attachment:" + upper), folder);

  struct Case {
    std::string reference;
    std::string path;
    std::string error;
  };
  // The first three paths start with the attachment's folder but name the folder itself or contain
  // "..", which is refused even where it would lead back to a real file. The next two lie outside
  // that folder and get another text. The last one passes the checks and fails when the file is
  // opened.
  const Case cases[] = {
      {stored->reference, folder.string(), "attachment entry escapes its root"},
      {stored->reference, folder.string() + "/", "attachment entry escapes its root"},
      {stored->reference, folder.string() + "/docs/../docs/notes/plan.txt", "attachment entry escapes its root"},
      {stored->reference, (other->path / "x").string(), "attachment path does not belong to its reference"},
      {stored->reference, "relative/docs", "attachment path does not belong to its reference"},
      {"orvo-attachment:not-a-uuid", file, "invalid attachment reference"},
      {"orvo-blob:" + id, file, "invalid attachment reference"},
      {stored->reference, (stored->path / "missing").string(), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto bytes = resolve_attachment_reference(attachments, c.reference, c.path);
    ASSERT_FALSE(bytes) << c.path;
    EXPECT_EQ(bytes.error().message(), c.error) << c.path;
  }
}

}  // namespace
}  // namespace orvo::store
