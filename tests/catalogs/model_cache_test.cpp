// The model cache: where each provider's file is, a round trip, and the
// strict reading rules that use a file whole or not at all.

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "catalogs/model_cache.hpp"
#include "catalogs/model_options.hpp"
#include "json/json.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::catalogs {
namespace {

namespace fs = std::filesystem;
using protocol::ProviderKind;

// Fixture that points the cache functions at a temporary folder instead of the user's own data. A
// test passes env() to the function it calls and looks for the result beneath models_dir(); both
// start from dir_, so what one writes the other can find.
class ModelCache : public ::testing::Test {
 protected:
  // The lambda holds its own copy of the data path, so the lookup does not refer back to the
  // fixture. HOME names a folder other than the one under dir_, so code that preferred it to
  // XDG_DATA_HOME would miss models_dir() and fail the path checks.
  platform::EnvLookup env() const {
    return [data = dir_.path() / "data"](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return data.string();
      if (name == "HOME") return "/nonexistent-home";
      return std::nullopt;
    };
  }
  // Spells out the expected layout by hand rather than asking model_cache_path for it. If the
  // folder is moved or renamed, this line must change too.
  fs::path models_dir() const { return dir_.path() / "data" / "Tindlewharf" / "models"; }
  test_support::TempDir dir_{"orvo-model-cache"};
};

// Three entries that cover the extremes: a filled-in model, one with nothing but an id and an
// empty name, and the first again. Tests use the position, too: models[1] is the sparse one.
std::vector<ProviderModel> sample_models() {
  auto first = with_standard_context_windows(model_with_efforts("a/one", "One"));
  first.sub_provider = "Upstream";
  first.is_default = true;
  // The blanks around "quick" are deliberate: a description trimmed on writing or reading would no
  // longer compare equal after the round trip.
  first = with_service_tier(std::move(first), with_option_description(new_model_option("fast", "Fast"), " quick "));
  ProviderModel second;  // every optional field absent, no options
  second.id = "two";
  second.name = "";
  return {first, second, first};  // duplicates are kept as stored
}

// One row for each provider with a cache file. The file name is not simply the enumerator:
// deep_seek gives deepseek.json and oh_my_pi gives ohmypi.json, without underscores.
TEST_F(ModelCache, FileNamesAndPlace) {
  const std::pair<ProviderKind, std::string_view> cases[] = {
      {ProviderKind::amp, "amp.json"},         {ProviderKind::claude, "claude.json"},
      {ProviderKind::codex, "codex.json"},     {ProviderKind::cursor, "cursor.json"},
      {ProviderKind::deep_seek, "deepseek.json"}, {ProviderKind::fx, "fx.json"},
      {ProviderKind::open_code, "opencode.json"}, {ProviderKind::grok, "grok.json"},
      {ProviderKind::kimi, "kimi.json"},       {ProviderKind::oh_my_pi, "ohmypi.json"},
      {ProviderKind::pi, "pi.json"},
  };
  for (const auto& [provider, name] : cases) EXPECT_EQ(model_cache_path(provider, env()), models_dir() / name);
  // Without a home there is no cache folder, and no temporary one instead.
  const platform::EnvLookup homeless = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // The null path is expected only where profile_dir finds nothing for this lookup either. On a
  // machine where it still finds a folder, the check is passed over.
  if (!platform::profile_dir(homeless)) {
    EXPECT_FALSE(model_cache_path(ProviderKind::codex, homeless));
  }
}

// Checks the round trip twice over: by value through the reader, then on the raw bytes, since two
// differently laid out files could parse to equal models.
TEST_F(ModelCache, RoundTripIsCompactAndExact) {
  const auto models = sample_models();
  write_cached_models(ProviderKind::codex, models, env());
  EXPECT_EQ(read_cached_models(ProviderKind::codex, env()), models);
  const std::string text = test_support::read_text(models_dir() / "codex.json");
  // One compact array: no white space between tokens, no final line feed.
  EXPECT_EQ(text, json::to_string(models).value());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Works as a test for white space after a colon only because no text in sample_models contains a
  // colon followed by a blank. Keep that so when changing the samples.
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_TRUE(text.starts_with("[{") && text.ends_with("}]"));
  // The sparse model shows what is written for absent values: optional texts are left out
  // altogether, while the false flag and the three empty lists are still there.
  EXPECT_NE(text.find(R"({"id":"two","name":"","is_default":false,"reasoning_efforts":[],"service_tiers":[],"context_windows":[]})"),
            std::string::npos)
      << text;
  // Nothing but the cache file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(models_dir()), fs::directory_iterator()), 1);
  // Only the codex file was written, so another provider must read as absent rather than pick up
  // its neighbour's list.
  EXPECT_FALSE(read_cached_models(ProviderKind::open_code, env()));
}

// Eight threads write the same file 20 times each, 160 writes in all. Threads with an odd number
// write the three sample models, the others a single different one, so a file mixed from two
// writes would equal neither list.
TEST_F(ModelCache, ConcurrentWritersLeaveOneWholeFile) {
  const auto models = sample_models();
  std::vector<ProviderModel> other{model_with_efforts("other", "Other")};
  std::vector<std::thread> writers;
  // The thread number is captured by value because the loop goes on changing it while the threads
  // run. The lists are captured by reference, which holds because the joins come before they go
  // out of scope.
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) write_cached_models(ProviderKind::kimi, i % 2 ? models : other, env());
    });
  for (auto& writer : writers) writer.join();
  const auto read = read_cached_models(ProviderKind::kimi, env());
  // Stops the test here on an absent list, as the next line dereferences it.
  ASSERT_TRUE(read);
  EXPECT_TRUE(*read == models || *read == other);
  // Exactly one entry may remain, so a writer that works through a temporary file must not leave
  // it behind, even when it loses the race.
  EXPECT_EQ(std::distance(fs::directory_iterator(models_dir()), fs::directory_iterator()), 1);
}

// What another program may plant in the data folder: the cache is never
// read or written through a link, and a FIFO is refused without waiting.
TEST_F(ModelCache, PlantedLinksAndFifos) {
  const auto models = sample_models();
  const fs::path elsewhere = dir_.path() / "elsewhere";
  // A perfectly valid cache file at the link's target. A reader that followed the link would
  // succeed, so an absent result below can only come from refusing the link.
  test_support::write_text(elsewhere / "codex.json", json::to_string(models).value());

  // "models" itself a link to another folder.
  fs::create_directories(models_dir().parent_path());
  // Only the parent folder was created before this, because the link needs the name "models" to be
  // free.
  fs::create_directory_symlink(elsewhere, models_dir());
  EXPECT_FALSE(read_cached_models(ProviderKind::codex, env()));
  // Written for cursor, not codex, so that a write through the link would show up as a new file
  // beside the planted one.
  write_cached_models(ProviderKind::cursor, models, env());
  EXPECT_FALSE(fs::exists(elsewhere / "cursor.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  // Removes the link itself and not the folder it points to; the second half still needs the file
  // in there.
  fs::remove(models_dir());

  // A link in the file's place: not read, and replaced by the file.
  fs::create_directories(models_dir());
  fs::create_symlink(elsewhere / "codex.json", models_dir() / "codex.json");
  EXPECT_FALSE(read_cached_models(ProviderKind::codex, env()));
  // One model is written where the target holds three. The two checks after it can therefore tell
  // a replaced link from a target that was overwritten through it.
  write_cached_models(ProviderKind::codex, {models[1]}, env());
  EXPECT_FALSE(fs::is_symlink(models_dir() / "codex.json"));
  EXPECT_EQ(read_cached_models(ProviderKind::codex, env()), std::vector<ProviderModel>{models[1]});
  EXPECT_EQ(test_support::read_text(elsewhere / "codex.json"), json::to_string(models).value());

  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A reader
  // that opened it in the plain way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((models_dir() / "pi.json").c_str(), 0600), 0);
  EXPECT_FALSE(read_cached_models(ProviderKind::pi, env()));
}

// Each row is a minimal model with one thing changed, so a failure names the rule that broke. Null
// is accepted for the optional texts and an option's description, but not for is_default or a
// list. Unknown members are skipped, yet even they may not be repeated.
TEST(ModelCacheReading, EachRule) {
  // Has no braces around it, so that a row can add members before closing the object.
  const std::string model = R"("id":"m","name":"M")";
  struct Case {
    const char* rule;
    std::string text;
    bool usable;
  } cases[] = {
      {"minimal model", "[{" + model + "}]", true},
      {"blanks around the array", " \t\r\n[{" + model + "}]\n ", true},
      {"members in any order", R"([{"name":"M","is_default":true,"id":"m"}])", true},
      {"unknown member skipped", "[{" + model + R"(,"future":{"x":[1,null]}}])", true},
      {"null optional texts", "[{" + model + R"(,"sub_provider":null,"default_reasoning_effort":null,"default_service_tier":null,"default_context_window":null}])", true},
      {"option description null", "[{" + model + R"(,"service_tiers":[{"id":"f","label":"F","description":null,"x":1}]}])", true},
      {"empty array", "[]", false},
      {"byte-order mark", "\xEF\xBB\xBF[{" + model + "}]", false},
      {"second value", "[{" + model + "}][]", false},
      {"trailing text", "[{" + model + "}]x", false},
      {"not an array", "{" + model + "}", false},
      {"element not an object", "[{" + model + R"(},["m","M"]])", false},
      {"name missing in one model", "[{" + model + R"(},{"id":"n"}])", false},
      {"id not a string", R"([{"id":1,"name":"M"}])", false},
      {"repeated known member", "[{" + model + R"(,"id":"m2"}])", false},
      {"repeated unknown member", "[{" + model + R"(,"x":1,"x":2}])", false},
      {"is_default null", "[{" + model + R"(,"is_default":null}])", false},
      {"is_default a string", "[{" + model + R"(,"is_default":"true"}])", false},
      {"null list", "[{" + model + R"(,"reasoning_efforts":null}])", false},
      {"list of another type", "[{" + model + R"(,"context_windows":{}}])", false},
      {"sub_provider a number", "[{" + model + R"(,"sub_provider":3}])", false},
      {"option without label", "[{" + model + R"(,"service_tiers":[{"id":"f"}]}])", false},
      {"option description a number", "[{" + model + R"(,"service_tiers":[{"id":"f","label":"F","description":1}]}])", false},
      {"option member repeated", "[{" + model + R"(,"service_tiers":[{"id":"f","label":"F","label":"G"}]}])", false},
      {"option not an object", "[{" + model + R"(,"service_tiers":["f"]}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cached_models(c.text).has_value(), c.usable) << c.rule;

  // The rows above show only whether a text is usable; this one looks at the values. Null texts
  // come out as absent optionals, and a missing is_default comes out as false.
  const auto read = parse_cached_models(
      "[{" + model + R"(,"default_service_tier":null,"service_tiers":[{"id":"f","label":"F","description":null}],"x":1}])");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->at(0).default_service_tier);
  EXPECT_FALSE(read->at(0).service_tiers.at(0).description);
  EXPECT_FALSE(read->at(0).is_default);
}

}  // namespace
}  // namespace orvo::catalogs
