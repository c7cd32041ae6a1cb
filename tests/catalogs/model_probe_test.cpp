// The live model probes against fake programs: the listing commands, the
// Codex app server's paging, the cache and the fallbacks.

#include <signal.h>

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "catalogs/builtin_models.hpp"
#include "catalogs/codex_models.hpp"
#include "catalogs/model_cache.hpp"
#include "catalogs/model_options.hpp"
#include "catalogs/model_probe.hpp"
#include "json/json.hpp"
#include "tests/support/fake_log.hpp"
#include "tests/support/fake_model_lister.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::catalogs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::ProviderKind;

// Gives "a*,b" for a default model a followed by b. Names and options are left out, so tests that
// care about those compare them separately.
std::string ids_of(const std::vector<ProviderModel>& models) {
  std::string out;
  for (const auto& m : models) out += (out.empty() ? "" : ",") + m.id + (m.is_default ? "*" : "");
  return out;
}

// Signal 0 is not delivered; kill only checks whether the process exists. ESRCH is tested because
// kill also fails, with EPERM, for a live process of another user. A child that has ended but was
// not waited for still exists, so this asks for reaping as well.
bool pid_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Fixture that runs probes against fake programs in bin(), with the data folder and home beneath
// the same temporary folder. A test sets up a fake, probes it with limits() and env(), and then
// compares the result with the fake's log and with cached().
class ModelProbe : public ::testing::Test {
 protected:
  // Without this, writing to a program that has already exited would kill the whole test process.
  // With the signal ignored, the write fails with EPIPE and can be handled. The setting holds for
  // the process, not just for one test.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  fs::path bin() const { return dir_.path() / "bin"; }
  // The lambda copies the root path, so it does not depend on the fixture. Other variables read as
  // unset, so the settings of the machine running the tests do not reach code that uses this
  // lookup.
  platform::EnvLookup env() const {
    return [root = dir_.path()](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return (root / "data").string();
      if (name == "HOME") return (root / "home").string();
      if (name == "PATH") return "/usr/bin:/bin";
      return std::nullopt;
    };
  }
  // Generous, for a loaded machine: only a program that hangs waits them out.
  ModelProbeLimits limits() const { return {.listing = 15s, .codex_answer = 10s, .pi_answer = 10s}; }

  // A listing fake named `name`: "argv" → {"stdout","stderr","exit","hang"}.
  fs::path lister(const std::string& name, const std::string& runs) {
    // The fixture owns each fake until the test ends; only its path is handed out, so a test need
    // not keep anything alive itself.
    listers_.push_back(std::make_unique<test_support::FakeModelLister>(bin(), name, runs));
    return listers_.back()->path();
  }
  // Reads the log by the fake's name, in the order of the runs. An empty result therefore shows
  // that the program was not started.
  std::vector<std::string> argvs(const std::string& name) const {
    return test_support::FakeModelLister::argvs_of(bin(), name);
  }
  std::optional<std::vector<ProviderModel>> cached(ProviderKind provider) const {
    return read_cached_models(provider, env());
  }

  test_support::TempDir dir_{"orvo-model-probe"};
  // Declared after dir_ and so destroyed before it: the fakes go while their folder still exists.
  // Keep this order.
  std::vector<std::unique_ptr<test_support::FakeModelLister>> listers_;
};

// Each row scripts what the program prints and lists the exact calls expected. Among the details:
// the fx status counts despite exit code 3, and " b " is trimmed before it is matched. Kimi's
// default is taken from standard output (m/k3) although standard error names m/k2.
TEST_F(ModelProbe, ListingCommandsOfEachProvider) {
  struct Case {
    const char* what;
    ProviderKind provider;
    std::string runs;
    const char* models;
    // One JSON array for each run, in order. The whole list is compared, so an extra or a missing
    // call fails the row.
    std::vector<std::string> argvs;
  } cases[] = {
      {"cursor lists on standard error only", ProviderKind::cursor,
       R"({"models":{"stderr":"Available models\n\u001b[1mgpt-5 (default)\u001b[0m\nsonnet-4 - Sonnet\n"}})",
       "gpt-5*,sonnet-4", {R"(["models"])"}},
      {"grok on standard error, default line on standard output", ProviderKind::grok,
       R"({"models":{"stdout":"  Default model: grok-4.5  \n","stderr":"Available models:\n- grok-4.6\n- grok-4.5\n"}})",
       "grok-4.6,grok-4.5*", {R"(["models"])"}},
      {"a failing exit with a valid list", ProviderKind::cursor, R"({"models":{"stdout":"auto\n","exit":1}})", "auto",
       {R"(["models"])"}},
      {"opencode duplicates, first kept; standard error ignored", ProviderKind::open_code,
       R"({"models":{"stdout":"a/one\nb/two\na/one\n","stderr":"c/three\n"}})", "a/one,b/two", {R"(["models"])"}},
      {"fx with its status", ProviderKind::fx,
       R"({"models --json":{"stdout":"{\"ids\":[\"x/a\",\"b\",\"b\"]}"},"status --json":{"stdout":"{\"model\":\" b \"}","exit":3}})",
       "x/a,b*", {R"(["models","--json"])", R"(["status","--json"])"}},
      {"fx status blank", ProviderKind::fx,
       R"({"models --json":{"stdout":"{\"ids\":[\"b\"]}"},"status --json":{"stdout":"{\"model\":\"  \"}"}})", "b",
       {R"(["models","--json"])", R"(["status","--json"])"}},
      {"kimi with its default line", ProviderKind::kimi,
       R"({"provider list --json":{"stdout":"{\"models\":{\"m/k2\":{},\"m/k3\":{}}}"},"provider list":{"stdout":"\u001b[2mDefault model: m/k3\u001b[0m\n","stderr":"Default model: m/k2\n"}})",
       "m/k2,m/k3*", {R"(["provider","list","--json"])", R"(["provider","list"])"}},
  };
  for (const auto& c : cases) {
    // The loop variable is a reference into the array, so the pointer difference is the row's
    // index: "lister-0", "lister-1" and so on. Each row gets its own program and its own log.
    const std::string name = "lister-" + std::to_string(&c - cases);
    const fs::path program = lister(name, c.runs);
    const auto catalog = probe_model_catalog(c.provider, program, limits(), env());
    EXPECT_EQ(ids_of(catalog.models), c.models) << c.what;
    EXPECT_EQ(argvs(name), c.argvs) << c.what;
    // What was found is cached, without the duplicates.
    EXPECT_EQ(cached(c.provider), catalog.models) << c.what;
    EXPECT_TRUE(catalog.agent_presets.empty());
  }
}

// Each row gives an answer that yields no models. It is probed twice: without a cache, where the
// built-in list must come back, and again with one, which then has precedence over the built-in
// list.
TEST_F(ModelProbe, NothingFoundFallsBackToTheCacheThenTheBuiltInList) {
  struct Case {
    const char* what;
    ProviderKind provider;
    std::string runs;
    std::vector<std::string> argvs;
  } cases[] = {
      {"fx answers text that is not JSON: its status is not asked", ProviderKind::fx,
       R"({"models --json":{"stdout":"ids: a"},"status --json":{"stdout":"{}"}})", {R"(["models","--json"])"}},
      {"kimi lists its models as an array", ProviderKind::kimi,
       R"({"provider list --json":{"stdout":"{\"models\":[\"a\"]}"},"provider list":{"stdout":""}})",
       {R"(["provider","list","--json"])", R"(["provider","list"])"}},
      {"cursor prints a list and never exits", ProviderKind::cursor, R"({"models":{"stdout":"auto\n","hang":true}})",
       {R"(["models"])"}},
      {"grok prints nothing usable", ProviderKind::grok, R"({"models":{"stdout":"- grok-4.6\n"}})", {R"(["models"])"}},
  };
  for (const auto& c : cases) {
    // The index matters beyond telling the logs apart: the check after the loop reads
    // "empty-2.log", the log of the cursor row that hangs. Adding a row before it or reordering
    // them means changing that name.
    const std::string name = "empty-" + std::to_string(&c - cases);
    const fs::path program = lister(name, c.runs);
    // The program that never exits is cut off at a short bound.
    auto bounded = limits();
    // Only the hanging program gets the short bound, and it waits it out twice, once for each
    // probe. The other rows keep the generous one, so a slow machine does not cut them off.
    if (c.runs.find("hang") != std::string::npos) bounded.listing = 1s;
    const auto started = std::chrono::steady_clock::now();
    auto catalog = probe_model_catalog(c.provider, program, bounded, env());
    // Lies above the 15 s listing bound, so it catches a probe that goes on waiting after its
    // limit and not one that is merely slow.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.what;
    EXPECT_EQ(catalog.models, builtin_provider_models(c.provider)) << c.what;
    EXPECT_EQ(argvs(name), c.argvs) << c.what;
    // A fallback must not be stored as if it had been found. For the cursor row this is also the
    // clearer sign that the printed list was dropped, because the built-in list contains "auto" as
    // well.
    EXPECT_FALSE(cached(c.provider)) << c.what;

    // With a cache from an earlier probe, that list.
    const std::vector<ProviderModel> earlier{model_with_efforts("earlier", "Earlier")};
    // Stands in for an earlier successful probe. The name "Earlier" occurs in no fake output and
    // in no built-in list, so the source of the second result is certain.
    write_cached_models(c.provider, earlier, env());
    catalog = probe_model_catalog(c.provider, program, bounded, env());
    EXPECT_EQ(catalog.models, earlier) << c.what;
    // The cache must survive a probe that finds nothing, or a single bad run would lose the last
    // good list.
    EXPECT_EQ(cached(c.provider), earlier) << c.what;
  }
  // The cut-off runs are gone.
  for (const auto& run : test_support::read_fake_log(bin() / "empty-2.log", {}))
    EXPECT_TRUE(pid_gone(static_cast<pid_t>(run.find("pid")->as_u64())));
}

// These two have no live listing. The fake would log a run if it were started, so its empty log
// proves that the probe went straight to the fallbacks.
TEST_F(ModelProbe, AmpAndClaudeStartNothing) {
  for (auto provider : {ProviderKind::amp, ProviderKind::claude}) {
    const fs::path program = lister("never", R"({"models":{"stdout":"auto\n"}})");
    write_cached_models(provider, {model_with_efforts("cached", "Cached")}, env());
    const auto catalog = probe_model_catalog(provider, program, limits(), env());
    // The cache is what an empty live list falls back to; it is never written.
    EXPECT_EQ(ids_of(catalog.models), "cached");
    EXPECT_TRUE(argvs("never").empty());
  }
  // Deletes the cache written in the loop, so that only the built-in list is left to fall back to.
  fs::remove_all(dir_.path() / "data");
  EXPECT_EQ(probe_model_catalog(ProviderKind::amp, bin() / "never", limits(), env()).models,
            builtin_provider_models(ProviderKind::amp));
  EXPECT_FALSE(cached(ProviderKind::amp));
}

// The Codex app server's listing, request lines byte for byte.
class CodexListing : public ModelProbe {
 protected:
  // Installs the fake app server as bin/codex, a link to the shared program, with its settings
  // beside it in codex.json. It can be called repeatedly in one test; each call replaces the
  // server before it.
  fs::path server(const std::string& config) {
    fs::create_directories(bin());
    const fs::path path = bin() / "codex";
    // The old link has to go, since create_symlink fails on an existing name. Removing the log as
    // well makes requests() report only what the newest server received.
    fs::remove(path);
    fs::remove(log());
    fs::create_symlink(ORVO_FAKES_DIR "/fake_codex_app_server", path);
    auto value = json::parse(config).value();
    // The log path is added here, so the configurations in the tests need not know the temporary
    // folder.
    value.insert("log", log().string());
    test_support::write_text(path.string() + ".json", json::to_string(value));
    return path;
  }
  fs::path log() const { return bin() / "codex.log"; }
  // Returns the received lines unparsed, so member order and spacing count in comparisons. If no
  // server has written a log, the list is empty.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Takes the process id from the file beside the log, so it works only after a server has
  // started. It looks once, without waiting: the listing must have ended and reaped the server
  // before it returned.
  void expect_server_gone() const {
    const auto pid = static_cast<pid_t>(std::stol(test_support::read_text(log().string() + ".pid")));
    EXPECT_TRUE(pid_gone(pid));
  }
};

// Has id 0, so the page requests that follow are numbered from 1 and a page's number is also its
// request id.
constexpr std::string_view kInitialize =
    R"({"method":"initialize","id":0,"params":{"clientInfo":{"name":"orvo","title":"Orvo","version":"0.1.0"},"capabilities":{"experimentalApi":true}}})";
// A notification: it has no id, and so no answer to it is to be waited for.
constexpr std::string_view kInitialized = R"({"method":"initialized","params":{}})";

// The parameters are inserted as raw JSON. page_request(2, R"({"cursor":"p2"})") gives
// {"method":"model/list","id":2,"params":{"cursor":"p2"}}.
std::string page_request(int id, std::string_view params) {
  return R"({"method":"model/list","id":)" + std::to_string(id) + R"(,"params":)" + std::string(params) + "}";
}

// What ends the paging is a cursor that is not a text: null, absent, or the number 7 in the second
// row. An empty text is a cursor like others and is sent back as it came. Duplicates stay in at
// this level; the probe removes them later.
TEST_F(CodexListing, PagesAndTheirEnd) {
  struct Case {
    const char* what;
    std::string config;
    const char* models;
    std::vector<std::string> requests;
  } cases[] = {
      {"null cursor: one page",
       R"({"pages":[{"data":[{"model":"a","isDefault":true},{"model":"b"}],"nextCursor":null}]})", "a*,b",
       {std::string(kInitialize), std::string(kInitialized), page_request(1, "{}")}},
      {"empty cursor goes on; the same model twice is kept; notifications and noise skipped",
       R"({"notify":true,"garbage":true,"pages":[{"data":[{"model":"a"}],"nextCursor":""},{"data":[{"model":"a"},{"model":"c"}],"nextCursor":7}]})",
       "a,a,c", {std::string(kInitialize), std::string(kInitialized), page_request(1, "{}"), page_request(2, R"({"cursor":""})")}},
      {"an error answer to initialize still counts",
       R"({"init_error":true,"pages":[{"data":[{"model":"a"}]}]})", "a",
       {std::string(kInitialize), std::string(kInitialized), page_request(1, "{}")}},
      {"a page without data: paging goes on with its cursor",
       R"({"pages":[{"nextCursor":"p2"},{"data":[{"model":"z"}]}]})", "z",
       {std::string(kInitialize), std::string(kInitialized), page_request(1, "{}"), page_request(2, R"({"cursor":"p2"})")}},
  };
  for (const auto& c : cases) {
    const auto program = server(c.config);
    EXPECT_EQ(ids_of(list_codex_models(program, 5s, env())), c.models) << c.what;
    // Compares the complete exchange, so a request for one page too many fails even if it brings
    // no models.
    EXPECT_EQ(requests(), c.requests) << c.what;
    expect_server_gone();
  }
}

// The server offers the same cursor with each answer, so only the listing's own limit can end the
// exchange.
TEST_F(CodexListing, AlwaysACursorStopsAfterThirtyTwoPages) {
  const auto program = server(R"({"pages":[{"data":[{"model":"m"}],"nextCursor":"more"}]})");
  const auto models = list_codex_models(program, 5s, env());
  EXPECT_EQ(models.size(), 32u);
  const auto sent = requests();
  // 34 lines are the initialize request, the initialized notification and 32 page requests. Page n
  // therefore stands at index n + 1: page 1 at 2, page 32 at 33.
  ASSERT_EQ(sent.size(), 34u);
  EXPECT_EQ(sent[2], page_request(1, "{}"));
  EXPECT_EQ(sent[33], page_request(32, R"({"cursor":"more"})"));
  expect_server_gone();
}

// An answer that is late or cannot be matched ends the paging without an error. The models from
// earlier pages are kept, so the result may be a partial list.
TEST_F(CodexListing, LateOrUnmatchedAnswersEndThePaging) {
  // Page 3 comes after the wait: the first two pages count.
  auto program = server(R"({"late_page":3,"late_seconds":12,"pages":[{"data":[{"model":"p1"}],"nextCursor":"c"},{"data":[{"model":"p2"}],"nextCursor":"c"},{"data":[{"model":"p3"}]}]})");
  // The delay of 12 s is twice the 6 s allowed here, so the third page cannot make it in time even
  // on a quick machine.
  EXPECT_EQ(ids_of(list_codex_models(program, 6s, env())), "p1,p2");
  expect_server_gone();

  // An id written as text never answers.
  program = server(R"({"text_ids":true,"pages":[{"data":[{"model":"a"}]}]})");
  EXPECT_EQ(ids_of(list_codex_models(program, 5s, env())), "");
  // The handshake and the first page request were sent, and then nothing more: with no matching
  // answer there is no cursor to go on with.
  EXPECT_EQ(requests().size(), 3u);
  expect_server_gone();

  // A program that cannot start.
  EXPECT_TRUE(list_codex_models(bin() / "missing", 1s, env()).empty());
}

// Codex answers initialize only once it has started (its Node wrapper, its
// own binary, the system facts of its user agent): seconds on a loaded
// machine. An answer within the bound counts however late it comes; one
// past it leaves the built-in catalog and no server.
TEST_F(CodexListing, ASlowStartListsUntilTheAnswerBound) {
  // Page 0 stands for the answer to initialize, which has id 0. The delay thus falls on the start
  // and not on the listing itself.
  const auto slow_start = [&](int seconds) {
    return server(R"({"late_page":0,"late_seconds":)" + std::to_string(seconds) +
                  R"(,"pages":[{"data":[{"model":"a"},{"model":"b"}]}]})");
  };
  // The local variable hides the fixture's method of the same name, hence the explicit this-> in
  // its own initializer.
  ModelProbeLimits limits = this->limits();
  limits.codex_answer = 30s;
  auto catalog = probe_model_catalog(ProviderKind::codex, slow_start(2), limits, env());
  EXPECT_EQ(ids_of(catalog.models), "a,b");
  EXPECT_EQ(requests().size(), 3u);
  expect_server_gone();

  // The first probe stored "a,b". Left in place, that cache would be the fallback below and the
  // built-in list would not be reached.
  fs::remove_all(dir_.path() / "data");
  limits.codex_answer = 1s;
  // A start of 60 s against a bound of 1 s: the probe has to give up and end a server that is
  // still busy starting.
  catalog = probe_model_catalog(ProviderKind::codex, slow_start(60), limits, env());
  EXPECT_EQ(catalog.models, builtin_provider_models(ProviderKind::codex));
  EXPECT_FALSE(cached(ProviderKind::codex));
  expect_server_gone();
}

// list_codex_models keeps repeated models, so the probe has to remove them before it returns and
// stores the list.
TEST_F(CodexListing, ProbeCachesTheDeduplicatedList) {
  const auto program = server(R"({"pages":[{"data":[{"model":"a"},{"model":"b"},{"model":"a","displayName":"Again"}]}]})");
  const auto catalog = probe_model_catalog(ProviderKind::codex, program, limits(), env());
  EXPECT_EQ(ids_of(catalog.models), "a,b");
  // The first of two equal ids is kept. It had no display name, so its name is made from the id;
  // "Again" would mean that the later entry had won.
  EXPECT_EQ(catalog.models[0].name, "A");
  EXPECT_EQ(cached(ProviderKind::codex), catalog.models);
  EXPECT_TRUE(catalog.agent_presets.empty());
}

// DeepSeek Harness through its pooled server (the fake `dsh web`).
TEST_F(ModelProbe, DeepSeekModelsAndPresetsFromItsServer) {
  const fs::path dsh = fs::path(ORVO_FAKES_DIR) / "fake_dsh";
  ::setenv("FAKE_DSH_LOG", (dir_.path() / "dsh.log").c_str(), 1);
  // Wraps a value in a successful answer. The three closing braces end the result, the body and
  // the whole message.
  const auto answer = [](const std::string& value) {
    return R"({"body":{"type":"server-response","rpcId":"$rpcId","result":{"ok":true,"value":)" + value + "}}}";
  };
  const std::string failure =
      R"({"body":{"type":"server-response","rpcId":"$rpcId","result":{"ok":false,"error":{"code":"x","message":"no"}}}})";
  // The same model twice in one group: the expected "ds/v4" shows both the group id put in front
  // and the duplicate removed.
  const std::string models =
      answer(R"({"groups":[{"id":"ds","name":"DeepSeek","models":[{"id":"v4"},{"id":"v4"}]}]})");
  const std::string presets = answer(R"({"presets":[{"id":"mine","trust":"user","isDefault":true}]})");
  // Models and presets succeed or fail independently of each other. The order of the rows matters:
  // the one where the models fail expects the list that the rows before it left in the cache.
  struct Case {
    const char* what;
    std::string llm_models, agent_presets;
    const char* models;
    const char* preset_ids;
  } cases[] = {
      {"both answered", models, presets, "ds/v4", "mine"},
      {"presets without their member: none, not the built-in ones", models, answer("{}"), "ds/v4", ""},
      {"models fail: the cache; presets still asked", failure, presets, "ds/v4", "mine"},
      {"presets fail: the built-in ones", models, failure, "ds/v4", "standard,code,minimal,creator"},
  };
  for (const auto& c : cases) {
    const fs::path script = dir_.path() / "dsh-script.json";
    // Each pass writes the script for both calls anew at the same path, before the probe that
    // depends on it.
    test_support::write_text(script, R"({"rpc":{"llm.models":[)" + c.llm_models + R"(],"agentPreset.list":[)" +
                                         c.agent_presets + "]}}");
    ::setenv("FAKE_DSH_SCRIPT", script.c_str(), 1);
    const auto catalog = probe_model_catalog(ProviderKind::deep_seek, dsh, limits(), env());
    EXPECT_EQ(ids_of(catalog.models), c.models) << c.what;
    std::string preset_ids;
    for (const auto& preset : catalog.agent_presets) preset_ids += (preset_ids.empty() ? "" : ",") + preset.id;
    // An answer without presets gives an empty text, whereas a failed call gives the four built-in
    // ids. The two must stay distinct: an empty answer is still an answer.
    EXPECT_EQ(preset_ids, c.preset_ids) << c.what;
  }
  EXPECT_EQ(ids_of(*cached(ProviderKind::deep_seek)), "ds/v4");
  ::unsetenv("FAKE_DSH_SCRIPT");
  ::unsetenv("FAKE_DSH_LOG");

  // No server at all: the cache and the built-in presets.
  const auto catalog = probe_model_catalog(ProviderKind::deep_seek, bin() / "no-dsh", limits(), env());
  // The list comes from the cache filled in the loop, so this check has to stay after it.
  EXPECT_EQ(ids_of(catalog.models), "ds/v4");
  // Unlike the models, the presets are not taken from an earlier answer: "mine" is gone and the
  // four built-in ones are back.
  EXPECT_EQ(catalog.agent_presets.size(), 4u);
}

}  // namespace
}  // namespace orvo::catalogs
