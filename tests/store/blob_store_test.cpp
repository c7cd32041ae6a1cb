/*
 * Exercises the blob store, which names a file by 16 hex digits derived from its bytes plus an
 * extension chosen by MIME type, and keeps it in a subfolder named by the first two bytes of that
 * name. Storing the same content again reuses the file, so several callers may store at once.
 * externalize_data_uri builds on this: it swaps a large base64 data URI for a blob reference and
 * returns the text unchanged when it does not apply or the store fails. Some tests plant a file
 * under the computed name first, to reach cases that ordinary content would not.
 */
#include "store/blob_store.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "platform/files.hpp"
#include "tests/support/file_age.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::store {
namespace {

namespace fs = std::filesystem;
using test_support::set_mtime_ago;
using test_support::TempDir;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  // Multiplying by the odd 131 runs through all 256 byte values before repeating, and i >> 11
  // shifts the sequence every 2048 bytes, so misplaced blocks show. With seed 1, byte 0 is 1 and
  // byte 2048 is 2.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + seed + (i >> 11));
  return out;
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// `size` counts the bytes before encoding. The seed is always 7, so a test can rebuild the content
// with pattern(size, 7).
std::string data_uri(std::string_view header, std::size_t size) {
  return "data:" + std::string(header) + "," + base64_encode(pattern(size, 7));
}

TEST(BlobName, FollowsTheKeyAndTheMimeTable) {
  EXPECT_EQ(blob_name("image/png", bytes_of("abc")), "3db9cf35789e2374.png");
  // The digits are the same as for image/png: the MIME type decides only the extension, and its
  // lookup is case-sensitive.
  EXPECT_EQ(blob_name("image/PNG", bytes_of("abc")), "3db9cf35789e2374.bin");
  EXPECT_TRUE(blob_name("image/png", {}).starts_with("cbf29ce484222325."));
  struct Case {
    std::string_view mime;
    std::string_view extension;
  };
  // The whole MIME text must match, so a parameter or a leading space gives "bin". Aliases share
  // one extension, as with jpeg and jpg.
  const Case cases[] = {
      {"image/png", "png"},   {"image/jpeg", "jpg"},        {"image/jpg", "jpg"},         {"image/gif", "gif"},
      {"image/webp", "webp"}, {"image/bmp", "bmp"},         {"image/svg+xml", "svg"},     {"image/ico", "ico"},
      {"image/tiff", "tiff"}, {"image/tif", "tiff"},        {"image/x-portable-anymap", "pnm"},
      {"", "bin"},            {"image/png; q=1", "bin"},    {" image/png", "bin"},        {"text/plain", "bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(blob_extension(c.mime), c.extension) << c.mime;
}

TEST(StoreBlob, WritesThePrivateFileAndReturnsItsReference) {
  TempDir dir;
  BlobStore store(dir.path() / "blobs");
  auto reference = store_blob(store, "image/png", bytes_of("abc"));
  ASSERT_TRUE(reference) << reference.error().message();
  EXPECT_EQ(*reference, "orvo-blob:3db9cf35789e2374.png");
  const fs::path file = dir.path() / "blobs" / "3d" / "3db9cf35789e2374.png";
  EXPECT_EQ(platform::read_file(file).value(), "abc");
  EXPECT_EQ(resolve_blob_reference(store, *reference), file);
  // st_mode also holds the file type, so the mask leaves just the permission bits to compare.
  EXPECT_EQ(stat_of(file).st_mode & 0777, 0600u);
  EXPECT_EQ(stat_of(file.parent_path()).st_mode & 0777, 0700u);
  // Only the blob: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(StoreBlob, ReuseWritesNothingAndRenewsTheMtime) {
  TempDir dir;
  BlobStore store(dir.path() / "blobs");
  const auto content = pattern(5000, 1);
  const std::string reference = store_blob(store, "image/gif", content).value();
  const fs::path file = *resolve_blob_reference(store, reference);
  // Backdating the file makes a renewed mtime easy to tell from the one it got when first written.
  ASSERT_TRUE(set_mtime_ago(file, std::chrono::hours(2)));
  const auto before = stat_of(file);
  const auto started = ::time(nullptr);

  EXPECT_EQ(store_blob(store, "image/gif", content).value(), reference);
  const auto after = stat_of(file);
  // Writing a new file and renaming it over the old one would change the inode.
  EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced
  EXPECT_GE(after.st_mtim.tv_sec, started);
}

TEST(StoreBlob, ReplacesAFileOfAnotherSize) {
  TempDir dir;
  BlobStore store(dir.path() / "blobs");
  const auto content = bytes_of("the real content");
  // The path is put together by hand because nothing has been stored yet that could return a
  // reference.
  const fs::path file = dir.path() / "blobs" / blob_name("", content).substr(0, 2) / blob_name("", content);
  // A file of another length cannot hold this content, so the store overwrites it instead of
  // reporting a collision.
  ASSERT_TRUE(platform::replace_json_file(file, "short"));
  ASSERT_TRUE(store_blob(store, "", content));
  EXPECT_EQ(platform::read_file(file).value(), "the real content");
}

TEST(StoreBlob, SameSizeOtherBytesIsACollisionThatKeepsTheFile) {
  TempDir dir;
  BlobStore store(dir.path() / "blobs");
  const auto content = pattern(9000, 3);
  const std::string name = blob_name("image/png", content);
  const fs::path file = dir.path() / "blobs" / name.substr(0, 2) / name;
  // With the length equal at 9000 bytes, only comparing the contents can tell the two apart.
  const std::string planted(9000, 'x');
  ASSERT_TRUE(platform::replace_json_file(file, planted));

  auto stored = store_blob(store, "image/png", content);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "blob name collision");
  EXPECT_EQ(platform::read_file(file).value(), planted);

  const std::string uri = "data:image/png;base64," + base64_encode(content);
  // 9000 bytes is enough for the payload to be moved, so the store is really tried, and its
  // collision makes the function give back the URI as it was.
  EXPECT_EQ(externalize_data_uri(store, uri), uri);
}

TEST(StoreBlob, ConcurrentStoresAlwaysNameCompleteFiles) {
  TempDir dir;
  BlobStore store(dir.path() / "blobs");
  // 4 MiB takes long enough to write that the threads overlap on the same file name.
  const auto shared = pattern(4 << 20, 9);
  constexpr int kThreads = 32;
  std::vector<std::vector<std::uint8_t>> own(kThreads);
  // Length and seed both differ by thread, so each also has content of its own.
  for (int i = 0; i < kThreads; ++i) own[i] = pattern(64 * 1024 + i, static_cast<std::uint8_t>(i));
  std::vector<std::string> shared_refs(kThreads), own_refs(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread waits until all 32 have arrived, so that the stores begin together.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      // A thread writes only its own slot in vectors sized beforehand, so no lock is needed. A
      // failure becomes an empty string, checked after the joins.
      shared_refs[i] = store_blob(store, "image/png", shared).value_or("");
      own_refs[i] = store_blob(store, "image/png", own[i]).value_or("");
    });
  }
  for (auto& t : threads) t.join();

  const std::string expected_shared(shared.begin(), shared.end());
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_FALSE(shared_refs[i].empty()) << i;
    EXPECT_EQ(platform::read_file(*resolve_blob_reference(store, shared_refs[i])).value(), expected_shared);
    ASSERT_FALSE(own_refs[i].empty()) << i;
    EXPECT_EQ(platform::read_file(*resolve_blob_reference(store, own_refs[i])).value(),
              std::string(own[i].begin(), own[i].end()));
  }
  for (const auto& entry : fs::recursive_directory_iterator(store.root())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST(ResolveBlobReference, RefusesWhatCouldLeaveItsFolder) {
  // This root need not exist: resolving builds a path without looking at the disk.
  BlobStore store("/data/blobs");
  // The prefix must match in case, and at least two bytes must follow it for the subfolder. Length
  // 15 is the 10-byte prefix plus 5 bytes, NUL included. In the last entry a cut after two bytes
  // would split a two-byte UTF-8 character.
  const std::string_view refused[] = {
      "orvo-blob:",       "orvo-blob:a",    "orvo-blob:ab/cd", "orvo-blob:ab\\cd",
      "orvo-blob:..png",  "orvo-blob:C:x",  "blob:abcd.png",   "ORVO-BLOB:abcd.png",
      std::string_view("orvo-blob:ab\0cd", 15), "orvo-blob:a\xc3\xa9x",
  };
  for (auto reference : refused) EXPECT_EQ(resolve_blob_reference(store, reference), std::nullopt) << reference;
  EXPECT_EQ(resolve_blob_reference(store, "orvo-blob:zz.txt"), fs::path("/data/blobs/zz/zz.txt"));
  // Here the first two bytes are one whole character, so the cut is allowed.
  EXPECT_EQ(resolve_blob_reference(store, "orvo-blob:\xc3\xa9x"), fs::path("/data/blobs/\xc3\xa9/\xc3\xa9x"));
}

TEST(ExternalizeDataUri, MovesOnlyLargeBase64Payloads) {
  TempDir dir;
  BlobStore store(dir.path() / "blobs");
  const std::string big_png = data_uri("image/png;base64", 8192);
  std::string with_break = big_png;
  // The header takes 22 characters, so position 100 lies inside the payload.
  with_break.insert(100, "\n");
  // 8192 leaves a remainder of 2 when divided by 3, so the encoding ends in one "=" and removing
  // it does change the text.
  std::string unpadded = data_uri("image/png;base64", 8192);
  while (unpadded.back() == '=') unpadded.pop_back();
  // 8191 bytes is one short of the smallest payload that is moved. The scheme and the base64
  // marker are both matched in lower case only.
  const std::string unchanged[] = {
      data_uri("image/png;base64", 8191),
      with_break,
      unpadded,
      "DATA:" + big_png.substr(5),
      data_uri("image/png;BASE64", 8192),
      data_uri("image/png", 8192),
      "orvo-blob:" + big_png,
      "no comma at all",
      "data,",
      "",
  };
  for (const auto& text : unchanged) {
    // Comparing inside EXPECT_TRUE keeps the long URIs out of a failure message.
    EXPECT_TRUE(externalize_data_uri(store, text) == text) << text.substr(0, 40);
  }
  // Leaving a text unchanged must not even create the store's folder.
  EXPECT_FALSE(fs::exists(store.root()));

  struct Case {
    std::string header;
    std::string_view extension;
  };
  // The MIME type ends at the first semicolon, and base64 need not be the last parameter. With no
  // type given, the extension is .bin.
  const Case moved[] = {
      {"image/png;base64", ".png"},
      {"text/plain;charset=utf-8;base64", ".bin"},
      {"image/png;base64;x", ".png"},
      {";base64", ".bin"},
  };
  for (const auto& c : moved) {
    const std::string uri = data_uri(c.header, 8192);
    const std::string result = externalize_data_uri(store, uri);
    ASSERT_TRUE(result.starts_with("orvo-blob:")) << c.header;
    EXPECT_TRUE(result.ends_with(c.extension)) << result;
    const auto content = pattern(8192, 7);
    EXPECT_EQ(platform::read_file(*resolve_blob_reference(store, result)).value(),
              std::string(content.begin(), content.end()));
  }
}

}  // namespace
}  // namespace orvo::store
