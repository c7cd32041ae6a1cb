#include "platform/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

TEST(TemporarySibling, ReplacesTheLastExtension) {
  struct Case {
    const char* target;
    const char* temporary;
  };
  const Case cases[] = {
      {"/d/state.json", "/d/state.json.tmp"},
      {"/d/composer-drafts.json", "/d/composer-drafts.json.tmp"},
      {"/d/archive.tar.gz", "/d/archive.tar.json.tmp"},
      {"/d/noext", "/d/noext.json.tmp"},
      {"/d/.hidden", "/d/.hidden.json.tmp"},
      {"rel.json", "rel.json.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_sibling(c.target), fs::path(c.temporary)) << c.target;
}

TEST(ReplaceJsonFile, CreatesPrivateFoldersAndFile) {
  TempDir dir;
  auto target = dir.path() / "a" / "b" / "state.json";
  ASSERT_TRUE(replace_json_file(target, "{}"));
  EXPECT_EQ(*read_file(target), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((dir.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_FALSE(fs::exists(temporary_sibling(target)));
}

TEST(ReplaceJsonFile, ReusesStaleTemporary) {
  TempDir dir;
  auto target = dir.path() / "state.json";
  ASSERT_TRUE(replace_json_file(target, "old"));
  {
    FILE* stale = std::fopen(temporary_sibling(target).c_str(), "w");
    std::fputs("a much longer stale half-written text", stale);
    std::fclose(stale);
  }
  ASSERT_TRUE(replace_json_file(target, "new"));
  EXPECT_EQ(*read_file(target), "new");
  EXPECT_FALSE(fs::exists(temporary_sibling(target)));
}

TEST(ReplaceJsonFile, FailedReplaceKeepsTarget) {
  TempDir dir;
  auto target = dir.path() / "state.json";
  ASSERT_TRUE(replace_json_file(target, "old"));
  // A folder where the temporary must go makes the open fail.
  fs::create_directory(temporary_sibling(target));
  auto result = replace_json_file(target, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_code(), EISDIR);
  EXPECT_EQ(*read_file(target), "old");
}

// The version-N text: a header and a body whose every byte depends on N,
// long enough that a write takes several system calls.
std::string version_text(unsigned n) {
  std::string text = "version " + std::to_string(n) + "\n";
  text.resize(text.size() + 256 * 1024, static_cast<char>('a' + n % 26));
  return text;
}

bool is_complete_version(const std::string& text) {
  if (!text.starts_with("version ")) return false;
  unsigned n = static_cast<unsigned>(std::strtoul(text.c_str() + 8, nullptr, 10));
  return text == version_text(n);
}

TEST(ReplaceJsonFile, SurvivesSigkillMidWrite) {
  TempDir dir;
  auto target = dir.path() / "settings.json";
  ASSERT_TRUE(replace_json_file(target, version_text(0)));
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (unsigned n = 1;; ++n) {
        if (!replace_json_file(target, version_text(n))) ::_exit(3);
      }
    }
    // Kill at a varying point of the child's rewrite loop.
    ::usleep(1000 + rng() % 20000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed early";
    auto text = read_file(target);
    ASSERT_TRUE(text);
    ASSERT_TRUE(is_complete_version(*text)) << "round " << round << ": torn file of " << text->size() << " bytes";
  }
}

// A file someone else may have planted: each kind is refused or read within
// the cap, at once, without waiting for a writer or reading a device's
// endless bytes.
TEST(ReadRegularFile, RefusesWhatIsNotABoundedRegularFile) {
  TempDir dir;
  const fs::path good = dir.path() / "good.json";
  { std::ofstream(good) << "{\"a\":1}"; }
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path sparse = dir.path() / "sparse";
  {
    UniqueFd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_EQ(::ftruncate(fd.get(), std::int64_t{2} << 30), 0);
  }
  const fs::path zero_link = dir.path() / "zero";
  fs::create_symlink("/dev/zero", zero_link);
  const fs::path good_link = dir.path() / "good-link";
  fs::create_symlink(good, good_link);
  const fs::path pagemap_link = dir.path() / "pagemap";
  fs::create_symlink("/proc/self/pagemap", pagemap_link);

  struct Case {
    const char* name;
    fs::path path;
    std::uint64_t cap;
    const char* text;   // the bytes read, or nullptr for a failure
    const char* error;  // a piece of the failure's text, if it is ours
  };
  const Case cases[] = {
      {"fits", good, 64, "{\"a\":1}", nullptr},
      {"exactly at the cap", good, 7, "{\"a\":1}", nullptr},
      {"one byte over", good, 6, nullptr, "file is too large (7 bytes, at most 6)"},
      {"a link to a regular file", good_link, 64, "{\"a\":1}", nullptr},
      {"a FIFO without a writer", fifo, 64, nullptr, "not a regular file"},
      {"a link to /dev/zero", zero_link, 64, nullptr, "not a regular file"},
      // Regular to fstat and sized 0, but made by the kernel as it is read:
      // refused before the 16 MiB page table is read up to the cap.
      {"/proc/self/pagemap", "/proc/self/pagemap", kReadFileCap, nullptr, "not a regular file"},
      {"a link to /proc/self/pagemap", pagemap_link, kReadFileCap, nullptr, "not a regular file"},
      {"/proc/self/status, which would fit", "/proc/self/status", kReadFileCap, nullptr, "not a regular file"},
      {"a sparse 2 GiB file", sparse, 1 << 20, nullptr, "file is too large (2147483648 bytes"},
      {"a folder", dir.path(), 64, nullptr, "Is a directory"},
      {"missing", dir.path() / "missing", 64, nullptr, "No such file"},
  };
  for (const auto& c : cases) {
    auto text = read_regular_file(c.path, c.cap);
    if (c.text) {
      ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().diagnostic();
      EXPECT_EQ(*text, c.text) << c.name;
    } else {
      ASSERT_FALSE(text.has_value()) << c.name;
      EXPECT_NE(text.error().diagnostic().find(c.error), std::string::npos)
          << c.name << ": " << text.error().diagnostic();
    }
  }
}

// The daemon's own files in a folder another program can write to: a link
// anywhere below the folder is never followed, on reading or on writing,
// and a link in the file's own place is replaced by the file.
TEST(FilesBelowAFolder, NeverThroughALink) {
  TempDir dir;
  const fs::path root = dir.path() / "data";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  { std::ofstream(outside / "file.json") << "outside"; }

  ASSERT_TRUE(replace_file_below(root, "models/a.json", "one"));
  EXPECT_EQ(read_regular_file_below(root, "models/a.json", 64).value_or("?"), "one");
  EXPECT_EQ(fs::status(root / "models").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(read_regular_file_below(root, "models/a.json", 2));
  EXPECT_FALSE(replace_file_below(root, "../escape.json", "x"));
  EXPECT_FALSE(fs::exists(dir.path() / "escape.json"));

  // A folder replaced by a link: refused both ways, nothing written there.
  fs::create_directory_symlink(outside, root / "linked");
  EXPECT_FALSE(read_regular_file_below(root, "linked/file.json", 64));
  EXPECT_FALSE(replace_file_below(root, "linked/file.json", "x"));
  EXPECT_FALSE(replace_file_below(root, "linked/new.json", "x"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

  // The file replaced by a link: not read through, and replaced.
  fs::create_symlink(outside / "file.json", root / "models" / "b.json");
  EXPECT_FALSE(read_regular_file_below(root, "models/b.json", 64));
  ASSERT_TRUE(replace_file_below(root, "models/b.json", "two"));
  EXPECT_FALSE(fs::is_symlink(root / "models" / "b.json"));
  EXPECT_EQ(read_regular_file_below(root, "models/b.json", 64).value_or("?"), "two");
  std::ifstream in(outside / "file.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside");

  // A FIFO is refused at once; no temporary file is ever left behind.
  ASSERT_EQ(::mkfifo((root / "models" / "fifo.json").c_str(), 0600), 0);
  EXPECT_FALSE(read_regular_file_below(root, "models/fifo.json", 64));
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "models"), fs::directory_iterator()), 3);
}

TEST(CopyCapped, StopsAtTheCap) {
  TempDir dir;
  ASSERT_TRUE(replace_json_file(dir.path() / "in", std::string(1000, 'a')));
  for (std::uint64_t cap : {0u, 1u, 999u, 1000u, 5000u}) {
    UniqueFd in(::open((dir.path() / "in").c_str(), O_RDONLY));
    UniqueFd out(::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    auto copied = copy_capped(in.get(), out.get(), cap);
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, std::min<std::uint64_t>(cap, 1000));
    EXPECT_EQ(fs::file_size(dir.path() / "out"), *copied);
  }
  // An endless source ends at the cap too.
  UniqueFd zero(::open("/dev/zero", O_RDONLY));
  UniqueFd out(::open((dir.path() / "out").c_str(), O_WRONLY | O_TRUNC));
  EXPECT_EQ(copy_capped(zero.get(), out.get(), 3 << 20).value_or(0), 3u << 20);
}

}  // namespace
}  // namespace orvo::platform
