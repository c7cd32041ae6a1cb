// list_project_files on a repository of 100,000 tracked files, beside a
// bare `git ls-files -z` of the same repository read from a pipe: the cost
// of the runner, the UTF-8 check, the folder derivation and the sort on top
// of git itself.

#include <benchmark/benchmark.h>

#include "bench/support/run_or_die.hpp"
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "workspace/project_files.hpp"

// Passed on to posix_spawnp, so the child git runs with the GIT_CONFIG values that repository()
// sets by setenv before the first listing.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// 100 folders times 1000 files gives the 100,000 tracked files.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

// The static's initializer runs once, on the first call; later calls return the same path, so
// every benchmark and the clean-up in main work on one repository.
const fs::path& repository() {
  static const fs::path root = [] {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // mkdtemp writes the chosen name over the six X in place, which is why it needs a writable
    // string that stays alive.
    std::string pattern = (fs::temp_directory_path() / "orvo-bench-files-XXXXXX").string();
    fs::path dir = ::mkdtemp(pattern.data());
    for (int f = 0; f < kFolders; ++f) {
      fs::path folder = dir / ("pkg" + std::to_string(f)) / "src";
      fs::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) std::ofstream(folder / ("file" + std::to_string(i) + ".txt")) << i;
    }
    // Adding to the index is enough for ls-files --cached to list the files, so nothing is
    // committed.
    run_or_die({"git", "-C", dir.string(), "init", "-q"});
    run_or_die({"git", "-C", dir.string(), "add", "-A"});
    return dir;
  }();
  return root;
}

// The peer: git's own list, read whole from a pipe, nothing more.
std::size_t bare_ls_files(const fs::path& root) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of git; the duplicate made on descriptor 1 does not
  // carry that flag and stays open in the child.
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::string args[] = {"git", "-C", root.string(), "ls-files", "--cached", "--others", "--exclude-standard", "-z"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's write end is closed by now; while it was open, the read loop would never see the
  // end of the output.
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out.size();
}

void BM_BareGitLsFiles(benchmark::State& state) {
  const fs::path& root = repository();
  for (auto _ : state) benchmark::DoNotOptimize(bare_ls_files(root));
}
BENCHMARK(BM_BareGitLsFiles)->Unit(benchmark::kMillisecond);

void BM_ListProjectFiles(benchmark::State& state) {
  const fs::path& root = repository();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto list = orvo::workspace::list_project_files(root, 1'000'000);
    // Kept from the last iteration for the counter, which shows how many entries the measured call
    // returned.
    entries = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ListProjectFiles)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the files up front, so that their creation falls outside the timed loops.
  repository();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // With an error code remove_all reports a failure instead of throwing, and the exit code stays
  // 0.
  std::error_code ignored;
  fs::remove_all(repository(), ignored);
  return 0;
}
