// The answers to workspace operations and the provider model catalogue:
// byte-exact written forms (read back as the same value), the failure of a
// path that is not UTF-8, and the model cache file read back with its
// defaults.

#include "protocol/workspace_result.hpp"

#include <gtest/gtest.h>

#include "protocol/provider_model.hpp"
#include "tests/support/read_table.hpp"

namespace orvo::protocol {
namespace {

using namespace test_table;
using Result = WorkspaceOperationResult;
namespace r = workspace_result;

// The parse result is dereferenced with no check, at namespace scope, so the text must be a
// well-formed UUID: a typo here goes wrong before any test starts. The last review diff row
// repeats both ids as literal text, so a change here has to be made there too.
const Uuid kSessionId = *Uuid::parse("5b1e2c1a-0d6f-4c3e-9a8b-1f2e3d4c5b6a");
const Uuid kTurnId = *Uuid::parse("0c2d4e6f-8a9b-4c1d-8e2f-3a4b5c6d7e8f");

// Built anew on each call, so a test can spoil one field of its own copy and leave the other rows
// alone. The value is paired with kBranchesWritten: change one and the other must follow.
BranchInspection branches() {
  // Filled by position, in the order in which the keys are written. The last two numbers are
  // additions 3 and deletions 1, unequal so that a swap of the two would show.
  return {"/repo", "main", std::nullopt, "main", {{"main", false}, {"feature", true}}, 3, 1};
}
// Holds the bare snapshot object, without a type key or the closing brace of the result around it.
// Rows wrap it in their own prefix and a final "}", which lets branches and branchChanged expect
// the same nested form.
const char* const kBranchesWritten =
    R"({"repository":"/repo","current":"main","detached_head":null,"default_branch":"main",)"
    R"("branches":[{"name":"main","checked_out_elsewhere":false},{"name":"feature","checked_out_elsewhere":true}],)"
    R"("additions":3,"deletions":1})";

// An empty optional is written here as null and an empty list as [], so the reader finds each key
// whatever the value. Branches and BranchChanged differ when default-made: the first gives a null
// snapshot, the second a full object of empty and zero fields.
TEST(WorkspaceResult, WritesEveryVariantWithTypeFirstAndNoKeyLeftOut) {
  const FileTreeEntry entry{"src/a.c", "/p/src/a.c", "a.c", false, false, 1};
  // Shared by the workingTree row and the second directory row, which pins a tree entry to one
  // form in both. Its keys are camelCase while the keys of most other results use underscores; the
  // mix belongs to the written form.
  const char* const entry_written =
      R"({"relativePath":"src/a.c","absolutePath":"/p/src/a.c","name":"a.c","isDir":false,"expanded":false,"depth":1})";
  // By position: turn count 2, the ref, the status, one file, then the totals 1 and 0 and the
  // creation time 9. The status is written in lower case as "ready", unlike slash command scopes,
  // which are written as "Project" and "Skill".
  const Checkpoint checkpoint{2, "refs/orvo/session-x-turn-2", CheckpointStatus::ready, {{"a.c", 1, 0}}, 1, 0, 9};
  check_writes<Result>({
      {r::Ack{}, R"({"type":"ack"})"},
      {r::WorkingTree{{entry}}, std::string(R"({"type":"workingTree","entries":[)") + entry_written + "]}"},
      {r::WorkingTree{}, R"({"type":"workingTree","entries":[]})"},
      {DirectoryListing{"/", std::nullopt, "/home/u", "/", {}},
       R"({"type":"directory","path":"/","parent":null,"home":"/home/u","filesystem_root":"/","entries":[]})"},
      {DirectoryListing{"/home/u/p", "/home/u", "/home/u", "/", {entry}},
       std::string(R"({"type":"directory","path":"/home/u/p","parent":"/home/u","home":"/home/u",)"
                   R"("filesystem_root":"/","entries":[)") +
           entry_written + "]}"},
      {r::TextFile{"line\n\"quoted\"\t\x01"}, R"({"type":"textFile","content":"line\n\"quoted\"\t\u0001"})"},
      {r::ProjectFiles{{{"src", true}, {"src/a.c", false}}},
       R"({"type":"projectFiles","entries":[{"path":"src","is_dir":true},{"path":"src/a.c","is_dir":false}]})"},
      {r::SlashCommands{{{"review", "Review a diff", SlashCommandScope::project, std::nullopt, std::nullopt},
                         {"skill", "", SlashCommandScope::skill, "<file>", "Do $1"}}},
       R"({"type":"slashCommands","commands":[)"
       R"({"name":"review","description":"Review a diff","scope":"Project","argument_hint":null,"template":null},)"
       R"({"name":"skill","description":"","scope":"Skill","argument_hint":"<file>","template":"Do $1"}]})"},
      {r::ProjectlessWorkspace{"/home/u/.tw/projects/2026-01-02/task"},
       R"({"type":"projectlessWorkspace","cwd":"/home/u/.tw/projects/2026-01-02/task"})"},
      {r::Branches{}, R"({"type":"branches","snapshot":null})"},
      {r::Branches{branches()}, std::string(R"({"type":"branches","snapshot":)") + kBranchesWritten + "}"},
      {r::BranchChanged{branches()}, std::string(R"({"type":"branchChanged","snapshot":)") + kBranchesWritten + "}"},
      {r::BranchChanged{}, R"({"type":"branchChanged","snapshot":{"repository":"","current":null,"detached_head":null,)"
                           R"("default_branch":null,"branches":[],"additions":0,"deletions":0}})"},
      {r::WorktreeCreated{{"/p/.worktrees/fix", "orvo/fix"}},
       R"({"type":"worktreeCreated","worktree":{"path":"/p/.worktrees/fix","branch":"orvo/fix"}})"},
      {r::CommitSnapshot{{"main", 10, 2, 4, 1, true, true, false}},
       R"({"type":"commitSnapshot","snapshot":{"branch":"main","additions":10,"deletions":2,"staged_additions":4,)"
       R"("staged_deletions":1,"has_staged":true,"has_unstaged":true,"can_push":false}})"},
      {r::CommitMessage{"Fix the build"}, R"({"type":"commitMessage","message":"Fix the build"})"},
      {r::CapturedCheckpoint{checkpoint},
       R"({"type":"checkpoint","checkpoint":{"turn_count":2,"git_ref":"refs/orvo/session-x-turn-2","status":"ready",)"
       R"("files":[{"path":"a.c","additions":1,"deletions":0}],"additions":1,"deletions":0,"created_at":9}})"},
      {r::Bool{true}, R"({"type":"bool","value":true})"},
      {r::Bool{false}, R"({"type":"bool","value":false})"},
      {r::TurnRefs{}, R"({"type":"turnRefs","turn_counts":[]})"},
      {r::TurnRefs{{3, 0, 18446744073709551615u}}, R"({"type":"turnRefs","turn_counts":[3,0,18446744073709551615]})"},
      {r::CollectedReviewDiff{{review_diff_source::Staged{}, "1\t0\ta.c\n", "diff --git", true}},
       R"({"type":"reviewDiff","data":{"source":"staged","numstat":"1\t0\ta.c\n","patch":"diff --git",)"
       R"("completeContext":true}})"},
      {r::CollectedReviewDiff{{review_diff_source::LastTurn{kSessionId, kTurnId, 4}, "", "", false}},
       R"({"type":"reviewDiff","data":{"source":{"lastTurn":{"session_id":"5b1e2c1a-0d6f-4c3e-9a8b-1f2e3d4c5b6a",)"
       R"("turn_id":"0c2d4e6f-8a9b-4c1d-8e2f-3a4b5c6d7e8f","turn_count":4}},"numstat":"","patch":"",)"
       R"("completeContext":false}})"},
  });
}

// Every path of a result, one at a time not UTF-8.
TEST(WorkspaceResult, PathNotUtf8FailsTheWriting) {
  // The bytes 0xFF and 0xFE occur in no valid UTF-8 text. A POSIX path keeps its bytes as given,
  // so building the value succeeds and the failure comes only when it is written.
  const std::filesystem::path bad("/p/\xff\xfe");
  // Only the absolute path is bad; the other texts are a valid "x", so the failure can come from
  // nowhere else.
  const FileTreeEntry bad_entry{"x", bad, "x", false, false, 0};
  BranchInspection bad_repository = branches();
  bad_repository.repository = bad;
  // One bad path per row, since a second one in the same row could hide a field that goes
  // unchecked. DirectoryListing therefore takes five rows: path, parent, home, root and an entry
  // inside it. A new path field needs a row of its own.
  const std::vector<Result> results = {
      DirectoryListing{bad, std::nullopt, "/h", "/", {}},
      DirectoryListing{"/p", bad, "/h", "/", {}},
      DirectoryListing{"/p", std::nullopt, bad, "/", {}},
      DirectoryListing{"/p", std::nullopt, "/h", bad, {}},
      DirectoryListing{"/p", std::nullopt, "/h", "/", {bad_entry}},
      r::WorkingTree{{bad_entry}},
      r::ProjectlessWorkspace{bad},
      r::WorktreeCreated{{bad, "b"}},
      r::Branches{bad_repository},
      r::BranchChanged{bad_repository},
  };
  for (const auto& result : results) {
    auto written = json::to_string(result);
    // Has to be an ASSERT, because the next line reads the error, which exists only if writing
    // failed. The streamed *written is evaluated only when the assertion fails, that is, when
    // there is text to show.
    ASSERT_FALSE(written.has_value()) << *written;
    EXPECT_EQ(written.error().message(), "path contains invalid UTF-8 characters");
  }
}

// --- provider models ---

TEST(ProviderModel, WritesAbsentTextsLeftOutAndListsAlways) {
  // One option with a description and one without, so the rows below show the description key both
  // written and left out.
  ProviderModelOption high{"high", "High", "Thinks longer"};
  ProviderModelOption fast{"fast", "Fast", std::nullopt};
  // Unlike workspace results, an empty optional here drops its key instead of writing null, while
  // is_default and the three lists are written even when false or empty. The first row sets only
  // id and name and so also pins the member defaults.
  check_writes<ProviderModel>({
      {ProviderModel{"gpt-5", "GPT-5"},
       R"({"id":"gpt-5","name":"GPT-5","is_default":false,"reasoning_efforts":[],"service_tiers":[],)"
       R"("context_windows":[]})"},
      {ProviderModel{"gpt-5", "GPT-5", std::nullopt, true, {high}, "high", {}, std::nullopt, {}, std::nullopt},
       R"({"id":"gpt-5","name":"GPT-5","is_default":true,)"
       R"("reasoning_efforts":[{"id":"high","label":"High","description":"Thinks longer"}],)"
       R"("default_reasoning_effort":"high","service_tiers":[],"context_windows":[]})"},
      {ProviderModel{"m", "M", "openrouter", false, {}, std::nullopt, {fast}, "fast", {high}, "high"},
       R"({"id":"m","name":"M","sub_provider":"openrouter","is_default":false,"reasoning_efforts":[],)"
       R"("service_tiers":[{"id":"fast","label":"Fast"}],"default_service_tier":"fast",)"
       R"("context_windows":[{"id":"high","label":"High","description":"Thinks longer"}],)"
       R"("default_context_window":"high"})"},
  });
}

// Only id and name are required of a model, and keys may come in either order. Absent is not the
// same as null: a missing is_default reads as false, but an explicit null is an error.
TEST(ProviderModel, ReadsTheCacheFileWithDefaults) {
  using Models = std::vector<ProviderModel>;
  // Rows marked text expect a position after the message, in_memory rows the same message without
  // one. In [{"id":"m"}] column 11 is the closing brace of the object, the point at which name is
  // known to be missing.
  check_reads<Models>({
      {R"([])", all, Models{}},
      {R"([{"name":"M","id":"m"}])", all, Models{ProviderModel{"m", "M"}}},
      // Unknown keys, as a later version may write them, are passed over.
      {R"([{"id":"m","name":"M","tier_hint":{"a":[1]},"service_tiers":[{"id":"f","label":"F","x":1}]}])", all,
       Models{ProviderModel{"m", "M", std::nullopt, false, {}, std::nullopt, {{"f", "F", std::nullopt}}}}},
      {R"([{"id":"m"}])", text, Fails{"missing field `name` at line 1 column 11"}},
      {R"([{"id":"m"}])", in_memory, Fails{"missing field `name`"}},
      {R"([{"name":"M"}])", in_memory, Fails{"missing field `id`"}},
      {R"([{"id":"m","name":"M","service_tiers":[{"id":"f"}]}])", in_memory, Fails{"missing field `label`"}},
      {R"([{"id":"m","name":"M","is_default":null}])", in_memory,
       Fails{"invalid type: null, expected a boolean"}},
      {R"({"id":"m","name":"M"})", in_memory, Fails{"invalid type: map, expected a sequence"}},
  });
}

TEST(ProviderModel, ReadsBackWhatItWrites) {
  // The first model leaves every optional and list empty, so reading must restore them from absent
  // keys. The second fills every field, with quotes in its name to exercise escaping and options
  // both with and without a description.
  const std::vector<ProviderModel> models = {
      ProviderModel{"a", "A"},
      ProviderModel{"b", "B \"quoted\"", "sub", true, {{"low", "Low", "d"}, {"high", "High", std::nullopt}}, "low",
                    {{"fast", "Fast", std::nullopt}}, "fast", {{"1m", "1M", "long"}}, "1m"},
  };
  auto written = json::to_string(models);
  // Stops the test before *written is dereferenced below; the check on the value read back guards
  // its dereference in the same way.
  ASSERT_TRUE(written) << written.error().message();
  auto back = json::read<std::vector<ProviderModel>>(*written);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, models);
}

}  // namespace
}  // namespace orvo::protocol
