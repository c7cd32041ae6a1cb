// loadSkills and discoverSlashCommands over a realistic large tree (2,000
// skill folders, 500 command files) beside a bare walk and read of the same
// files: the cost of the front-matter reader, the bounds and the rows on
// top of the file system. Then front matter at its bound: 500 skill folders
// whose front matter is as large as it may be, alone and with three such
// scans running at once beside a small one.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "catalogs/front_matter.hpp"
#include "catalogs/skills_catalog.hpp"
#include "catalogs/slash_command_catalog.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;

constexpr int kSkills = 2000;
constexpr int kCommands = 500;

fs::path make_temp(const char* name) {
  std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
  return ::mkdtemp(pattern.data());
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A home with 2,000 skills of a typical size (a short front matter, two
// kilobytes of text, a script and a reference beside it) and a project with
// 500 command files in a few folders.
struct Tree {
  fs::path home;
  fs::path project;
};

const Tree& realistic_tree() {
  static const Tree tree = [] {
    const fs::path dir = make_temp("orvo-bench-catalogs");
    Tree t{dir / "home", dir / "project"};
    const std::string text(2000, 't');
    for (int i = 0; i < kSkills; ++i) {
      const fs::path skill = t.home / ".agents/skills" / ("skill-" + std::to_string(i));
      write(skill / "SKILL.md", "---\nname: skill-" + std::to_string(i) +
                                    "\ndescription: Does task number " + std::to_string(i) +
                                    " well, when asked to.\nallowed-tools: [Read, Grep, Bash]\n---\n\n# Skill\n" + text);
      write(skill / "scripts/run.sh", "#!/bin/sh\necho run\n");
      write(skill / "reference.md", text);
    }
    for (int i = 0; i < kCommands; ++i) {
      write(t.project / ".orvo/commands" / ("group-" + std::to_string(i % 10)) / ("cmd-" + std::to_string(i) + ".md"),
            "---\ndescription: Command " + std::to_string(i) + "\nargument-hint: [file]\n---\nDo the thing with $1.\n" +
                text.substr(0, 500));
    }
    return t;
  }();
  return tree;
}

platform::EnvLookup env_of(const fs::path& home) {
  return [home](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home.string();
    if (name == "PATH") return std::string("/nonexistent");
    return std::nullopt;
  };
}

// The peer: every folder below `dir` listed, every entry looked up, and
// every file named `read_name` (or, with it empty, every ".md" file) read
// whole; `folders` bounds the folders of the top level taken.
std::size_t bare_walk(const fs::path& dir, const std::string& read_name, std::size_t folders) {
  std::size_t bytes = 0;
  std::vector<fs::path> stack{dir};
  bool top = true;
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) continue;
    std::size_t taken = 0;
    while (dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const fs::path path = folder / name;
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        if (top && taken++ >= folders) continue;
        stack.push_back(path);
      } else if (read_name.empty() ? name.ends_with(".md") : name == read_name) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::string text(static_cast<std::size_t>(info.st_size), '\0');
        bytes += static_cast<std::size_t>(::read(fd, text.data(), text.size()));
        ::close(fd);
      }
    }
    ::closedir(listing);
    top = false;
  }
  return bytes;
}

// The catalogue reads the first 500 skill folders; the peer the same.
void BM_BareWalkOfTheSkills(benchmark::State& state) {
  const Tree& tree = realistic_tree();
  for (auto _ : state) benchmark::DoNotOptimize(bare_walk(tree.home / ".agents/skills", "SKILL.md", 500));
}
BENCHMARK(BM_BareWalkOfTheSkills)->Unit(benchmark::kMillisecond);

void BM_LoadSkills(benchmark::State& state) {
  const Tree& tree = realistic_tree();
  const auto roots = catalogs::user_skill_roots(env_of(tree.home));
  for (auto _ : state) benchmark::DoNotOptimize(catalogs::load_skills_catalog(roots));
}
BENCHMARK(BM_LoadSkills)->Unit(benchmark::kMillisecond);

// The discovery reads the command files and the 2,000 skill folders until
// its list holds 500 entries.
void BM_BareWalkOfTheCommands(benchmark::State& state) {
  const Tree& tree = realistic_tree();
  for (auto _ : state) benchmark::DoNotOptimize(bare_walk(tree.project / ".orvo/commands", "", 1000));
}
BENCHMARK(BM_BareWalkOfTheCommands)->Unit(benchmark::kMillisecond);

void BM_DiscoverSlashCommands(benchmark::State& state) {
  const Tree& tree = realistic_tree();
  for (auto _ : state) {
    benchmark::DoNotOptimize(catalogs::discover_slash_commands(protocol::ProviderKind::pi, tree.project, std::nullopt,
                                                               {}, env_of(tree.home)));
  }
}
BENCHMARK(BM_DiscoverSlashCommands)->Unit(benchmark::kMillisecond);

// ---- Front matter at its bound ----------------------------------------------

// Front matters just under the byte bound, of the kinds that cost the YAML
// reader most: a long text, a dense list, many keys.
std::string front_matter_at_the_bound(int kind) {
  const std::size_t limit = catalogs::front_matter_max_bytes - 8;
  std::string yaml;
  switch (kind) {
    case 0:
      yaml = "description: \"";
      while (yaml.size() + 6 < limit) yaml += "word ";
      yaml += "\"\n";
      break;
    case 1:
      yaml = "tools: [";
      while (yaml.size() + 4 < limit) yaml += "ab, ";
      yaml += "ab]\n";
      break;
    default:
      for (int i = 0; yaml.size() + 16 < limit; ++i) yaml += "key" + std::to_string(i) + ": value\n";
      break;
  }
  return "---\n" + yaml + "---\nBody\n";
}

void BM_FrontMatterAtTheBound(benchmark::State& state) {
  const std::string text = front_matter_at_the_bound(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(catalogs::split_front_matter(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_FrontMatterAtTheBound)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// 500 skill folders whose front matter is at its bound, of each kind: one
// loadSkills.
fs::path home_at_the_bound(int kind) {
  static std::map<int, fs::path> homes;
  auto [found, fresh] = homes.try_emplace(kind);
  if (fresh) {
    found->second = make_temp("orvo-bench-front-matter") / "home";
    const std::string text = front_matter_at_the_bound(kind);
    for (int i = 0; i < 500; ++i)
      write(found->second / ".agents/skills" / ("s" + std::to_string(i)) / "SKILL.md", text);
  }
  return found->second;
}

void BM_LoadSkillsAtTheBound(benchmark::State& state) {
  const auto roots = catalogs::user_skill_roots(env_of(home_at_the_bound(static_cast<int>(state.range(0)))));
  for (auto _ : state) benchmark::DoNotOptimize(catalogs::load_skills_catalog(roots));
}
BENCHMARK(BM_LoadSkillsAtTheBound)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A small loadSkills of one skill timed while `state.range(0)` loads at the
// bound (the costliest kind, many keys) run without a pause: each request
// has its own thread, and the small one is slowed only by sharing the
// processors.
void BM_SmallLoadBesideThreeAtTheBound(benchmark::State& state) {
  const fs::path small = make_temp("orvo-bench-small") / "home";
  write(small / ".agents/skills/one/SKILL.md", "---\nname: one\n---\nBody\n");
  const auto small_roots = catalogs::user_skill_roots(env_of(small));
  const auto large_roots = catalogs::user_skill_roots(env_of(home_at_the_bound(2)));
  std::atomic<bool> stop = false;
  std::atomic<int> large_loads = 0;
  std::vector<std::thread> loads;
  const int busy = static_cast<int>(state.range(0));
  for (int i = 0; i < busy; ++i) {
    loads.emplace_back([&] {
      while (!stop) {
        benchmark::DoNotOptimize(catalogs::load_skills_catalog(large_roots));
        ++large_loads;
      }
    });
  }
  for (auto _ : state) benchmark::DoNotOptimize(catalogs::load_skills_catalog(small_roots));
  stop = true;
  for (auto& load : loads) load.join();
  state.counters["large_loads"] = static_cast<double>(large_loads.load());
}
BENCHMARK(BM_SmallLoadBesideThreeAtTheBound)->Arg(0)->Arg(3)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 500 skills whose 32 KiB bodies are control characters, six bytes each
// in JSON: twice what one answer holds, so the catalogue is cut to fit.
void BM_LoadSkillsPastTheAnswerBound(benchmark::State& state) {
  static const fs::path home = [] {
    const fs::path dir = make_temp("orvo-bench-noisy") / "home";
    std::string noise;
    for (std::size_t i = 0; noise.size() < 32'768; ++i) noise += static_cast<char>(1 + i % 8);
    for (int i = 0; i < 500; ++i)
      write(dir / ".agents/skills" / ("b" + std::to_string(i)) / "SKILL.md", "---\ndescription: noisy\n---\n" + noise);
    return dir;
  }();
  const auto roots = catalogs::user_skill_roots(env_of(home));
  std::size_t rows = 0;
  for (auto _ : state) rows = catalogs::load_skills_catalog(roots).skills.size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_LoadSkillsPastTheAnswerBound)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
