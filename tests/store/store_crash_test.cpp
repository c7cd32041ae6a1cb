// Writers killed mid-write: what they leave under final names must always
// be whole.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "store/attachment_store.hpp"
#include "store/blob_store.hpp"
#include "platform/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::store {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Bytes that depend only on the seed. The length is 1 + (seed * 7919) % 786432, so it is never
// zero: seed 0 gives 1 byte, seed 5 gives 39,596.
std::vector<std::uint8_t> content_for(std::uint64_t seed) {
  std::vector<std::uint8_t> out(1 + seed * 7919 % (768 * 1024));
  // The + 1 gives seed 0 a state of 1. A xorshift generator that starts at zero yields only zeros.
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (auto& b : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Stores blobs and imports the folder until killed, reporting each round
// on `progress`.
[[noreturn]] void write_until_killed(const BlobStore& store, const fs::path& attachments, const fs::path& source,
                                     int progress, std::uint64_t first_seed) {
  for (std::uint64_t seed = first_seed;; ++seed) {
    (void)store_blob(store, seed % 2 ? "image/png" : "image/jpeg", content_for(seed));
    (void)import_path_attachment(attachments, source.string());
    // The byte goes out only after both the blob and the import are finished, so each byte read by
    // the parent stands for one completed round.
    if (::write(progress, "x", 1) != 1) ::_exit(0);
  }
}

// Maps each relative path to its file content, or to a marker for a folder. Comparing two maps
// therefore finds missing, extra and changed files, and empty folders as well.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    files[relative] = entry.is_directory() ? "(folder)" : platform::read_file(entry.path()).value_or("(unreadable)");
  }
  return files;
}

TEST(StoreCrash, KilledWritersLeaveOnlyWholeBlobsAndAttachments) {
  TempDir dir;
  const BlobStore store(dir.path() / "blobs");
  const fs::path attachments = dir.path() / "attachments";
  const fs::path source = dir.path() / "source";
  for (const auto& [name, seed] : std::vector<std::pair<std::string, int>>{{"a.bin", 5}, {"sub/b.bin", 77},
                                                                           {"sub/deeper/c.bin", 3}}) {
    fs::create_directories((source / name).parent_path());
    const auto bytes = content_for(seed);
    ASSERT_TRUE(platform::replace_json_file(source / name, std::string(bytes.begin(), bytes.end())));
  }
  fs::create_directories(source / "empty");
  const auto expected_tree = tree_of(source);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int kills = 0;
  // At least eight kills, and more until two seconds have passed.
  while (kills < 8 || std::chrono::steady_clock::now() < deadline) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      // Each child starts 1000 seeds further on, so its first blob is new and not one an earlier
      // child already stored. The call never returns, so the child cannot run the rest of the
      // test.
      write_until_killed(store, attachments, source, pipe_fds[1], static_cast<std::uint64_t>(kills) * 1000);
    }
    ::close(pipe_fds[1]);
    // Let the child finish a varying number of rounds, then kill it in the
    // middle of the next one.
    for (int done = 0; done < 1 + kills % 3;) {
      pollfd wait{pipe_fds[0], POLLIN, 0};
      ASSERT_EQ(::poll(&wait, 1, 20'000), 1) << "the writer made no progress";
      char byte;
      ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1);
      ++done;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    ++kills;
  }

  int blobs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(store.root())) {
    // A killed writer may leave its temporary file; only files under final names have to be whole.
    if (!entry.is_regular_file() || entry.path().extension() == ".tmp") continue;
    const std::string text = platform::read_file(entry.path()).value();
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // A blob's name begins with the 16 hex digits of the key computed from its bytes, so a cut-off
    // file would no longer match its name.
    EXPECT_EQ(entry.path().filename().string().substr(0, 16), fmt::format("{:016x}", blob_key(bytes)))
        << entry.path();
    ++blobs;
  }
  int complete = 0;
  for (const auto& entry : fs::directory_iterator(attachments)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) continue;  // a staging folder: never named by a reference
    ASSERT_TRUE(Uuid::parse(name)) << name;
    // The import keeps the source folder's own name below the id folder.
    EXPECT_EQ(tree_of(entry.path() / "source"), expected_tree) << name;
    ++complete;
  }
  // Every child finished at least one round before its kill, so there is at least one blob and one
  // attachment for each.
  EXPECT_GE(blobs, kills);
  EXPECT_GE(complete, kills);
}

}  // namespace
}  // namespace orvo::store
