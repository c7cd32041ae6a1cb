// The blob store and the reference sweep beside their bare baselines, in
// the same run:
// - store_blob of a new and of a reused 5 MiB image, beside a bare durable
//   write of the same bytes (open, write, fsync, rename, fsync the folder);
// - a sweep of 100,000 blobs against 10,000 stored tasks that name them
//   all, beside raw SQLite stepping the reference query plus a bare walk
//   (readdir and lstat) of the same folders.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/blob_store.hpp"
#include "store/blob_sweep.hpp"
#include "store/task_database.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;
using namespace orvo::store;
using bench::ScratchDir;

constexpr std::size_t kImageBytes = 5 << 20;

std::vector<std::uint8_t> image_bytes() {
  std::vector<std::uint8_t> out(kImageBytes);
  // The product is taken before the shift, and the cast keeps its bits 13 to 20: byte 0 is 0, byte
  // 1 is 187. The result is the same on each call, so the benchmarks handle like content.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  return out;
}

void BM_StoreBlobNew(benchmark::State& state) {
  ScratchDir dir;
  BlobStore store(dir.path() / "blobs");
  auto bytes = image_bytes();
  std::uint64_t counter = 0;
  for (auto _ : state) {
    std::memcpy(bytes.data(), &++counter, sizeof counter);  // new content, new name
    auto reference = store_blob(store, "image/png", bytes);
    if (!reference) state.SkipWithError(reference.error().message().c_str());
    state.PauseTiming();
    // Removed off the clock, so the store does not grow by 5 MiB with each iteration.
    fs::remove(*resolve_blob_reference(store, *reference));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_StoreBlobNew)->Unit(benchmark::kMillisecond);

void BM_StoreBlobReused(benchmark::State& state) {
  ScratchDir dir;
  BlobStore store(dir.path() / "blobs");
  const auto bytes = image_bytes();
  // Stored once before the loop, so the timed calls meet content that was stored before.
  if (!store_blob(store, "image/png", bytes)) state.SkipWithError("first store failed");
  for (auto _ : state) {
    auto reference = store_blob(store, "image/png", bytes);
    benchmark::DoNotOptimize(reference);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_StoreBlobReused)->Unit(benchmark::kMillisecond);

// The temporary file is flushed before the rename, so that after a crash the target name does not
// lead to unwritten data; the folder is flushed after it, since the rename itself is a change to
// the folder.
void BM_DurableWriteBare(benchmark::State& state) {
  ScratchDir dir;
  const auto bytes = image_bytes();
  const fs::path folder = dir.path() / "3d";
  fs::create_directories(folder);
  const std::string target = (folder / "target.png").string();
  const std::string temporary = (folder / "target.tmp").string();
  for (auto _ : state) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    ::rename(temporary.c_str(), target.c_str());
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_DurableWriteBare)->Unit(benchmark::kMillisecond);

// 100,000 old blob files and 10,000 stored tasks naming ten each, made once.
struct SweepFixture {
  ScratchDir dir;
  BlobSweepPaths paths;

  // Database and blob folders are filled together: each task's record names the ten files made in
  // the same pass. One transaction covers the 10,000 inserts, as a commit for each would make the
  // setup far slower.
  SweepFixture() {
    StorePaths store;
    store.database_path = dir.path() / "app.db";
    store.blob_store = std::make_shared<BlobStore>(dir.path() / "blobs");
    paths = derive_attachment_paths(store);
    auto db = open_task_database(paths.database_path);
    if (!db) return;
    (void)db->execute("BEGIN");
    auto insert = db->prepare("INSERT INTO session_details(session_id, data) VALUES(?1, ?2)");
    // The access time is left alone and the modification time set back 7200 s, two hours, so the
    // files do not pass for freshly written ones.
    const struct timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 7200, 0}};
    for (int task = 0; task < 10'000; ++task) {
      std::string record = fmt::format(R"({{"id":"{}","title":"Task {}","transcript":[)", task, task);
      for (int i = 0; i < 10; ++i) {
        // Multiplying by an odd number modulo 2^64 maps distinct numbers to distinct keys, so the
        // 100,000 names do not collide, and it spreads the leading digits over the two-character
        // folders. Number 1 gives 9e3779b97f4a7c15.png in folder 9e, number 2 gives
        // 3c6ef372fe94f82a.png in 3c.
        const std::uint64_t key = (static_cast<std::uint64_t>(task) * 10 + i) * 0x9e3779b97f4a7c15ULL;
        const std::string name = fmt::format("{:016x}.png", key);
        record += fmt::format(R"({}{{"kind":"image","text":"A screenshot of the failing build","url":"orvo-blob:{}"}})",
                              i ? "," : "", name);
        const fs::path folder = paths.blob_store->root() / name.substr(0, 2);
        fs::create_directories(folder);
        const fs::path file = folder / name;
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        (void)::write(fd, "png", 3);
        ::close(fd);
        ::utimensat(AT_FDCWD, file.c_str(), old, 0);
      }
      record += "]}";
      (void)insert->bind_text(1, std::to_string(task));
      (void)insert->bind_text(2, record);
      (void)insert->run();
      // SQLite takes new bindings only after a reset, so the next task depends on this.
      insert->reset();
    }
    (void)db->execute("COMMIT");
  }
};

// Built on the first call, before that benchmark's loop, and then shared: a run that filters out
// both sweep benchmarks does not pay for it. It lives to the end of the program, so neither
// benchmark may change its files.
SweepFixture& sweep_fixture() {
  static SweepFixture fixture;
  return fixture;
}

void BM_SweepBlobs(benchmark::State& state) {
  auto& fixture = sweep_fixture();
  for (auto _ : state) run_blob_sweep(fixture.paths);
  // Every blob is named: the sweep must have kept them all.
  std::size_t files = 0;
  // 10,000 tasks times ten images gives the 100,000 expected. A lost file would also leave less to
  // do for later iterations and for the baseline.
  for (const auto& entry : fs::recursive_directory_iterator(fixture.paths.blob_store->root())) {
    files += entry.is_regular_file() ? 1 : 0;
  }
  if (files != 100'000) state.SkipWithError("the sweep deleted named blobs");
}
BENCHMARK(BM_SweepBlobs)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SweepBaselineRawQueryAndWalk(benchmark::State& state) {
  auto& fixture = sweep_fixture();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(fixture.paths.database_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT data FROM session_details\n             UNION ALL\n             SELECT attachments "
                       "FROM messages WHERE attachments != '[]'",
                       -1, &query, nullptr);
    std::size_t bytes = 0;
    while (sqlite3_step(query) == SQLITE_ROW) {
      // The text is fetched before its length: the first call settles the UTF-8 form that the
      // second measures.
      benchmark::DoNotOptimize(sqlite3_column_text(query, 0));
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(query, 0));
    }
    // Finalized first, because sqlite3_close refuses a connection that still has statements.
    sqlite3_finalize(query);
    sqlite3_close(db);

    std::size_t entries = 0;
    DIR* root = ::opendir(fixture.paths.blob_store->root().c_str());
    while (const dirent* sub = ::readdir(root)) {
      if (sub->d_name[0] == '.') continue;
      int sub_fd = ::openat(::dirfd(root), sub->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // The stream takes over sub_fd, so closedir closes it and there is no separate close; until
      // then fstatat can still use it.
      DIR* folder = ::fdopendir(sub_fd);
      while (const dirent* entry = ::readdir(folder)) {
        struct stat st {};
        // Looking up by name relative to the folder saves building paths, and the flag reports a
        // symbolic link itself, as lstat does.
        if (entry->d_name[0] != '.' && ::fstatat(sub_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++entries;
      }
      ::closedir(folder);
    }
    ::closedir(root);
    benchmark::DoNotOptimize(bytes + entries);
  }
}
BENCHMARK(BM_SweepBaselineRawQueryAndWalk)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
