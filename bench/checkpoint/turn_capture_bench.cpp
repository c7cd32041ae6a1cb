// capture_turn_checkpoint for a same-branch turn in a repository of 10,000
// tracked files, beside a shell script that runs the same git commands
// (repository check, branch, HEAD, snapshot in a temporary index, two ref
// updates, the turn-start message and the numstat) with nothing around
// them: the cost of the runner and the readers on top of git itself.

#include <benchmark/benchmark.h>

#include "bench/support/run_or_die.hpp"
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "workspace/checkpoint_refs.hpp"
#include "workspace/snapshots.hpp"
#include "workspace/turn_capture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
const orvo::Uuid kSession = orvo::Uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100").value();

// A committed repository, a turn start, then a few edits made by the turn.
const fs::path& repository() {
  static const fs::path root = [] {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);
    std::string pattern = (fs::temp_directory_path() / "orvo-bench-capture-XXXXXX").string();
    fs::path dir = ::mkdtemp(pattern.data());
    for (int f = 0; f < kFolders; ++f) {
      fs::path folder = dir / ("pkg" + std::to_string(f));
      fs::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) std::ofstream(folder / ("file" + std::to_string(i) + ".txt")) << i << "\n";
    }
    run_or_die({"git", "-C", dir.string(), "init", "-q", "-b", "main"});
    run_or_die({"git", "-C", dir.string(), "add", "-A"});
    run_or_die({"git", "-C", dir.string(), "commit", "-q", "-m", "initial"});
    if (!orvo::workspace::capture_turn_start(dir, kSession, 1)) std::abort();
    for (int i = 0; i < 10; ++i) std::ofstream(dir / "pkg0" / ("file" + std::to_string(i) + ".txt")) << "edited\n";
    return dir;
  }();
  return root;
}

void BM_CaptureTurnCheckpoint(benchmark::State& state) {
  const fs::path& root = repository();
  for (auto _ : state) {
    auto checkpoint = orvo::workspace::capture_turn_checkpoint(root, kSession, 1);
    if (!checkpoint || checkpoint->files.size() != 10) std::abort();
    benchmark::DoNotOptimize(checkpoint);
  }
}
BENCHMARK(BM_CaptureTurnCheckpoint)->Unit(benchmark::kMillisecond);

// The peer: the same git commands in one shell script.
void BM_BareGitCommands(benchmark::State& state) {
  const fs::path& root = repository();
  const std::string prefix = orvo::workspace::session_ref_prefix(kSession);
  const std::string script =
      "set -e; cd \"$1\"; git rev-parse --is-inside-work-tree >/dev/null; "
      "git symbolic-ref --quiet HEAD >/dev/null; h=$(git rev-parse --verify 'HEAD^{commit}'); "
      "g=$(git rev-parse --git-common-dir); git rev-parse --is-inside-work-tree >/dev/null; "
      "export GIT_INDEX_FILE=\"$g/bench-index-$$\"; git read-tree \"$h\"; git add -A -- .; t=$(git write-tree); "
      "c=$(GIT_AUTHOR_NAME=Orvo GIT_COMMITTER_NAME=Orvo git commit-tree \"$t\" -m snapshot); "
      "rm -f \"$GIT_INDEX_FILE\"; unset GIT_INDEX_FILE; "
      "git update-ref " + prefix + "turn-1 \"$c\"; s=$(git rev-parse --verify '" + prefix + "turn-start-1^{commit}'); "
      "git show -s --format=%B \"$s\" >/dev/null; git update-ref " + prefix + "turn-diff-1 \"$s\"; "
      "git rev-parse --verify '" + prefix + "turn-diff-1^{commit}' >/dev/null; "
      "git diff --numstat " + prefix + "turn-diff-1 " + prefix + "turn-1 -- . >/dev/null";
  for (auto _ : state) run_or_die({"sh", "-c", script, "sh", root.string()});
}
BENCHMARK(BM_BareGitCommands)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
