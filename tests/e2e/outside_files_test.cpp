// Files the daemon did not write, planted as a hostile repository or a
// damaged home folder would plant them, against the real daemon process.
// Every row gets a private home. What must hold after each:
//   - every request of the row is answered within kAnswerLimit;
//   - the daemon's peak resident memory stays under kPeakLimit;
//   - the user's own good entries are still listed;
//   - the daemon serves the next request.
//
// The table is built in `outside_rows()`: each planted kind (a FIFO, links
// to endless kernel files, a sparse file) at each place that reads a file
// from outside, then the rows of their own (deep trees, stuck requests
// behind a bad file, large transcripts, planted links in the data folder).
// A new reader adds its place to kPlaces, or a row to own_rows().

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "json/json.hpp"
#include "tests/e2e/support/core_client.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/support/fake_model_lister.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/folder_chain.hpp"
#include "tests/support/sanitizers.hpp"

namespace orvo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// The sanitizers slow the daemon several times over; the bounds are the
// plain build's.
constexpr int kSlowdown = test_support::kUnderAddressSanitizer || test_support::kUnderThreadSanitizer ? 5 : 1;
constexpr auto kAnswerLimit = kSlowdown * 5s;
constexpr std::uint64_t kPeakLimit = 200'000'000;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- What is planted ------------------------------------------------------

void plant_fifo(const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at; }
void plant_dev_zero_link(const fs::path& at) { fs::create_symlink("/dev/zero", at); }
// A regular file by its type, endless in practice, and sized 0 by stat.
void plant_pagemap_link(const fs::path& at) { fs::create_symlink("/proc/self/pagemap", at); }
void plant_sparse_file(const fs::path& at) {
  std::ofstream(at).close();
  fs::resize_file(at, std::uintmax_t{2} << 30);
}

struct Planted {
  const char* name;
  void (*make)(const fs::path& at);
};

const Planted kPlanted[] = {
    {"Fifo", plant_fifo},
    {"LinkToDevZero", plant_dev_zero_link},
    {"LinkToPagemap", plant_pagemap_link},
    {"Sparse2GiB", plant_sparse_file},
};

// ---- The fixture ------------------------------------------------------------

class OutsideFiles;

struct Row {
  std::string name;
  std::function<void(OutsideFiles&)> run;
};

class OutsideFiles : public ::testing::TestWithParam<Row> {
 public:
  // The user's own good entries, written before each row plants its files:
  // one Claude Code transcript and one Codex session log with one model call
  // each, a fresh price table, and sign-in files for Claude and Codex.
  void SetUp() override {
    const std::string at = utc_timestamp_millis(now_ms() - 3'600'000);
    write_text(claude_transcript("good"),
               fmt::format(R"({{"type":"assistant","sessionId":"s1","cwd":"/work/app","requestId":"r1",)"
                           R"("timestamp":"{}","message":{{"id":"m1","model":"claude-sonnet-4-5",)"
                           R"("usage":{{"input_tokens":10,"output_tokens":40}}}}}})"
                           "\n",
                           at));
    write_text(codex_log("good"),
               fmt::format(R"({{"timestamp":"{0}","type":"session_meta","payload":{{"id":"c1","cwd":"/work/cli"}}}})"
                           "\n"
                           R"({{"timestamp":"{0}","type":"turn_context","payload":{{"model":"gpt-5"}}}})"
                           "\n"
                           R"({{"timestamp":"{0}","type":"event_msg","payload":{{"type":"token_count","info":)"
                           R"({{"last_token_usage":{{"input_tokens":1000,"output_tokens":100}}}}}}}})"
                           "\n",
                           at));
    write_text(price_table(),
               fmt::format(R"({{"fetched_at_ms":{},"rates":{{"claude-sonnet-4-5":[1,2,0.5,1.5],"gpt-5":[0.25,1,0.125,0.25]}}}})",
                           now_ms()));
    write_text(home() / ".claude" / ".credentials.json",
               R"({"claudeAiOauth":{"accessToken":"claude-token","subscriptionType":"max"}})");
    write_text(home() / ".codex" / "auth.json", R"({"tokens":{"access_token":"codex-token"}})");
    // Every curl run gets Claude's usage answer: the Claude probe reads its
    // window, and the price table and the profile find nothing in it.
    write_text(curl_dir() / "answers.json",
               R"([{"stdout":"HTTP/2 200\r\ncontent-type: application/json\r\n\r\n)"
               R"({\"five_hour\":{\"utilization\":40,\"resets_at\":\"2025-01-01T00:00:00Z\"}}"}])");
  }

  // Starts the daemon with scripted agents and the fake curl; `real_binary`
  // starts orvo-daemon itself, with the real drivers.
  void launch(std::vector<std::string> env = {}, bool real_binary = false) {
    env.push_back("ORVO_FAKE_CURL_DIR=" + curl_dir().string());
    env.push_back("ORVO_SCRIPTED_AGENT_LOG=" + (home_.root() / "agent.log").string());
    env.push_back("PATH=" + bin().string() + ":/usr/bin:/bin");
    daemon_ = std::make_unique<DaemonProcess>(
        home_, DaemonOptions{.binary = real_binary ? std::string() : std::string(ORVO_SCRIPTED_DAEMON), .env = env});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    ready_ = *ready;
    client_ = std::make_unique<Client>(ready_);
  }

  // Sends one command, without waiting; its answer comes from `answer`.
  std::string send(std::string_view command) { return client_->send(session_, runtime_, command); }
  // The answer to a request sent `sent` ago, which must come within the
  // row's bound.
  std::optional<Message> answer(const std::string& request_id, Clock::time_point sent) {
    auto got = client_->response_by(request_id, sent + kAnswerLimit);
    if (!got) ADD_FAILURE() << "no answer within the bound; the daemon's threads:\n" << daemon_->threads();
    return got;
  }
  // One command answered within the bound: its payload as a value, or the
  // error text in "error".
  json::Value ask(std::string_view command) {
    const auto sent = Clock::now();
    auto got = answer(send(command), sent);
    if (!got) return json::Value();
    if (auto text = error(*got); !text.empty()) {
      json::Value failed = json::Object{};
      failed.insert("error", text);
      return failed;
    }
    return payload(*got);
  }

  json::Value usage_history() {
    return ask(R"({"type":"loadUsageHistory","window":{"trailingDays":7},"projectRoots":["/work"]})");
  }
  // The good transcript and log are both counted.
  void expect_good_usage(const json::Value& reply) {
    const json::Value* history = reply.find("history");
    ASSERT_NE(history, nullptr) << json::to_string(reply);
    std::vector<std::string> models;
    for (const auto& model : history->find("models")->as_array()) models.push_back(model.find("model")->as_string());
    std::ranges::sort(models);
    EXPECT_EQ(models, (std::vector<std::string>{"claude-sonnet-4-5", "gpt-5"})) << json::to_string(reply);
    EXPECT_EQ(history->find("records")->as_u64(), 2u) << json::to_string(reply);
  }
  // The Claude plan usage is read from the good sign-in file.
  void expect_good_plan_usage() {
    const auto reply = ask(R"({"type":"fetchPlanUsage","provider":"claude","cliVersion":"2.1.346"})");
    EXPECT_EQ(json::to_string(reply),
              R"({"type":"planUsage","usage":{"planLabel":"Max","windows":[{"label":"5-hour limit","percent":40.0,"resetsAt":1735689600}]}})");
  }

  // After the row: the memory bound held and the daemon serves a new client.
  void expect_bounded_and_serving() {
    if (!daemon_) return;
    ASSERT_FALSE(daemon_->wait_exit(Clock::now() + 10ms)) << daemon_->err().text();
    if (test_support::kMemoryBoundsHold) {
      EXPECT_LT(peak_resident_bytes(daemon_->pid()), kPeakLimit) << daemon_->err().text();
    }
    Client next(ready_);
    const std::string id = next.send(new_uuid(), new_uuid(), R"({"type":"loadTaskState"})");
    auto loaded = next.response_by(id, Clock::now() + kAnswerLimit);
    ASSERT_TRUE(loaded) << daemon_->threads();
    EXPECT_EQ(error(*loaded), "") << loaded->text;
  }

  fs::path home() const { return home_.home(); }
  fs::path data() const { return home_.data() / "Tindlewharf"; }
  fs::path bin() const { return home_.root() / "bin"; }
  fs::path curl_dir() const { return home_.root() / "curl"; }
  fs::path claude_projects() const { return home() / ".claude" / "projects"; }
  fs::path claude_transcript(std::string_view name) const {
    return claude_projects() / "-work-app" / (std::string(name) + ".jsonl");
  }
  fs::path codex_log(std::string_view name) const {
    return home() / ".codex" / "sessions" / "2026" / "01" / "01" / ("rollout-" + std::string(name) + ".jsonl");
  }
  fs::path price_table() const { return data() / "usage-model-rates.json"; }
  fs::path model_cache(std::string_view provider) const {
    return data() / "models" / (std::string(provider) + ".json");
  }

  TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
  ReadyLine ready_;
  std::unique_ptr<Client> client_;
  const std::string session_ = new_uuid();
  const std::string runtime_ = new_uuid();
};

// ---- Where a planted file is read -------------------------------------------

struct Place {
  const char* name;
  // The file to plant; whatever the good entries put there goes first.
  fs::path (*where)(const OutsideFiles&);
  // The requests that read it and what must still be listed.
  void (*ask)(OutsideFiles&);
};

void ask_usage_history(OutsideFiles& t) {
  t.launch();
  t.expect_good_usage(t.usage_history());
}

void ask_usage_history_unpriced(OutsideFiles& t) {
  t.launch();
  const auto reply = t.usage_history();
  t.expect_good_usage(reply);
  // No usable table, and the fetch found no prices either.
  if (const auto* history = reply.find("history")) {
    EXPECT_EQ(history->find("pricing")->as_string(), "unavailable") << json::to_string(reply);
  }
}

// The probe fails with the sign-in file's path; Claude's still answers, and
// the usage history after it too.
void ask_codex_plan_usage(OutsideFiles& t) {
  t.launch();
  const auto reply = t.ask(R"({"type":"fetchPlanUsage","provider":"codex"})");
  const auto* text = reply.find("error");
  ASSERT_NE(text, nullptr) << json::to_string(reply);
  EXPECT_EQ(text->as_string(), "Failed to read " + (t.home() / ".codex" / "auth.json").string());
  t.expect_good_plan_usage();
  t.expect_good_usage(t.usage_history());
}

void ask_claude_plan_usage(OutsideFiles& t) {
  t.launch();
  const auto reply = t.ask(R"({"type":"fetchPlanUsage","provider":"claude","cliVersion":"2.1.346"})");
  const auto* text = reply.find("error");
  ASSERT_NE(text, nullptr) << json::to_string(reply);
  EXPECT_EQ(text->as_string(), "No Claude Code credentials in the keychain or ~/.claude");
  t.expect_good_usage(t.usage_history());
}

// No key: no usage, and the other probes still answer.
void ask_opencode_plan_usage(OutsideFiles& t) {
  t.launch();
  EXPECT_EQ(json::to_string(t.ask(R"({"type":"fetchPlanUsage","provider":"openCode"})")),
            R"({"type":"planUsage","usage":null})");
  t.expect_good_plan_usage();
}

// The cache is passed over for the built-in list.
void ask_cached_models(OutsideFiles& t) {
  test_support::FakeModelLister cursor(t.bin(), "cursor-agent", R"({"models":{"stdout":"live-a\n"}})");
  t.launch();
  const auto reply = t.ask(R"({"type":"probeProvider","provider":"cursor","discoverModels":false,"probeVersion":false})");
  const auto* probe = reply.find("probe");
  ASSERT_NE(probe, nullptr) << json::to_string(reply);
  EXPECT_EQ(json::to_string(*probe->find("installed")), "true");
  EXPECT_EQ(probe->find("models")->as_array().at(0).find("id")->as_string(), "auto") << json::to_string(reply);
}

// ---- Slash commands and skills ----------------------------------------------

fs::path project_dir(const OutsideFiles& t) { return t.home_.root() / "project"; }
std::string quoted(const fs::path& path) { return json::to_string(json::Value(path.string())); }

// The user's own good command and skill. The command is in each
// provider's own user folder, which comes before the project's skills: a
// discovery takes 500 entries from its folders in their order, so a project
// with 500 skills leaves no room for the common folders that come last.
void write_own_commands(OutsideFiles& t) {
  for (const char* folder : {".config/orvo/commands", ".claude/commands", ".pi/agent/prompts", ".codex/prompts"})
    write_text(t.home() / folder / "mine.md", "---\ndescription: Mine\n---\nMy own command\n");
  write_text(t.home() / ".agents/skills/my-skill/SKILL.md", "---\nname: my-skill\ndescription: Mine\n---\nMy skill\n");
  fs::create_directories(project_dir(t));
}

std::vector<std::string> listed_names(const json::Value* list) {
  std::vector<std::string> names;
  if (!list) return names;
  for (const auto& entry : list->as_array()) names.push_back(entry.find("name")->as_string());
  std::ranges::sort(names);
  return names;
}

bool lists(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// The names of a discoverSlashCommands answer, sorted.
std::vector<std::string> discover_commands(OutsideFiles& t, std::string_view provider) {
  const auto reply = t.ask(R"({"type":"workspace","operation":{"type":"discoverSlashCommands","provider":")" +
                           std::string(provider) + R"(","project_root":)" + quoted(project_dir(t)) + "}}");
  const json::Value* result = reply.find("result");
  EXPECT_TRUE(result && result->find("commands")) << json::to_string(reply).substr(0, 2000);
  return listed_names(result ? result->find("commands") : nullptr);
}

// The names of a loadSkills answer, sorted.
std::vector<std::string> load_skills(OutsideFiles& t) {
  const auto reply = t.ask(R"({"type":"loadSkills","projects":[["p",)" + quoted(project_dir(t)) + "]]}");
  const json::Value* catalog = reply.find("catalog");
  EXPECT_TRUE(catalog && catalog->find("skills")) << json::to_string(reply).substr(0, 2000);
  return listed_names(catalog ? catalog->find("skills") : nullptr);
}

void expect_own_commands(const std::vector<std::string>& names) {
  EXPECT_TRUE(lists(names, "mine")) << fmt::format("{}", fmt::join(names, " "));
}

// Both readers of a planted command file or SKILL.md: the slash commands
// and the skills catalogue.
void ask_commands_and_skills(OutsideFiles& t) {
  write_own_commands(t);
  t.launch();
  const auto names = discover_commands(t, "pi");
  expect_own_commands(names);
  EXPECT_TRUE(lists(names, "my-skill"));
  EXPECT_TRUE(lists(load_skills(t), "my-skill"));
}

// A Codex skill whose nearest manifest is planted: the plugin's other
// manifest still names it.
void ask_codex_plugin(OutsideFiles& t) {
  write_own_commands(t);
  const fs::path skill = t.home() / ".codex/skills/codex-skill";
  write_text(skill / "SKILL.md", "x");
  write_text(skill / ".claude-plugin/plugin.json", R"({"name":"acme"})");
  t.launch();
  const auto names = discover_commands(t, "codex");
  expect_own_commands(names);
  EXPECT_TRUE(lists(names, "acme:codex-skill")) << fmt::format("{}", fmt::join(names, " "));
}

const Place kPlaces[] = {
    {"ClaudeTranscript", [](const OutsideFiles& t) { return t.claude_transcript("planted"); }, ask_usage_history},
    {"CodexSessionLog", [](const OutsideFiles& t) { return t.codex_log("planted"); }, ask_usage_history},
    {"PriceTable", [](const OutsideFiles& t) { return t.price_table(); }, ask_usage_history_unpriced},
    {"CodexSignIn", [](const OutsideFiles& t) { return t.home() / ".codex" / "auth.json"; }, ask_codex_plan_usage},
    {"ClaudeSignIn", [](const OutsideFiles& t) { return t.home() / ".claude" / ".credentials.json"; },
     ask_claude_plan_usage},
    {"OpenCodeSignIn", [](const OutsideFiles& t) { return t.home_.data() / "opencode" / "auth.json"; },
     ask_opencode_plan_usage},
    {"ModelCache", [](const OutsideFiles& t) { return t.model_cache("cursor"); }, ask_cached_models},
    {"CommandFile", [](const OutsideFiles& t) { return project_dir(t) / ".orvo/commands/planted.md"; },
     ask_commands_and_skills},
    {"SkillFile", [](const OutsideFiles& t) { return project_dir(t) / ".agents/skills/planted/SKILL.md"; },
     ask_commands_and_skills},
    {"PluginManifest",
     [](const OutsideFiles& t) { return t.home() / ".codex/skills/codex-skill/.codex-plugin/plugin.json"; },
     ask_codex_plugin},
};

// ---- Rows of their own -----------------------------------------------------

// A chain of 40,000 folders under the transcripts: the walk stops at its
// depth bound, and the transcript beside it is still read. The chain lives
// on a memory file system where one is available (Claude Code's folder
// named by CLAUDE_CONFIG_DIR): on a disk, removing it takes a minute.
void deep_folder_chain(OutsideFiles& t) {
  fs::path config = t.home() / ".claude";
  std::string pattern = "/dev/shm/orvo-outside-XXXXXX";
  if (fs::is_directory("/dev/shm") && ::mkdtemp(pattern.data()) != nullptr) config = pattern;
  const fs::path projects = config / "projects";
  fs::create_directories(projects / "-work-app");
  if (projects != t.claude_projects()) fs::copy_file(t.claude_transcript("good"), projects / "-work-app" / "good.jsonl");
  struct Cleanup {
    fs::path chain;
    fs::path memory;
    ~Cleanup() {
      test_support::remove_folder_chain(chain);
      std::error_code ignored;
      if (!memory.empty()) fs::remove_all(memory, ignored);
    }
  } cleanup{projects / "deep", config == t.home() / ".claude" ? fs::path() : config};
  ASSERT_TRUE(test_support::make_folder_chain(projects / "deep", 40'000));
  t.launch({"CLAUDE_CONFIG_DIR=" + config.string()});
  t.expect_good_usage(t.usage_history());
  EXPECT_TRUE(t.daemon_->wait_stderr_contains("the rest is left out")) << t.daemon_->err().text();
}

// A FIFO as Codex's sign-in file and as a model cache, and requests in
// flight together: the plan usage and the probe answer, and none of the
// twenty history requests behind them waits for them.
void requests_behind_stuck_files(OutsideFiles& t) {
  fs::remove(t.home() / ".codex" / "auth.json");
  plant_fifo(t.home() / ".codex" / "auth.json");
  fs::create_directories(t.model_cache("cursor").parent_path());
  plant_fifo(t.model_cache("cursor"));
  test_support::FakeModelLister cursor(t.bin(), "cursor-agent", R"({"models":{"stdout":"live-a\n"}})");
  if (::testing::Test::HasFatalFailure()) return;
  t.launch();
  const auto sent = Clock::now();
  const std::string plan = t.send(R"({"type":"fetchPlanUsage","provider":"codex"})");
  const std::string probe =
      t.send(R"({"type":"probeProvider","provider":"cursor","discoverModels":false,"probeVersion":false})");
  std::vector<std::string> histories;
  for (int i = 0; i < 20; ++i) {
    histories.push_back(
        t.send(R"({"type":"loadUsageHistory","window":{"trailingDays":7},"projectRoots":["/work"]})"));
  }
  auto plan_answer = t.answer(plan, sent);
  ASSERT_TRUE(plan_answer);
  EXPECT_EQ(error(*plan_answer), "Failed to read " + (t.home() / ".codex" / "auth.json").string());
  auto probe_answer = t.answer(probe, sent);
  ASSERT_TRUE(probe_answer);
  EXPECT_EQ(error(*probe_answer), "") << probe_answer->text;
  for (const auto& id : histories) {
    auto history = t.answer(id, sent);
    ASSERT_TRUE(history);
    ASSERT_EQ(error(*history), "") << history->text;
    t.expect_good_usage(payload(*history));
  }
}

// The data folder's "models" replaced by a link to another folder: the
// probe answers with the live list, and nothing is written through the link.
void models_folder_replaced_by_a_link(OutsideFiles& t) {
  const fs::path elsewhere = t.home_.root() / "elsewhere";
  write_text(elsewhere / "cursor.json", "outside bytes");
  fs::create_directories(t.data());
  fs::create_directory_symlink(elsewhere, t.data() / "models");
  test_support::FakeModelLister cursor(t.bin(), "cursor-agent", R"({"models":{"stdout":"live-a\nlive-b\n"}})");
  t.launch();
  for (const bool discover : {true, false}) {
    const auto reply = t.ask(R"({"type":"probeProvider","provider":"cursor","discoverModels":)" +
                             std::string(discover ? "true" : "false") + R"(,"probeVersion":false})");
    const auto* probe = reply.find("probe");
    ASSERT_NE(probe, nullptr) << json::to_string(reply);
    // Live, then the built-in list: the planted file is never read either.
    EXPECT_EQ(probe->find("models")->as_array().at(0).find("id")->as_string(), discover ? "live-a" : "auto")
        << json::to_string(reply);
  }
  EXPECT_EQ(read_text(elsewhere / "cursor.json"), "outside bytes");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(elsewhere)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"cursor.json"});
  EXPECT_TRUE(fs::is_symlink(t.data() / "models"));
}

// The price table replaced by a link to a file elsewhere: it is not read
// through the link, and the fetched table replaces the link, never the
// file it names.
void price_table_replaced_by_a_link(OutsideFiles& t) {
  const fs::path outside = t.home_.root() / "outside.json";
  fs::copy_file(t.price_table(), outside);
  const std::string outside_bytes = read_text(outside);
  fs::remove(t.price_table());
  fs::create_symlink(outside, t.price_table());
  write_text(t.curl_dir() / "answers.json",
             R"([{"stdout":"HTTP/2 200\r\n\r\n{\"claude-sonnet-4-5\":{\"input_cost_per_token\":3,)"
             R"(\"output_cost_per_token\":4}}"}])");
  t.launch();
  const auto reply = t.usage_history();
  t.expect_good_usage(reply);
  if (const auto* history = reply.find("history")) {
    EXPECT_EQ(history->find("pricing")->as_string(), "fresh") << json::to_string(reply);
  }
  EXPECT_EQ(read_text(outside), outside_bytes);
  EXPECT_FALSE(fs::is_symlink(t.price_table()));
  EXPECT_NE(read_text(t.price_table()).find("claude-sonnet-4-5"), std::string::npos);
}

// A resumed Claude Code task whose transcript is 300 MB: the title and the
// resume point are found as before, within the bounds. The real daemon
// runs tests/fakes/fake_claude, which appends its own turn to the same
// transcript.
void resumed_claude_task_with_a_large_transcript(OutsideFiles& t) {
  const std::string claude_session = new_uuid();
  const fs::path transcript = t.claude_projects() / "fake-project" / (claude_session + ".jsonl");
  {
    fs::create_directories(transcript.parent_path());
    std::ofstream out(transcript, std::ios::binary);
    const std::string text(4000, 'w');
    out << R"({"type":"custom-title","customTitle":"  Planted title  ","sessionId":")" << claude_session << "\"}\n";
    std::string parent = "null";
    std::uint64_t written = 0;
    for (int i = 0; written < 300'000'000; ++i) {
      const std::string uuid = fmt::format("00000000-0000-4000-8000-{:012d}", i);
      const std::string line =
          fmt::format(R"({{"type":"{}","uuid":"{}","parentUuid":{},"message":{{"content":[{{"type":"text","text":"{}"}}]}}}})"
                      "\n",
                      i % 2 == 0 ? "user" : "assistant", uuid, parent, text);
      out << line;
      written += line.size();
      parent = """ + uuid + """;
    }
  }
  t.launch({"FAKE_CLAUDE_LOG=" + (t.home_.root() / "claude.log").string()}, true);
  const std::string start = R"({"type":"start","options":{"provider":"claude","binary":")" ORVO_FAKES_DIR
                            R"(/fake_claude","cwd":")" +
                            t.home_.root().string() +
                            R"(","mode":"ask","interactionMode":"build","computerUseEnabled":false,)"
                            R"("providerCursor":{"provider":"claude","sessionId":")" +
                            claude_session + R"("}}})";
  const auto started = t.ask(start);
  ASSERT_EQ(started.find("error"), nullptr) << json::to_string(started);
  const auto prompted_at = Clock::now();
  const auto prompted = t.ask(R"({"type":"prompt","prompt":"hello"})");
  ASSERT_EQ(prompted.find("error"), nullptr) << json::to_string(prompted);
  // The turn ends once the transcript was read for its title.
  bool finished = false;
  for (std::size_t want = 1; want < 64 && !finished; ++want) {
    const auto seen = t.client_->events_of(t.session_, want);
    if (seen.size() < want) break;
    finished = std::ranges::any_of(seen, [](const auto& e) { return e.second == "turnFinished"; });
  }
  EXPECT_TRUE(finished) << "no finished turn";
  EXPECT_LT(Clock::now() - prompted_at, kAnswerLimit);
  std::optional<std::string> title;
  std::optional<std::string> resume_at;
  for (const auto& e : t.client_->events) {
    const auto* event = e.value.find("event");
    if (!event) continue;
    const auto& kind = event->find("kind")->as_string();
    if (kind == "autoTitleUpdated") title = event->find("payload")->as_string();
    if (kind == "connected") {
      if (const auto* at = event->find("payload")->find("resumeAt"); at && at->is_string()) resume_at = at->as_string();
    }
  }
  EXPECT_EQ(title, "Planted title");
  // The fake's own turn, appended last.
  std::string last_line;
  {
    std::ifstream in(transcript);
    in.seekg(-4096, std::ios::end);
    for (std::string line; std::getline(in, line);) last_line = line;
  }
  auto last = json::parse(last_line);
  ASSERT_TRUE(last) << last_line;
  EXPECT_EQ(resume_at, last->find("uuid")->as_string());
  // The history reads the same transcript line by line too.
  t.expect_good_usage(t.usage_history());
}

// ---- Rows of the slash commands and skills ----------------------------------

// A front matter of about `size` bytes that names one anchored text of
// `anchored` bytes and then uses it again and again.
std::string repeated_alias_front_matter(std::size_t size, std::size_t anchored) {
  std::string text = "---\nname: aliased\nbase: &a \"" + std::string(anchored, 'a') + "\"\nuses: [*a";
  while (text.size() < size) text += ", *a";
  return text + "]\n---\nBody\n";
}

// The same file under many names, as hard links: many folders at little cost.
void plant_copies(const fs::path& original, int count, const std::function<fs::path(int)>& at) {
  for (int i = 0; i < count; ++i) {
    fs::create_directories(at(i).parent_path());
    fs::create_hard_link(original, at(i));
  }
}

// A 60 KB command file whose front matter repeats an alias: it is listed by
// its file name, its front matter unread.
void command_file_with_a_repeated_alias(OutsideFiles& t) {
  write_own_commands(t);
  write_text(project_dir(t) / ".orvo/commands/aliased.md", repeated_alias_front_matter(60'000, 200));
  t.launch();
  const auto names = discover_commands(t, "pi");
  expect_own_commands(names);
  EXPECT_TRUE(lists(names, "aliased"));
}

// A 226 KB SKILL.md whose front matter repeats an alias, and small ones
// under every bound of the front matter that expand all the same: each is
// listed by its folder's name.
void skill_files_with_repeated_aliases(OutsideFiles& t) {
  write_own_commands(t);
  const fs::path skills = project_dir(t) / ".agents/skills";
  write_text(skills / "large/SKILL.md", repeated_alias_front_matter(226'000, 1000));
  write_text(skills / "small/SKILL.md", repeated_alias_front_matter(2'000, 1000));
  std::string laughs = "---\na: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c,
                          static_cast<char>(c - 1));
  }
  write_text(skills / "laughs/SKILL.md", laughs + "---\nBody\n");
  t.launch();
  const auto commands = discover_commands(t, "pi");
  expect_own_commands(commands);
  const auto skill_names = load_skills(t);
  for (const char* name : {"my-skill", "large", "small", "laughs"}) {
    EXPECT_TRUE(lists(commands, name)) << name;
    EXPECT_TRUE(lists(skill_names, name)) << name;
  }
}

// A SKILL.md that repeats a 1 MB alias, and one of 10 MB of nesting: past
// the file's cap, both are left out.
void skill_files_past_the_cap(OutsideFiles& t) {
  write_own_commands(t);
  const fs::path skills = project_dir(t) / ".agents/skills";
  write_text(skills / "megabyte/SKILL.md", repeated_alias_front_matter(3'000'000, 1'000'000));
  write_text(skills / "nested/SKILL.md", "---\na: " + std::string(10'000'000, '[') + "\n---\n");
  t.launch();
  const auto commands = discover_commands(t, "pi");
  expect_own_commands(commands);
  const auto skill_names = load_skills(t);
  EXPECT_TRUE(lists(skill_names, "my-skill"));
  EXPECT_FALSE(lists(skill_names, "megabyte") || lists(skill_names, "nested"));
}

// 500 skill folders of 250 KB of front matter each: the front matter is
// past its bound, and the folders are listed by name.
void five_hundred_skills_with_large_front_matter(OutsideFiles& t) {
  write_own_commands(t);
  std::string front = "---\nname: big\ndescription: \"";
  while (front.size() < 250'000) front += "word ";
  const fs::path original = t.home_.root() / "big.md";
  write_text(original, front + "\"\n---\nBody\n");
  plant_copies(original, 500,
               [&](int i) { return project_dir(t) / ".claude/skills" / fmt::format("s{:03}", i) / "SKILL.md"; });
  t.launch();
  expect_own_commands(discover_commands(t, "claude"));
  const auto skill_names = load_skills(t);
  EXPECT_TRUE(lists(skill_names, "my-skill"));
  EXPECT_TRUE(lists(skill_names, "s000"));
}

// 40 links to "." in a command folder and 14 in a skill folder: each folder
// is entered once, and every command is listed once.
void links_to_dot_in_command_and_skill_folders(OutsideFiles& t) {
  write_own_commands(t);
  const fs::path commands = project_dir(t) / ".claude/commands";
  write_text(commands / "review.md", "Review\n");
  for (int i = 0; i < 40; ++i) fs::create_directory_symlink(".", commands / fmt::format("l{}", i));
  const fs::path skill = project_dir(t) / ".agents/skills/looping";
  write_text(skill / "SKILL.md", "x");
  write_text(skill / "notes.md", "x");
  for (int i = 0; i < 14; ++i) fs::create_directory_symlink(".", skill / fmt::format("l{}", i));
  t.launch();
  const auto names = discover_commands(t, "claude");
  expect_own_commands(names);
  EXPECT_TRUE(lists(names, "review"));
  EXPECT_FALSE(lists(names, "l0:review"));
  const auto reply = t.ask(R"({"type":"loadSkills","projects":[["p",)" + quoted(project_dir(t)) + "]]}");
  const json::Value* catalog = reply.find("catalog");
  ASSERT_TRUE(catalog) << json::to_string(reply);
  bool found = false;
  for (const auto& row : catalog->find("skills")->as_array()) {
    if (row.find("name")->as_string() != "looping") continue;
    found = true;
    EXPECT_EQ(row.find("supportingFiles")->as_u64(), 1u);
  }
  EXPECT_TRUE(found);
}

// Answers far past the client's bound: 400 command templates and 500 skill
// bodies full of control characters, six bytes each in JSON. The answers
// are cut to fit, the user's own entries kept, and the cut is reported.
void answers_past_the_clients_bound(OutsideFiles& t) {
  write_own_commands(t);
  std::string noise;
  for (std::size_t i = 0; noise.size() < 65'000; ++i) noise += static_cast<char>(1 + i % 8);
  const fs::path template_file = t.home_.root() / "template.md";
  write_text(template_file, "Noise\n" + noise);
  plant_copies(template_file, 400,
               [&](int i) { return project_dir(t) / ".pi/prompts" / fmt::format("t{:03}.md", i); });
  const fs::path body_file = t.home_.root() / "body.md";
  write_text(body_file, "---\ndescription: noisy\n---\n" + noise.substr(0, 32'768));
  plant_copies(body_file, 500,
               [&](int i) { return project_dir(t) / ".agents/skills" / fmt::format("b{:03}", i) / "SKILL.md"; });
  t.launch();
  const auto commands = discover_commands(t, "pi");
  expect_own_commands(commands);
  EXPECT_TRUE(lists(commands, "t000") || lists(commands, "t399"));
  const auto skill_names = load_skills(t);
  EXPECT_TRUE(lists(skill_names, "my-skill"));
  const std::string err = t.daemon_->err().text();
  EXPECT_NE(err.find("warning: the slash commands for " + project_dir(t).string() + " were cut to fit one answer"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("warning: the skills catalogue was cut to fit one answer"), std::string::npos) << err;
}

std::vector<Row> own_rows() {
  return {
      {"DeepFolderChainUnderTranscripts", deep_folder_chain},
      {"RequestsBehindStuckFiles", requests_behind_stuck_files},
      {"ModelsFolderReplacedByALink", models_folder_replaced_by_a_link},
      {"PriceTableReplacedByALink", price_table_replaced_by_a_link},
      {"ResumedClaudeTaskWithA300MBTranscript", resumed_claude_task_with_a_large_transcript},
      {"CommandFileWithARepeatedAlias60KB", command_file_with_a_repeated_alias},
      {"SkillFilesWithRepeatedAliases", skill_files_with_repeated_aliases},
      {"SkillFilesOfA1MBAliasAnd10MBNesting", skill_files_past_the_cap},
      {"FiveHundredSkillsWith250KBFrontMatter", five_hundred_skills_with_large_front_matter},
      {"LinksToDotInCommandAndSkillFolders", links_to_dot_in_command_and_skill_folders},
      {"AnswersPastTheClientsBound", answers_past_the_clients_bound},
  };
}

std::vector<Row> outside_rows() {
  std::vector<Row> rows;
  for (const auto& place : kPlaces) {
    for (const auto& planted : kPlanted) {
      rows.push_back(Row{std::string(place.name) + "_" + planted.name, [&place, &planted](OutsideFiles& t) {
                           const fs::path at = place.where(t);
                           fs::create_directories(at.parent_path());
                           fs::remove(at);
                           planted.make(at);
                           if (::testing::Test::HasFatalFailure()) return;
                           place.ask(t);
                         }});
    }
  }
  for (auto& row : own_rows()) rows.push_back(std::move(row));
  return rows;
}

TEST_P(OutsideFiles, AnswersInBoundsAndKeepsServing) {
  GetParam().run(*this);
  expect_bounded_and_serving();
}

std::string row_name(const ::testing::TestParamInfo<Row>& row) { return row.param.name; }

INSTANTIATE_TEST_SUITE_P(Planted, OutsideFiles, ::testing::ValuesIn(outside_rows()), row_name);

}  // namespace
}  // namespace orvo::e2e
