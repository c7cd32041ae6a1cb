// A 20 MB Claude Code transcript: reading its title (done at every turn end,
// on the reader thread) and forking it at its last message, beside
// nlohmann::json reading and parsing the same lines from the same file in
// the same run.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "providers/claude/fork.hpp"
#include "providers/claude/session_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo::providers::claude;
using orvo::fail;

const std::string kSession = "0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11";

// Owns a temporary directory holding projects/-work and one .jsonl file named after the session.
// The constructor fills it and the destructor deletes the whole tree. A copy would delete the same
// tree, so the one instance is handed out by reference.
struct Transcript {
  fs::path config;
  fs::path file;
  std::string last_uuid;

  Transcript() {
    // mkdtemp overwrites the X characters in place, so it needs this writable string rather than a
    // temporary path.
    std::string pattern = (fs::temp_directory_path() / "orvo-bench-XXXXXX").string();
    config = ::mkdtemp(pattern.data());
    fs::create_directories(config / "projects" / "-work");
    file = config / "projects" / "-work" / (kSession + ".jsonl");
    std::ofstream out(file, std::ios::binary);
    const std::string body(600, 'x');
    std::string parent = "null";
    std::size_t bytes = 0;
    // The shift binds before the comparison, so the limit is 20,971,520 bytes. It is tested before
    // a line is added, so the file ends slightly above it.
    for (int i = 0; bytes < 20u << 20; ++i) {
      char uuid[40];
      // Twelve zero-padded hex digits make each id unique and 36 characters long, which fits the
      // buffer with its terminator: i = 500 ends in 0000000001f4.
      std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012x", i);
      const bool user = i % 2 == 0;
      std::string line = R"({"parentUuid":)" + parent + R"(,"isSidechain":false,"userType":"external","cwd":"/work",)" +
                         R"("sessionId":")" + kSession + R"(","version":"2.1.0","type":")" +
                         (user ? "user" : "assistant") + R"(","message":{"role":")" + (user ? "user" : "assistant") +
                         R"(","content":[{"type":"text","text":")" + body + R"("}]},"uuid":")" + uuid +
                         R"(","timestamp":"2026-01-01T00:00:00.000Z"})" + "\n";
      // Title lines have no uuid and stay outside the parent chain. The first comes with i = 0, so
      // a title exists from the start.
      if (i % 500 == 0) line += R"({"type":"ai-title","aiTitle":"Title )" + std::to_string(i) + "\"}\n";
      out << line;
      bytes += line.size();
      parent = std::string("\"") + uuid + "\"";
      last_uuid = uuid;
    }
  }
  ~Transcript() { fs::remove_all(config); }
};

Transcript& transcript() {
  static Transcript t;
  return t;
}

// Answers just the config directory and reports every other name as unset, so this lookup never
// draws on the real environment.
orvo::platform::EnvLookup env() {
  return [](std::string_view name) -> std::optional<std::string> {
    if (name == "CLAUDE_CONFIG_DIR") return transcript().config.string();
    return std::nullopt;
  };
}

void BM_ReadSessionTitle(benchmark::State& state) {
  const auto lookup = env();
  for (auto _ : state) {
    auto info = read_claude_session_title(kSession, lookup);
    if (!info || !info->title) state.SkipWithError("no title");
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(transcript().file)));
}
BENCHMARK(BM_ReadSessionTitle)->Unit(benchmark::kMillisecond);

void BM_ForkTranscript(benchmark::State& state) {
  const auto projects = transcript().config / "projects";
  for (auto _ : state) {
    auto fork = fork_claude_transcript(projects, kSession, transcript().last_uuid, "Forked task");
    if (!fork) state.SkipWithError("fork failed");
    // Each fork leaves a new transcript beside the source. It is deleted with the clock stopped,
    // so the copies neither pile up on disk nor count in the time.
    state.PauseTiming();
    if (fork) fs::remove(transcript().file.parent_path() / (fork->session_id + ".jsonl"));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(transcript().file)));
}
BENCHMARK(BM_ForkTranscript)->Unit(benchmark::kMillisecond);

// The same fork without the disk: the values already read, nothing written.
void BM_ForkLinesInMemory(benchmark::State& state) {
  const auto values = *read_claude_transcript(transcript().file);
  for (auto _ : state) {
    // The build takes its input by move, so each iteration needs a fresh copy, made off the clock.
    state.PauseTiming();
    auto copy = values;
    state.ResumeTiming();
    auto built = build_claude_fork_lines(std::move(copy), kSession, transcript().last_uuid, "Forked task",
                                         std::chrono::system_clock::now());
    if (!built) state.SkipWithError("fork failed");
    benchmark::DoNotOptimize(built);
    state.PauseTiming();
    // Overwriting the result with an error frees the built lines while the clock is stopped;
    // otherwise their destruction at the end of the loop body would be timed.
    built = fail("released outside the timing");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(transcript().file)));
}
BENCHMARK(BM_ForkLinesInMemory)->Unit(benchmark::kMillisecond);

// The peer: nlohmann::ordered_json (keeps key order, as a fork must) parsing
// every line of the same file.
void BM_NlohmannParseLines(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(transcript().file, std::ios::binary);
    std::size_t values = 0;
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, a malformed line yields a discarded value, which the next line
      // leaves out of the count.
      auto value = nlohmann::ordered_json::parse(line, nullptr, false);
      values += !value.is_discarded();
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(transcript().file)));
}
BENCHMARK(BM_NlohmannParseLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
