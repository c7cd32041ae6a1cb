/*
 * Checks how model prices are loaded, parsed, cached and looked up. The load tests share a fixture
 * that gives load_model_rates a temporary folder, a fake curl and a fixed clock. They put a cache
 * file and a curl answer in place, call load(), then check the reported source, the rates, the
 * recorded curl runs and the file left behind. The remaining tests call the build, write, read and
 * lookup functions directly on text and tables, with no cache file or curl involved.
 */
#include "usage/model_rates.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/support/file_text.hpp"
#include "tests/usage/fake_curl.hpp"
#include "usage/endpoints.hpp"

namespace orvo::usage {
namespace {

using test::FakeCurlHome;

// The clock is pinned so cache ages can be written as exact offsets from it, and a stored stamp
// can be compared for equality.
constexpr std::int64_t kNow = 1'780'000'000'000;
constexpr std::int64_t kMinute = 60'000;

// A price table with one usable member, and the cache text of another.
constexpr std::string_view kTable =
    R"({"sample_spec": {"input_cost_per_token": "x"},
        "gpt-4o": {"input_cost_per_token": 1e-6, "output_cost_per_token": 4e-6},
        "azure/GPT-4o": {"input_cost_per_token": 2e-6, "output_cost_per_token": 8e-6,
                         "cache_read_input_token_cost": 5e-7}})";
// The prices expected from kTable, in the order input, output, cache read, cache creation.
// "azure/GPT-4o" also normalises to "gpt-4o" and comes later, so its prices win. It has no cache
// creation price, so the input price 2e-6 fills the fourth place.
const ModelRate kFetchedGpt4o{2e-6, 8e-6, 5e-7, 2e-6};

// Both parts are pasted in unchecked, so a test can pass rates that break the format on purpose.
std::string cache_text(std::int64_t fetched_at, std::string_view rates = R"({"old-model":[1,2,3,4]})") {
  return R"({"fetched_at_ms":)" + std::to_string(fetched_at) + R"(,"rates":)" + std::string(rates) + "}";
}

// GoogleTest builds a new fixture for each test, so the folder starts without a cache file. Rows
// looped over inside one test do share it and must reset it themselves.
class ModelRatesLoad : public ::testing::Test {
 protected:
  // The clock returns the same instant on each call, so a fetched table is stamped exactly kNow.
  ModelRateTable load() const {
    return load_model_rates(dir_.path(), ModelRatesSource{.curl = test::fake_curl_program(), .now_ms = [] { return kNow; }});
  }
  std::filesystem::path cache_path() const { return dir_.path() / "usage-model-rates.json"; }
  void write_cache(std::string_view text) const { test_support::write_text(cache_path(), text); }

  FakeCurlHome curl_;
  test_support::TempDir dir_{"orvo-rates"};
};

TEST_F(ModelRatesLoad, FreshCacheIsUsedWithoutARequest) {
  // Just under a day old, and a time in the future: both fresh.
  for (std::int64_t fetched_at : {kNow - 24 * 60 * kMinute + kMinute, kNow + 5 * kMinute}) {
    // The first stamp is 23 hours 59 minutes old. The next test uses exactly 24 hours and gets a
    // fetch, so together they fix the limit to the minute.
    write_cache(cache_text(fetched_at));
    const auto table = load();
    EXPECT_EQ(table.source, PricingSource::cached);
    EXPECT_EQ(table.rates.at("old-model"), (ModelRate{1, 2, 3, 4}));
  }
  EXPECT_TRUE(curl_.runs().empty());
}

TEST_F(ModelRatesLoad, StaleCacheIsReplacedByAFetch) {
  // An age of exactly 24 hours already counts as stale.
  write_cache(cache_text(kNow - 24 * 60 * kMinute));
  curl_.answer_http(200, kTable);
  const auto table = load();
  EXPECT_EQ(table.source, PricingSource::fresh);
  // One entry remains of three members: "sample_spec" has a text price and is dropped, and the two
  // others share one normalised name.
  ASSERT_EQ(table.rates.size(), 1u);
  EXPECT_EQ(table.rates.at("gpt-4o"), kFetchedGpt4o);

  const auto runs = curl_.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The headers reach curl through its standard input, while the URL is looked for among the
  // arguments.
  EXPECT_EQ(test::config_headers(runs[0].stdin_text), std::vector<std::string>{"Accept: application/json"});
  EXPECT_NE(std::ranges::find(runs[0].argv, std::string(kModelPriceTableUrl)), runs[0].argv.end());

  // The file now holds the new table, stamped with the time of the fetch,
  // and nothing was left beside it.
  const auto stored = read_model_rates_cache(test_support::read_text(cache_path()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->fetched_at_ms, kNow);
  EXPECT_EQ(stored->rates, table.rates);
  // Counts the folder's entries. A temporary file left over from writing the cache would make this
  // 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
  // A second load within the day reads it back without a request.
  EXPECT_EQ(load().source, PricingSource::cached);
  // Still the one run from the first load, which shows that the stamp just written is taken as
  // fresh.
  EXPECT_EQ(curl_.runs().size(), 1u);
}

TEST_F(ModelRatesLoad, FailedFetchFallsBackToAStaleCacheThenToNothing) {
  // Two days old, so a load must try the fetch before it may fall back on this text.
  const std::string stale = cache_text(kNow - 48 * 60 * kMinute);
  struct Case {
    std::string name;
    std::optional<std::string> cache;  // nothing: no file
    int status;
    std::string body;
    PricingSource want;
  };
  // An HTTP 200 is not enough for success: a document that yields no rates also counts as a failed
  // fetch. Several invalid caches are stamped kNow, so they would be served as fresh if their
  // contents were accepted. In "three prices" the bad entry "b" spoils the whole cache although
  // "a" is well formed, whereas a bad member of a fetched table is just skipped.
  const Case cases[] = {
      {"stale cache, 404", stale, 404, std::string(kTable), PricingSource::cached},
      {"stale cache, array document", stale, 200, "[1,2]", PricingSource::cached},
      {"stale cache, no usable member", stale, 200, R"({"m":{"input_cost_per_token":1}})", PricingSource::cached},
      {"stale cache, body not JSON", stale, 200, "<html>", PricingSource::cached},
      {"no cache, 404", std::nullopt, 404, "", PricingSource::unavailable},
      // An invalid cache serves as nothing at all, not even as a fallback.
      {"fetched_at with a fraction", R"({"fetched_at_ms":1780000000000.5,"rates":{"old-model":[1,2,3,4]}})", 404, "", PricingSource::unavailable},
      {"three prices", cache_text(kNow, R"({"a":[1,2,3,4],"b":[1,2,3]})"), 404, "", PricingSource::unavailable},
      {"a price that is text", cache_text(kNow, R"({"a":[1,"2",3,4]})"), 404, "", PricingSource::unavailable},
      {"empty rates", cache_text(kNow, "{}"), 404, "", PricingSource::unavailable},
      {"not an object", "[]", 404, "", PricingSource::unavailable},
      {"not UTF-8", cache_text(kNow, "{\"\xff\":[1,2,3,4]}"), 404, "", PricingSource::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one folder, so the file of the row before must go first. Removing a file that
    // isn't there is no error.
    std::filesystem::remove(cache_path());
    if (c.cache) write_cache(*c.cache);
    curl_.answer_http(c.status, c.body);
    const auto table = load();
    EXPECT_EQ(table.source, c.want);
    if (c.want == PricingSource::cached) {
      EXPECT_EQ(table.rates.at("old-model"), (ModelRate{1, 2, 3, 4}));
    }
    if (c.want == PricingSource::unavailable) {
      EXPECT_TRUE(table.rates.empty());
    }
    // A failed fetch never touches the file.
    if (c.cache) EXPECT_EQ(test_support::read_text(cache_path()), *c.cache);
    else EXPECT_FALSE(std::filesystem::exists(cache_path()));
  }
}

// The table planted as a FIFO, or as a link to a file elsewhere: neither is
// read (the FIFO without waiting for a writer), and the fetched table
// replaces the link, never the file it names.
TEST_F(ModelRatesLoad, PlantedFifoOrLinkIsNoCache) {
  // No curl answer has been set at this point, so a load that ignores the FIFO has nothing to
  // serve.
  ASSERT_EQ(::mkfifo(cache_path().c_str(), 0600), 0);
  EXPECT_EQ(load().source, PricingSource::unavailable);
  // The name must be free again, since create_symlink fails on an existing path.
  std::filesystem::remove(cache_path());

  // Placed beside the temporary folder, not in it, with the folder's own name in front to keep it
  // apart from other files there.
  const auto outside = dir_.path().parent_path() / (dir_.path().filename().string() + "-outside.json");
  // Valid and stamped kNow, so following the link would show up as a cached source instead of a
  // fresh one.
  test_support::write_text(outside, cache_text(kNow));
  std::filesystem::create_symlink(outside, cache_path());
  curl_.answer_http(200, kTable);
  const auto table = load();
  EXPECT_EQ(table.source, PricingSource::fresh);
  EXPECT_EQ(test_support::read_text(outside), cache_text(kNow));
  EXPECT_FALSE(std::filesystem::is_symlink(cache_path()));
  EXPECT_EQ(read_model_rates_cache(test_support::read_text(cache_path()))->rates, table.rates);
  // The file lies outside the fixture's folder, so the test removes it itself.
  std::filesystem::remove(outside);
}

TEST_F(ModelRatesLoad, CurlThatFailsIsAFailedFetch) {
  // Exit status 6 with no body. There is no cache to fall back on either, so the load ends with
  // nothing.
  curl_.answer({{"", "curl: (6) Could not resolve host", 6}});
  EXPECT_EQ(load().source, PricingSource::unavailable);
}

TEST(ModelRatesBuild, MembersAreReadOneByOne) {
  const auto document = test::parsed(R"({
    "no-cache-prices": {"input_cost_per_token": 3, "output_cost_per_token": 15},
    "text-input": {"input_cost_per_token": "3", "output_cost_per_token": 15},
    "no-output": {"input_cost_per_token": 3},
    "not-an-object": [3, 15],
    "Vendor/Zero": {"input_cost_per_token": 0, "output_cost_per_token": 0,
                    "cache_read_input_token_cost": null, "cache_creation_input_token_cost": 0.5},
    "gpt-4o": {"input_cost_per_token": 1, "output_cost_per_token": 1},
    "azure/gpt-4o": {"input_cost_per_token": 2, "output_cost_per_token": 2}})");
  // A missing or null cache price takes the input price: {3, 15} becomes {3, 15, 3, 3}, and "zero"
  // gets 0 for cache reads but keeps its own 0.5 for cache creation. Zero is a valid price. A text
  // price, a missing output price or a member that is no object drops that member alone.
  const ModelRates want = {
      {"no-cache-prices", {3, 15, 3, 3}},
      {"zero", {0, 0, 0, 0.5}},
      {"gpt-4o", {2, 2, 2, 2}},  // the later member wins
  };
  EXPECT_EQ(build_model_rates(document), want);
  EXPECT_TRUE(build_model_rates(test::parsed("[1]")).empty());
}

TEST(ModelRatesCache, WrittenTextReadsBack) {
  // Fractions such as 0.1 and 2.5e-6 must be written with enough digits to compare equal after
  // reading. "b/c" would turn into "c" if the reader normalised names.
  const ModelRates rates = {{"a", {1e-6, 2.5e-6, 0, 3}}, {"b/c", {0.1, 0.2, 0.3, 0.4}}};
  // A stamp before 1970 must survive the round trip too.
  const std::string text = write_model_rates_cache(-3, rates);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"fetched_at_ms":-3,"rates":{)")) << text;
  const auto back = read_model_rates_cache(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fetched_at_ms, -3);
  // Names are taken as stored, never normalised again.
  EXPECT_EQ(back->rates, rates);
}

TEST(ModelRatesLookup, NormalisedExactNamesOnly) {
  // The bare family names and "<synthetic>" are in the table on purpose: when their lookup gives
  // nothing, the name was refused rather than absent.
  const ModelRateTable table{.rates = {{"claude-opus-4-1", {1, 2, 3, 4}},
                                       {"opus", {1, 1, 1, 1}},
                                       {"haiku", {1, 1, 1, 1}},
                                       {"sonnet", {1, 1, 1, 1}},
                                       {"<synthetic>", {1, 1, 1, 1}}},
                             .source = PricingSource::fresh};
  // The name is normalised before it is compared, so "anthropic/sonnet" becomes "sonnet" and is
  // refused just like the bare name.
  const std::pair<std::string_view, bool> cases[] = {
      {"Anthropic/Claude-Opus-4-1", true},
      {"\u00a0 claude-opus-4-1\t\n", true},  // Unicode white space trims too
      {"claude-opus-4-1-20250805", false},   // no suffix stripping
      {"claude-opus-4", false},              // no prefix matching
      {"CLAUDE-ÖPUS-4-1", false},            // only ASCII letters are lowered
      {"Opus", false},
      {" haiku ", false},
      {"anthropic/sonnet", false},
      {"<synthetic>", false},
      {"claude-opus-4-1/", false},  // normalises to the empty text
      {"", false},
  };
  for (const auto& [name, priced] : cases) {
    EXPECT_EQ(lookup_model_rate(table, name).has_value(), priced) << name;
  }
  // White space at the ends goes, then all up to the last slash, and ASCII capitals are lowered: "
  // A/B/Gpt-5 " gives "gpt-5".
  EXPECT_EQ(normalize_model_name(" A/B/Gpt-5 "), "gpt-5");
  EXPECT_FALSE(lookup_model_rate(ModelRateTable{}, "claude-opus-4-1"));
}

}  // namespace
}  // namespace orvo::usage
