// The response payloads as the front end receives them, byte for byte, and
// read back into what was written.

#include "protocol/response_payload.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "json/json.hpp"
#include "json/writer.hpp"

namespace orvo::protocol {
namespace {

// A macro rather than a constant, so that the compiler can join it to the raw literals on either
// side, as in R"(..."runtimeId":")" ID R"(","supportsSteer":true})". It is parsed as input and
// also expected in the output, so it must be spelled exactly as the writer prints an id.
#define ID "0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11"
// Shared by the project and by the task's project_id, so the filled taskState case holds a session
// that belongs to the project listed beside it.
#define PROJECT "a1b2c3d4-0000-4000-8000-00000000000f"

// Runs one payload through a fresh writer. Nothing is checked after the write call itself: a value
// that cannot be written, such as a path that is not UTF-8, shows up as the error of finish().
Result<std::string> written(const ResponsePayload& payload) {
  json::Writer w;
  write_response_payload(w, payload);
  // finish() is called on an rvalue and uses the writer up, so a writer serves for one document.
  return std::move(w).finish();
}

// Returns a new but equal session on each call, which lets a case build its payload from one call
// and its expected text from another. The parse results are dereferenced unchecked, so ID and
// PROJECT must stay valid ids.
AgentSession task() {
  return AgentSession{.id = *Uuid::parse(ID),
                      .title = "t",
                      .project_id = *Uuid::parse(PROJECT),
                      .provider = ProviderKind::codex,
                      .status = SessionStatus::idle,
                      .created_at = 1,
                      .updated_at = 2};
}

// The task as its own writer puts it, which both payloads embed unchanged.
std::string task_json() { return json::to_string(task()).value(); }

// Compares whole strings, so key order and the choice between null and a missing key are part of
// what is fixed: an unset projectlessRoot is written as null, and empty lists are written as [].
TEST(ResponsePayload, TaskStatePayloadsInTheirExactForm) {
  const Project project{.id = *Uuid::parse(PROJECT), .name = "p", .path = "/w/p", .created_at = 5};
  // Spelled out by hand, so this test fixes the form of a project. The session text comes from the
  // session's own writer, so here only the embedding of a session is tested, not its shape.
  const std::string project_json = R"({"id":")" PROJECT R"(","name":"p","path":"/w/p","created_at":5})";
  struct Case {
    ResponsePayload payload;
    std::string text;
  };
  // The case with two equal tasks shows the comma between elements, and that equal sessions are
  // both written rather than merged.
  const Case cases[] = {
      {TaskStatePayload{.default_cwd = "/home/u"},
       R"({"type":"taskState","projects":[],"sessions":[],"defaultCwd":"/home/u","projectlessRoot":null})"},
      {TaskStatePayload{.projects = {project}, .sessions = {task()}, .default_cwd = "/home/u",
                        .projectless_root = "/home/u/.orvo/w"},
       R"({"type":"taskState","projects":[)" + project_json + R"(],"sessions":[)" + task_json() +
           R"(],"defaultCwd":"/home/u","projectlessRoot":"/home/u/.orvo/w"})"},
      {TaskStateSavedPayload{}, R"({"type":"taskStateSaved","sessions":[]})"},
      {TaskStateSavedPayload{.sessions = {task(), task()}},
       R"({"type":"taskStateSaved","sessions":[)" + task_json() + "," + task_json() + "]}"},
      {AckPayload{}, R"({"type":"ack"})"},
  };
  for (const auto& c : cases) {
    auto text = written(c.payload);
    // Ends the test at the first payload that fails to write, because the next line dereferences
    // the result. A mere difference in text lets the remaining cases run.
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.text);
  }
}

// Each payload has exactly one bad path, so each row proves the check for that one field. The two
// skills rows differ only in whether dir or skill_file is bad. Bytes 0xff and 0xfe never occur in
// UTF-8. They stand last in their literals because a hex escape in C++ swallows every hex digit
// that follows it.
TEST(ResponsePayload, APathThatIsNotUtf8FailsTheWrite) {
  const ResponsePayload cases[] = {
      TaskStatePayload{.default_cwd = "/home/\xff"},
      TaskStatePayload{.default_cwd = "/w", .projectless_root = "/\xfe"},
      BlobStoredPayload{.reference = "r", .path = "/b/\xff"},
      AttachmentStoredPayload{{.reference = "r", .path = "/a/\xff", .name = "n"}},
      ProviderProbePayload{.probe = {.path = "/bin/\xff"}},
      SkillsCatalogPayload{{{{.installs = {{.dir = "/s/\xff", .skill_file = "/s/SKILL.md"}}}}}},
      SkillsCatalogPayload{{{{.installs = {{.dir = "/s", .skill_file = "/s/\xff"}}}}}},
  };
  for (const auto& payload : cases) {
    auto text = written(payload);
    // The text is streamed only when the assertion fails, which is when the result holds a text,
    // so the dereference is valid.
    ASSERT_FALSE(text) << *text;
    // The message is the same for every row and does not say which field held the path.
    EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
  }
}

// The days are fixed and do not follow from the window: full_history() asks for 7 trailing days
// and still spans 1 to 14 December. The writer puts out what it is given, which lets the window
// cases share one expected tail.
UsageHistory empty_history(UsageHistoryRange window) {
  using namespace std::chrono;
  return UsageHistory{.window = window,
                      .since_day = year(2026) / December / 1,
                      .until_day = year(2026) / December / 14,
                      .cost_usd = 0.0,
                      .pricing = UsagePricing::fresh,
                      .scan_duration = {1, 500}};
}
// Everything after the window value in the text of empty_history(). It starts at a key, so the
// text before it must end in a comma, and its last three braces close scanDuration, the history
// and the payload. Floating-point zeros are written as 0.0 and integer counts as 0. A changed
// value in empty_history() must be changed here too, and in the history_records text.
#define EMPTY_HISTORY_TAIL                                                                                      \
  R"("sinceDay":"2026-12-01","untilDay":"2026-12-14","totals":{"uncachedInput":0,"cachedInput":0,)"           \
  R"("cacheCreation":0,"output":0,"reasoning":0},"totalTokens":0,"costUsd":0.0,"records":0,"sessions":0,)"    \
  R"("providers":[],"models":[],"daily":[],"months":[],"projects":[],"quality":{"providerReportedShare":0.0,)" \
  R"("modelPricedShare":0.0,"unpricedShare":0.0,"cacheSavingsUsd":0.0},"pricing":"fresh","scannedFiles":0,)"  \
  R"("skippedFiles":0,"errors":[],"scanDuration":{"secs":1,"nanos":500}}})"

// Puts at least one record in each list but leaves the totals at zero. The expected text has
// "totalTokens":0 beside a provider with 10 tokens, so it also shows that the writer does not add
// anything up.
UsageHistory full_history() {
  using namespace std::chrono;
  // JSON has no NaN, hence the null in the output. NaN is also unequal to itself, so a history
  // holding it could not pass the comparison after reading back.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  auto history = empty_history(usage_range::TrailingDays{7});
  history.cost_usd = nan;
  // The split is written as a plain list without provider names, so an entry's position alone
  // tells whose it is. The second entry is all zero and is still written; dropping it would lose
  // that position.
  const UsageByProvider split{{{1.5, 10}, {0.0, 0}}};
  // The shares cover two number forms: 1.0 keeps its fraction digit, and 2.5e-7 is written with an
  // exponent.
  history.providers = {{UsageProvider::codex, 1.5, 10, 1.0, 2.5e-7}};
  // A large cost is written as 1e16, not as a row of zeros.
  history.models = {{UsageProvider::claude, "opus", 1e16, 3, 0.5}};
  history.daily = {{year(2026) / December / 2, 1.5, 10, split}};
  // A top model is written as a two-element array, ["opus",0.75], not as an object with keys.
  history.months = {{year(2026) / December / 1, 1.5, 10, split, 2, 1, {{"opus", 0.75}}}};
  // The first path has single backslashes in memory, which JSON must escape, so they are doubled
  // in the text. The two projects also cover both states of the optional day: unset gives null,
  // and 9 January gives "2026-01-09" with padded month and day.
  history.projects = {{"C:\\w\\p", 1.5, 10, split, 2, 1.0, std::nullopt, {}},
                      {"/w/q", 0.0, 0, split, 0, 0.0, year(2026) / January / 9, {{"a", 1.0}, {"b", 0.0}}}};
  history.errors = {"bad line"};
  return history;
}

// Has another title than task(), so its text differs from task_json() and the rewound case takes
// its expected session from this function.
AgentSession rewound() {
  auto session = task();
  session.title = "r";
  return session;
}

// Checks both directions: payload to exact text, then text back to an equal payload. Unset values
// come in two forms that must not be swapped. A cursor, a probe's path and checkpointWarning are
// written as null, while a preset's description, empty binary overrides, and a fork's messageIds
// and sourceResumeAt leave their key out.
TEST(ResponsePayload, EveryVariantInItsExactForm) {
  const auto codex = ProviderResumeCursor{CodexResumeCursor{"th"}};
  // A provider as source is written as an object, {"provider":"claude"}, while the shared source
  // is the bare string "shared". The skills case has one install of each kind.
  const auto claude_source = SkillInstallSource{ProviderKind::claude};
  struct Case {
    const char* name;
    ResponsePayload payload;
    std::string text;
  };
  // Some initialisers are out of order on purpose. Overrides given as pi, amp come out as amp, pi;
  // other_keys zeta, alpha come out as alpha, zeta after the known settings; message ids m2, m1
  // come out as m1, m2. The disabled_providers list keeps its given order, grok then amp. Blob
  // bytes are base64: 00 ff 10 splits into the six-bit values 0, 15, 60, 16, giving AP8Q, and the
  // fourth byte of abcd starts a group that needs == as padding.
  const Case cases[] = {
      {"ack", AckPayload{}, R"({"type":"ack"})"},
      {"no_runtime", SessionRuntimePayload{}, R"({"type":"sessionRuntime","runtimeId":null,"supportsSteer":false})"},
      {"runtime", SessionRuntimePayload{*Uuid::parse(ID), true},
       R"({"type":"sessionRuntime","runtimeId":")" ID R"(","supportsSteer":true})"},
      {"started", StartedPayload{true}, R"({"type":"started","supportsSteer":true})"},
      {"options_applied", OptionsAppliedPayload{false}, R"({"type":"optionsApplied","applied":false})"},
      {"no_cursor", CursorPayload{}, R"({"type":"cursor","cursor":null})"},
      {"cursor", CursorPayload{codex}, R"({"type":"cursor","cursor":{"provider":"codex","threadId":"th"}})"},
      {"settings_without_overrides", SettingsPayload{{.other_keys = {{"zeta", 1}, {"alpha", json::Object{}}}}},
       R"({"type":"settings","settings":{"computer_use_enabled":false,"computer_use_allowed_apps":[],)"
       R"("disabled_providers":[],"alpha":{},"zeta":1}})"},
      {"settings",
       SettingsPayload{{.computer_use_enabled = true,
                        .computer_use_allowed_apps = {{"com.a", "A"}},
                        .disabled_providers = {ProviderKind::grok, ProviderKind::amp},
                        .provider_binary_overrides = {{ProviderKind::pi, "/bin/pi"}, {ProviderKind::amp, "/bin/amp"}}}},
       R"({"type":"settings","settings":{"computer_use_enabled":true,"computer_use_allowed_apps":[{"bundleId":"com.a",)"
       R"("appName":"A"}],"disabled_providers":["grok","amp"],"provider_binary_overrides":{"amp":"/bin/amp",)"
       R"("pi":"/bin/pi"}}})"},
      {"probe_not_installed", ProviderProbePayload{.probe = {.provider = ProviderKind::kimi}},
       R"({"type":"providerProbe","probe":{"provider":"kimi","installed":false,"path":null,"models":[],)"
       R"("agent_presets":[]},"version":null})"},
      {"probe",
       ProviderProbePayload{.probe = {.provider = ProviderKind::claude,
                                      .installed = true,
                                      .path = "/bin/claude",
                                      .models = {{.id = "m", .name = "M"}},
                                      .agent_presets = {{"a", "A", std::nullopt, true, false},
                                                        {"b", "B", "the b", false, true}}},
                            .version = "2.1.0"},
       R"({"type":"providerProbe","probe":{"provider":"claude","installed":true,"path":"/bin/claude","models":[)" +
           json::to_string(ProviderModel{.id = "m", .name = "M"}).value() +
           R"(],"agent_presets":[{"id":"a","name":"A","is_default":true,"is_custom":false},{"id":"b","name":"B",)"
           R"("description":"the b","is_default":false,"is_custom":true}]},"version":"2.1.0"})"},
      {"no_plan_usage", PlanUsagePayload{}, R"({"type":"planUsage","usage":null})"},
      {"plan_usage", PlanUsagePayload{PlanUsage{std::nullopt, {{"5h", 3.0, 1765000000}}}},
       R"({"type":"planUsage","usage":{"planLabel":null,"windows":[{"label":"5h","percent":3.0,"resetsAt":1765000000}]}})"},
      {"permissions", ComputerPermissionsPayload{{true, false}},
       R"({"type":"computerPermissions","permissions":{"screenRecording":true,"accessibility":false}})"},
      {"history_this_month", UsageHistoryPayload{empty_history(usage_range::ThisMonth{})},
       R"({"type":"usageHistory","history":{"window":"thisMonth",)" EMPTY_HISTORY_TAIL},
      {"history_last_month", UsageHistoryPayload{empty_history(usage_range::LastMonth{})},
       R"({"type":"usageHistory","history":{"window":"lastMonth",)" EMPTY_HISTORY_TAIL},
      {"history_months", UsageHistoryPayload{empty_history(usage_range::Months{3})},
       R"({"type":"usageHistory","history":{"window":{"months":3},)" EMPTY_HISTORY_TAIL},
      {"history_records", UsageHistoryPayload{full_history()},
       R"({"type":"usageHistory","history":{"window":{"trailingDays":7},"sinceDay":"2026-12-01",)"
       R"("untilDay":"2026-12-14","totals":{"uncachedInput":0,"cachedInput":0,"cacheCreation":0,"output":0,)"
       R"("reasoning":0},"totalTokens":0,"costUsd":null,"records":0,"sessions":0,"providers":[{"provider":"codex",)"
       R"("costUsd":1.5,"totalTokens":10,"costShare":1.0,"tokenShare":2.5e-7}],"models":[{"provider":"claude",)"
       R"("model":"opus","costUsd":1e16,"totalTokens":3,"costShare":0.5}],"daily":[{"day":"2026-12-02",)"
       R"("costUsd":1.5,"totalTokens":10,"byProvider":[{"costUsd":1.5,"totalTokens":10},{"costUsd":0.0,)"
       R"("totalTokens":0}]}],"months":[{"firstDay":"2026-12-01","costUsd":1.5,"totalTokens":10,"byProvider":[)"
       R"({"costUsd":1.5,"totalTokens":10},{"costUsd":0.0,"totalTokens":0}],"sessions":2,"activeDays":1,)"
       R"("topModels":[["opus",0.75]]}],"projects":[{"path":"C:\\w\\p","costUsd":1.5,"totalTokens":10,)"
       R"("byProvider":[{"costUsd":1.5,"totalTokens":10},{"costUsd":0.0,"totalTokens":0}],"sessions":2,)"
       R"("costShare":1.0,"lastDay":null,"topModels":[]},{"path":"/w/q","costUsd":0.0,"totalTokens":0,)"
       R"("byProvider":[{"costUsd":1.5,"totalTokens":10},{"costUsd":0.0,"totalTokens":0}],"sessions":0,)"
       R"("costShare":0.0,"lastDay":"2026-01-09","topModels":[["a",1.0],["b",0.0]]}],"quality":{)"
       R"("providerReportedShare":0.0,"modelPricedShare":0.0,"unpricedShare":0.0,"cacheSavingsUsd":0.0},)"
       R"("pricing":"fresh","scannedFiles":0,"skippedFiles":0,"errors":["bad line"],)"
       R"("scanDuration":{"secs":1,"nanos":500}}})"},
      {"skills",
       SkillsCatalogPayload{{{{.name = "lint",
                               .description = "d",
                               .scope = SkillScope::project,
                               .project = "p",
                               .installs = {{SharedSkillSource{}, "/s/lint", "/s/lint/SKILL.md", true},
                                            {claude_source, "/c/lint", "/c/lint/SKILL.md", false}},
                               .enabled = true,
                               .body = "b",
                               .supporting_files = 2,
                               .total_bytes = 300,
                               .duplicates = 1,
                               .row_key = 9}}}},
       R"({"type":"skillsCatalog","catalog":{"skills":[{"name":"lint","description":"d","scope":"project",)"
       R"("project":"p","installs":[{"source":"shared","dir":"/s/lint","skillFile":"/s/lint/SKILL.md",)"
       R"("enabled":true},{"source":{"provider":"claude"},"dir":"/c/lint","skillFile":"/c/lint/SKILL.md",)"
       R"("enabled":false}],"enabled":true,"allowedTools":null,"body":"b","supportingFiles":2,"totalBytes":300,)"
       R"("modifiedAt":null,"duplicates":1,"rowKey":9}]}})"},
      {"no_session", SessionPayload{}, R"({"type":"session","session":null})"},
      {"session", SessionPayload{task()}, R"({"type":"session","session":)" + task_json() + "}"},
      {"no_matches", SessionMessageMatchesPayload{}, R"({"type":"sessionMessageMatches","matches":[]})"},
      {"matches", SessionMessageMatchesPayload{{{*Uuid::parse(ID), MessageRole::assistant, "…fix…"}}},
       R"({"type":"sessionMessageMatches","matches":[{"session_id":")" ID
       R"(","source":"assistant","snippet":"…fix…"}]})"},
      {"no_drafts", ComposerDraftsPayload{}, R"({"type":"composerDrafts","drafts":{}})"},
      {"drafts", ComposerDraftsPayload{{.sessions = {{*Uuid::parse(ID), {.text = "hi"}}}}},
       R"({"type":"composerDrafts","drafts":{"sessions":{")" ID R"(":{"text":"hi"}}}})"},
      {"blob_stored", BlobStoredPayload{"sha256-ab", "/d/blobs/ab"},
       R"({"type":"blobStored","reference":"sha256-ab","path":"/d/blobs/ab"})"},
      {"attachment", AttachmentStoredPayload{{"r", "/d/att/x", "x", true}},
       R"({"type":"attachmentStored","attachment":{"reference":"r","path":"/d/att/x","name":"x","isDir":true}})"},
      {"blob_empty", BlobDataPayload{}, R"({"type":"blobData","bytes":""})"},
      {"blob_3_bytes", BlobDataPayload{{0x00, 0xff, 0x10}}, R"({"type":"blobData","bytes":"AP8Q"})"},
      {"blob_4_bytes", BlobDataPayload{{'a', 'b', 'c', 'd'}}, R"({"type":"blobData","bytes":"YWJjZA=="})"},
      {"fork_cursor_alone", ProviderSessionForkedPayload{{codex}},
       R"({"type":"providerSessionForked","result":{"cursor":{"provider":"codex","threadId":"th"}}})"},
      {"fork_full", ProviderSessionForkedPayload{{codex, {{"m2", "n2"}, {"m1", "n1"}}, "m2"}},
       R"({"type":"providerSessionForked","result":{"cursor":{"provider":"codex","threadId":"th"},)"
       R"("messageIds":{"m1":"n1","m2":"n2"},"sourceResumeAt":"m2"}})"},
      {"forked", SessionForkedPayload{task(), std::nullopt},
       R"({"type":"sessionForked","session":)" + task_json() + R"(,"checkpointWarning":null})"},
      {"forked_warning", SessionForkedPayload{task(), "no checkpoint"},
       R"({"type":"sessionForked","session":)" + task_json() + R"(,"checkpointWarning":"no checkpoint"})"},
      {"rewound", SessionRewoundPayload{rewound(), "left a ref"},
       R"({"type":"sessionRewound","session":)" + json::to_string(rewound()).value() +
           R"(,"cleanupWarning":"left a ref"})"},
      {"workspace", WorkspacePayload{workspace_result::Bool{true}},
       R"({"type":"workspace","result":{"type":"bool","value":true}})"},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure below, since the loop shares the same assertion lines
    // among all cases.
    SCOPED_TRACE(c.name);
    auto text = written(c.payload);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.text);
    // What the front end gets reads back into the payload, a float that was
    // not finite apart (it goes out as null).
    if (std::string_view(c.name) == "history_records") continue;
    // Reads the text just produced, not the expected one, so a difference in form and a fault in
    // reading are reported separately.
    auto back = json::read<ResponsePayload>(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.payload);
  }
}

}  // namespace
}  // namespace orvo::protocol

// A unity build compiles the next file in this unit: its macros end here.
#undef ID
#undef PROJECT
#undef EMPTY_HISTORY_TAIL
