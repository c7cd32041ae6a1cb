// The provider probe: the program lookup, the version scan and the order
// of a probeProvider command's steps.

#include <gtest/gtest.h>

#include "catalogs/builtin_models.hpp"
#include "catalogs/model_cache.hpp"
#include "catalogs/model_options.hpp"
#include "catalogs/provider_probe.hpp"
#include "json/json.hpp"
#include "tests/support/fake_model_lister.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::catalogs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::ProviderKind;

// A word counts when it has a digit, a dot and another digit at its start, once leading lower-case
// v letters or surrounding brackets and commas are off. The v has to open the word, so "(v1.2.3)"
// gives none, as does a capital V. The first version found wins, and blank lines before it do no
// harm.
TEST(VersionScan, Words) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"codex-cli 0.46.0", "0.46.0"},
      {"v22.11.0", "22.11.0"},
      {"vv1.2", "1.2"},
      {"2.0.14 (Claude Code)", "2.0.14"},
      {"tool (1.4.2-beta.3),", "1.4.2-beta.3"},
      {"Version 2.1.0", "2.1.0"},
      {"(v1.2.3)", std::nullopt},
      {"V1.2", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"10", std::nullopt},
      {"1.x", std::nullopt},
      {"\n   \nsecond 3.4\n", "3.4"},
      {"a\u00a01.2\u3000b", "1.2"},  // Unicode blanks separate words
      {"first 1.0\r\nsecond 2.0", "1.0"},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(find_version_in_text(text), want) << text;
}

// Programs, home and data folder all lie in one temporary folder, and the code under test learns
// of them through env(), so the caches and fakes of one test are not seen by another.
class ProviderProbeTest : public ::testing::Test {
 protected:
  fs::path bin() const { return dir_.path() / "bin"; }
  platform::EnvLookup env() const {
    // The root is copied into the lambda, so the lookup does not depend on the fixture. The test's
    // bin/ comes first in PATH, so a fake wins over an installed program of the same name.
    return [root = dir_.path()](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return (root / "data").string();
      if (name == "HOME") return (root / "home").string();
      if (name == "PATH") return (root / "bin").string() + ":/usr/bin:/bin";
      return std::nullopt;
    };
  }
  // The fake lister under `name` in bin/, with its runs.
  fs::path program(const std::string& name, const std::string& runs) {
    // The lister object ends with this statement, yet the tests run the program later, so what it
    // set up has to stay in bin/.
    return test_support::FakeModelLister(bin(), name, runs).path();
  }
  // One recorded argument list stands for one run. Counts grow over a whole test and are never
  // reset.
  std::size_t runs(const std::string& name) const { return test_support::FakeModelLister::argvs_of(bin(), name).size(); }
  protocol::ProviderProbePayload probe(ProviderKind provider, std::optional<std::string> override_program, bool discover,
                                       bool version) {
    // The 15 seconds are upper limits on waiting, not delays.
    return run_provider_probe({provider, std::move(override_program), discover, version},
                              ProviderProbeLimits{.models = {.listing = 15s}, .version = 15s}, env());
  }
  test_support::TempDir dir_{"orvo-provider-probe"};
};

// An override may be a full path or a name looked up in PATH. One that is blank or missing does
// not fall back to cursor-agent, although that program is present. The built-in models come back
// whether or not a path was found, and installed follows the path.
TEST_F(ProviderProbeTest, LookupByOverrideOrCommandName) {
  program("cursor-agent", "{}");
  program("elsewhere", "{}");
  struct Case {
    std::optional<std::string> override_program;
    std::optional<fs::path> path;
  } cases[] = {
      {std::nullopt, bin() / "cursor-agent"},
      {(bin() / "elsewhere").string(), bin() / "elsewhere"},
      {"elsewhere", bin() / "elsewhere"},
      {"   ", std::nullopt},  // a blank override: no path, and no search
      {"", std::nullopt},
      {(bin() / "missing").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = base_provider_probe(ProviderKind::cursor, c.override_program, env());
    EXPECT_EQ(found.path, c.path) << c.override_program.value_or("(none)");
    EXPECT_EQ(found.installed, c.path.has_value());
    EXPECT_EQ(found.models, builtin_provider_models(ProviderKind::cursor));
  }
  // The presets are there although this test sets up no program for this provider.
  EXPECT_EQ(base_provider_probe(ProviderKind::deep_seek, std::nullopt, env()).agent_presets.size(), 4u);
}

// The steps share their run counts, so a step added or moved here changes the numbers expected
// further down. The claude fake would answer a listing with "x", so asking it by mistake would
// show in its models as well as in its count.
TEST_F(ProviderProbeTest, FlagsDecideBetweenCacheVersionAndDiscovery) {
  program("codex", R"({"--version":{"stdout":"codex-cli 0.172.0\n"}})");
  program("cursor-agent", R"({"--version":{"stderr":"1.2.3\n"},"models":{"stdout":"live-a\nlive-b\n"}})");
  program("claude", R"({"--version":{"stdout":"Version 2.1.0\n","exit":1},"models":{"stdout":"x\n"}})");
  const std::vector<ProviderModel> cached{model_with_efforts("cached", "Cached")};
  // Claude gets a cache too, so that its built-in list below shows the cache being ignored and not
  // merely absent.
  for (auto provider : {ProviderKind::codex, ProviderKind::cursor, ProviderKind::claude})
    write_cached_models(provider, cached, env());

  // Neither flag: the cache (but not for amp and claude), no version, nothing run.
  auto answer = probe(ProviderKind::codex, std::nullopt, false, false);
  EXPECT_EQ(answer.probe.models, cached);
  EXPECT_TRUE(answer.probe.agent_presets.empty());
  EXPECT_FALSE(answer.version);
  EXPECT_EQ(probe(ProviderKind::claude, std::nullopt, false, false).probe.models,
            builtin_provider_models(ProviderKind::claude));
  // No recorded run means that both answers were given without starting either program.
  EXPECT_EQ(runs("codex") + runs("claude"), 0u);

  // The version alone: built-in models although a cache exists.
  answer = probe(ProviderKind::codex, std::nullopt, false, true);
  EXPECT_EQ(answer.version, "0.172.0");
  EXPECT_EQ(answer.probe.models, builtin_provider_models(ProviderKind::codex));
  answer = probe(ProviderKind::cursor, std::nullopt, false, true);
  EXPECT_EQ(answer.version, "1.2.3");  // found on standard error
  answer = probe(ProviderKind::claude, std::nullopt, false, true);
  EXPECT_EQ(answer.version, "2.1.0");  // whatever the exit status

  // Discovery alone: the live list, no version run.
  answer = probe(ProviderKind::cursor, std::nullopt, true, false);
  EXPECT_EQ(answer.probe.models.size(), 2u);
  EXPECT_FALSE(answer.version);
  EXPECT_EQ(runs("cursor-agent"), 2u);  // the version run above and this listing

  // Both: claude is never asked for its models.
  answer = probe(ProviderKind::claude, std::nullopt, true, true);
  EXPECT_EQ(answer.version, "2.1.0");
  EXPECT_EQ(answer.probe.models, builtin_provider_models(ProviderKind::claude));
  // One run is from the version step above and one from this step; a listing would have made it
  // three.
  EXPECT_EQ(runs("claude"), 2u);

  // Not installed: no version and the built-in lists, for any flags.
  answer = probe(ProviderKind::cursor, "   ", true, true);
  EXPECT_FALSE(answer.probe.installed);
  EXPECT_FALSE(answer.version);
  EXPECT_EQ(answer.probe.models, builtin_provider_models(ProviderKind::cursor));
  // The count stays at 2 although cursor-agent is still in bin/, so a blank override starts
  // nothing.
  EXPECT_EQ(runs("cursor-agent"), 2u);
}

TEST_F(ProviderProbeTest, AVersionRunThatNeverEndsGivesNone) {
  // The fake prints a valid version before it hangs, so an empty result shows that output from a
  // run past its limit is not used.
  const auto path = program("hangs", R"({"--version":{"stdout":"1.0.0\n","hang":true}})");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_provider_cli_version(path, 1s, env()));
  // The bound is far above the one-second limit, which leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

}  // namespace
}  // namespace orvo::catalogs
