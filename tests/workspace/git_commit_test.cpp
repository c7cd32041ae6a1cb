/*
 * Follows a commit from its message to its push: cleaning the message, staging, committing,
 * pushing, inspecting, and having an agent program write the subject. The parsers are tested on
 * literal strings. CommitRepo runs real Git on a temporary repository, with bare repositories in
 * another folder as its remotes. CommitMessageGeneration starts a fake agent script that is
 * steered by environment variables and logs what it received to files sharing one path prefix,
 * which the tests read back after the run. Those variables belong to the whole process, so that
 * fixture sets them before each test and clears them afterwards.
 */
#include "workspace/git_commit.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "tests/support/file_text.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::workspace {
namespace {

namespace fs = std::filesystem;
using protocol::AgentInvocation;
using protocol::CommitInspection;
using protocol::ProviderKind;
using test_support::GitRepo;
using test_support::read_text;
using test_support::TempDir;
using test_support::trimmed;
using test_support::write_text;

// ---------------------------------------------------------------- sanitising

TEST(SanitizeCommitMessage, KeepsOneCleanSubjectLine) {
  // 50 characters over the limit of 200, so the tail has to be cut.
  const std::string long_ascii(250, 'a');
  std::string multi_byte;
  for (int i = 0; i < 201; ++i) multi_byte += "\xc3\xa9";  // é
  // The last line with usable text wins, after fences and the [tool] and [thinking] lines are
  // dropped. The "Commit message:" prefix is matched with its capital letter, so the lower-case
  // form stays. The limit counts characters, not bytes: 201 two-byte letters are cut to 200, which
  // is 400 bytes. If nothing is left, the result is nullopt and not an empty string.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Add parser", "Add parser"},
      {"Subject\n\nFix the last line.", "Fix the last line"},
      {"Commit message: \"Add the parser.\"", "Add the parser"},
      {"Commit subject:   Tidy up", "Tidy up"},
      {"commit message: lower case stays", "commit message: lower case stays"},
      {"```\nFix bug\n```", "Fix bug"},
      {"`Fix bug.`", "Fix bug"},
      {"\"'`Quoted`'\"", "Quoted"},
      {"Ends in dots...  ", "Ends in dots"},
      {"Spaced. .", "Spaced."},  // periods go before the space, not across it
      {"\x1b[1;32mGreen subject\x1b[0m\r\n", "Green subject"},
      {"[thinking] hmm\nUse tabs\n[tool] read file\n[thinking] done", "Use tabs"},
      {"Windows\r\nline ends\r\n", "line ends"},
      {"  \t \n\n   ", std::nullopt},
      {"```", std::nullopt},
      {"\n```\n[tool] x\n[thinking] y\n\n", std::nullopt},
      {"\"...\"", std::nullopt},
      {"Commit message:", std::nullopt},
      {long_ascii, std::string(200, 'a')},
      {multi_byte, multi_byte.substr(0, 400)},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize_commit_message(input), expected) << input;
}

TEST(PorcelainFlags, ReadsIndexAndWorkTreeColumns) {
  struct Case {
    std::string status;
    bool staged;
    bool unstaged;
  };
  const Case cases[] = {
      {"", false, false},
      {"?? new.txt", false, true},
      {"M  a.txt", true, false},
      {" M a.txt", false, true},
      {"MM a.txt", true, true},
      {"A  x\n D y", true, true},
      {"M\n?", false, false},  // too short to count
  };
  for (const auto& c : cases) {
    auto flags = porcelain_flags(c.status);
    EXPECT_EQ(flags.has_staged, c.staged) << c.status;
    EXPECT_EQ(flags.has_unstaged, c.unstaged) << c.status;
  }
}

TEST(ParseAheadCount, AcceptsOnlyPlainCounts) {
  EXPECT_EQ(parse_ahead_count("3"), 3u);
  EXPECT_EQ(parse_ahead_count("+0"), 0u);
  // A minus sign, a trailing space and an empty number are refused, and so is the last value,
  // which is one more than the largest 64-bit number. Refusal gives nullopt, so it can't be
  // mistaken for a count of 0.
  for (std::string_view bad : {"", "+", "-", "-1", "1 ", "x", "18446744073709551616"}) {
    EXPECT_EQ(parse_ahead_count(bad), std::nullopt) << bad;
  }
}

// ------------------------------------------------------ commit, push, inspect

// A repository whose "origin" is a bare repository in the same temporary
// folder, with "main" pushed and tracked unless told otherwise.
class CommitRepo : public ::testing::Test {
 protected:
  void SetUp() override { test_support::isolate_git(); }

  fs::path add_bare(const std::string& name) {
    // Only the folder is made canonical: the bare repository does not exist yet, and canonical
    // fails on a missing path.
    fs::path bare = fs::canonical(tmp_.path()) / (name + ".git");
    test_support::git_ok(tmp_.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
    // This only registers the remote. Nothing is pushed and no upstream is set, so a test that
    // needs either does it itself.
    repo_.git({"remote", "add", name, bare.string()});
    return bare;
  }
  std::string head() const { return trimmed(repo_.git({"rev-parse", "HEAD"})); }
  std::string subject() const { return trimmed(repo_.git({"log", "-1", "--format=%s"})); }
  // Records a failure and returns an empty inspection, so a test can compare fields directly
  // without unwrapping a Result each time.
  CommitInspection inspect() const {
    auto inspection = inspect_commit(repo_.root());
    EXPECT_TRUE(inspection) << inspection.error().diagnostic();
    return inspection ? *inspection : CommitInspection{};
  }

  TempDir tmp_{"orvo-commit"};
  GitRepo repo_;
};

TEST_F(CommitRepo, CommitsTheSanitisedMessage) {
  const std::pair<std::string, std::string> cases[] = {
      {"Subject\n\nLast line ends here.", "Last line ends here"},
      {"Commit message: \"Bare subject.\"", "Bare subject"},
      {std::string(250, 'x'), std::string(200, 'x')},
      {"--amend", "--amend"},  // a message is never an option
  };
  // The counter gives f.txt new content on each pass; with unchanged content there would be
  // nothing staged and the commit would be refused.
  int n = 0;
  for (const auto& [message, expected] : cases) {
    repo_.write("f.txt", std::to_string(++n));
    repo_.git({"add", "f.txt"});
    auto done = commit_changes(repo_.root(), message, false);
    ASSERT_TRUE(done) << done.error().diagnostic();
    EXPECT_EQ(subject(), expected);
  }
}

TEST_F(CommitRepo, BlankMessagesFailBeforeStaging) {
  repo_.write("new.txt", "x\n");
  // The fence is not blank as typed but is cleaned down to nothing, so both messages end in the
  // same error.
  for (std::string_view message : {"   \n\t", "```"}) {
    auto done = commit_changes(repo_.root(), message, true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "enter a commit message");
  }
  // Staging was requested, yet the file is still untracked, so the message is checked before the
  // index is touched.
  EXPECT_EQ(repo_.git({"status", "--porcelain"}), "?? new.txt\n");
}

TEST_F(CommitRepo, StagesEverythingOnlyWhenAsked) {
  repo_.write("README.md", "changed\n");
  repo_.write("sub/new.txt", "n\n");
  // Without the staging flag only the index counts. It still equals HEAD here, so the edits in the
  // worktree do not prevent the refusal.
  auto refused = commit_changes(repo_.root(), "Change", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "there are no staged changes to commit");

  const std::string before = head();
  auto done = commit_changes(repo_.root(), "Change", true);
  ASSERT_TRUE(done) << done.error().diagnostic();
  EXPECT_NE(head(), before);
  // An empty status means that both the edit to a tracked file and the new file in a subfolder
  // went into the commit.
  EXPECT_EQ(repo_.git({"status", "--porcelain"}), "");
}

TEST_F(CommitRepo, StagedChangesStayWhenTheCommitFails) {
  write_text(repo_.root() / ".git/hooks/pre-commit", "#!/bin/sh\necho 'hook says no' >&2\nexit 1\n");
  // Git skips a hook that is not executable, and the commit would then succeed.
  fs::permissions(repo_.root() / ".git/hooks/pre-commit", fs::perms::owner_all);
  repo_.write("a.txt", "a\n");
  auto done = commit_changes(repo_.root(), "Try", true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Git command failed: hook says no");
  // "A " in the status shows that the file stays staged: a failed commit does not undo the staging
  // done before it.
  EXPECT_EQ(repo_.git({"status", "--porcelain"}), "A  a.txt\n");
}

TEST_F(CommitRepo, OutsideARepositoryEveryOperationFails) {
  TempDir plain;
  auto inspected = inspect_commit(plain.path());
  auto committed = commit_changes(plain.path(), "x", true);
  auto pushed = push_branch(plain.path());
  // All three results must hold errors before the loop below takes the address of each error.
  ASSERT_FALSE(inspected);
  ASSERT_FALSE(committed);
  ASSERT_FALSE(pushed);
  for (const Error* error : {&inspected.error(), &committed.error(), &pushed.error()}) {
    EXPECT_TRUE(error->message().starts_with("Git command failed: fatal: not a git repository")) << error->message();
  }
}

TEST_F(CommitRepo, PushSetsTheUpstreamOnOriginBeforeOtherRemotes) {
  // backup is added first and also sorts before origin, so neither order alone would choose
  // origin; its name has to be what decides.
  const fs::path backup = add_bare("backup");
  const fs::path origin = add_bare("origin");
  repo_.write("a.txt", "a\n");
  ASSERT_TRUE(commit_changes(repo_.root(), "Add a", true));
  auto pushed = push_branch(repo_.root());
  ASSERT_TRUE(pushed) << pushed.error().diagnostic();
  EXPECT_EQ(trimmed(test_support::git_ok(origin, {"rev-parse", "main"})), head());
  EXPECT_EQ(trimmed(repo_.git({"rev-parse", "--abbrev-ref", "main@{upstream}"})), "origin/main");
  // With --verify --quiet, rev-parse exits non-zero for a missing ref. The failed exit is what the
  // test wants here: nothing was pushed to backup.
  EXPECT_FALSE(workspace::run_git(backup, {"rev-parse", "--verify", "--quiet", "main"})->success());

  // With an upstream a plain push follows it.
  repo_.write("b.txt", "b\n");
  ASSERT_TRUE(commit_changes(repo_.root(), "Add b", true));
  ASSERT_TRUE(push_branch(repo_.root()));
  EXPECT_EQ(trimmed(test_support::git_ok(origin, {"rev-parse", "main"})), head());
}

TEST_F(CommitRepo, PushWithoutOriginUsesTheFirstListedRemote) {
  // zeta is added first, yet alpha receives the push, because git remote lists the names in sorted
  // order.
  const fs::path zeta = add_bare("zeta");
  const fs::path alpha = add_bare("alpha");
  ASSERT_TRUE(push_branch(repo_.root()));
  EXPECT_EQ(trimmed(test_support::git_ok(alpha, {"rev-parse", "main"})), head());
  EXPECT_FALSE(workspace::run_git(zeta, {"rev-parse", "--verify", "--quiet", "main"})->success());
}

TEST_F(CommitRepo, ABranchNamedLikeAnOptionIsPushedAsAName) {
  const fs::path origin = add_bare("origin");
  // Both refs are written directly because the ordinary branch commands refuse a name that starts
  // with a dash.
  repo_.git({"update-ref", "refs/heads/-x", "HEAD"});
  repo_.git({"symbolic-ref", "HEAD", "refs/heads/-x"});
  auto pushed = push_branch(repo_.root());
  ASSERT_TRUE(pushed) << pushed.error().diagnostic();
  // The full ref name is needed here, since rev-parse would read a bare "-x" as an option.
  EXPECT_EQ(trimmed(test_support::git_ok(origin, {"rev-parse", "refs/heads/-x"})), head());
}

TEST_F(CommitRepo, PushRefusalsName) {
  auto no_remote = push_branch(repo_.root());
  ASSERT_FALSE(no_remote);
  EXPECT_EQ(no_remote.error().message(), "no Git remote is configured for this branch");

  // The remote is added before HEAD is detached so that the missing-remote refusal can't hide the
  // one for a detached HEAD.
  add_bare("origin");
  repo_.git({"checkout", "-q", "--detach"});
  auto detached = push_branch(repo_.root());
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message(), "cannot push a detached HEAD");
}

TEST_F(CommitRepo, ACommitStaysWhenItsPushFails) {
  // Git accepts a remote whose path does not exist, so the failure comes only when the push tries
  // to reach it.
  repo_.git({"remote", "add", "origin", (tmp_.path() / "missing.git").string()});
  repo_.write("a.txt", "a\n");
  const std::string before = head();
  ASSERT_TRUE(commit_changes(repo_.root(), "Keep me", true));
  auto pushed = push_branch(repo_.root());
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(pushed.error().message().starts_with("Git command failed: ")) << pushed.error().message();
  // The new HEAD shows that a failed push does not roll back the commit made before it.
  EXPECT_NE(head(), before);
  EXPECT_EQ(subject(), "Keep me");
}

TEST_F(CommitRepo, InspectionCountsLinesAndFlags) {
  repo_.write("README.md", "hello\nmore\n");  // +1 unstaged
  repo_.write("staged.txt", "1\n2\n");
  repo_.git({"add", "staged.txt"});  // +2 staged
  write_text(repo_.root() / "image.bin", std::string("\0\1\2", 3));
  repo_.git({"add", "image.bin"});  // binary: counts nothing
  auto inspection = inspect();
  EXPECT_EQ(inspection.branch, "main");
  // The total covers both sides, 1 unstaged and 2 staged lines, while staged_additions repeats
  // only the staged share.
  EXPECT_EQ(inspection.additions, 3u);
  EXPECT_EQ(inspection.deletions, 0u);
  EXPECT_EQ(inspection.staged_additions, 2u);
  EXPECT_EQ(inspection.staged_deletions, 0u);
  EXPECT_TRUE(inspection.has_staged);
  EXPECT_TRUE(inspection.has_unstaged);
  EXPECT_FALSE(inspection.can_push);  // no remote, no upstream
}

TEST_F(CommitRepo, InspectionFlagsForUntrackedAndStagedThenModified) {
  repo_.write("new.txt", "n\n");
  auto untracked = inspect();
  EXPECT_FALSE(untracked.has_staged);
  EXPECT_TRUE(untracked.has_unstaged);

  repo_.git({"add", "new.txt"});
  auto staged_only = inspect();
  EXPECT_TRUE(staged_only.has_staged);
  EXPECT_FALSE(staged_only.has_unstaged);

  // Editing a file after staging it fills both status columns, so one path sets both flags.
  repo_.write("new.txt", "n\nm\n");
  auto both = inspect();
  EXPECT_TRUE(both.has_staged);
  EXPECT_TRUE(both.has_unstaged);
}

TEST(CommitInspectionWithoutCommits, SumsStagedAndUnstagedOnTheUnbornBranch) {
  GitRepo repo(false);
  repo.write("a.txt", "1\n2\n");
  repo.git({"add", "a.txt"});
  repo.write("a.txt", "1\n2\n3\n");
  // Untracked files add no lines to this inspection: counting b.txt would make the additions 4 and
  // not 3.
  repo.write("b.txt", "untracked\n");
  auto inspection = inspect_commit(repo.root());
  ASSERT_TRUE(inspection) << inspection.error().diagnostic();
  EXPECT_EQ(inspection->branch, "main");
  EXPECT_EQ(inspection->additions, 3u);  // 2 staged + 1 unstaged
  EXPECT_EQ(inspection->staged_additions, 2u);
  EXPECT_TRUE(inspection->has_staged);
  EXPECT_TRUE(inspection->has_unstaged);
}

TEST_F(CommitRepo, CanPushFollowsTheUpstreamAndTheRemote) {
  add_bare("origin");
  // A remote but no upstream: offered, even though origin/main is HEAD.
  repo_.git({"push", "-q", "origin", "main"});
  EXPECT_TRUE(inspect().can_push);

  // Once an upstream is set, can_push depends on how far HEAD is ahead of it: 0 commits give false
  // and 1 gives true.
  repo_.git({"branch", "-q", "--set-upstream-to", "origin/main"});
  EXPECT_FALSE(inspect().can_push);  // upstream at HEAD

  repo_.write("a.txt", "a\n");
  repo_.commit_all("ahead");
  EXPECT_TRUE(inspect().can_push);  // one ahead
}

TEST_F(CommitRepo, ADetachedHeadReportsItsShortIdAndCannotPush) {
  add_bare("origin");
  repo_.git({"checkout", "-q", "--detach"});
  auto inspection = inspect();
  EXPECT_EQ(inspection.branch, trimmed(repo_.git({"rev-parse", "--short", "HEAD"})));
  // A detached HEAD has no upstream, so the configured remote is enough to make this true. The
  // refusal comes from push_branch.
  EXPECT_TRUE(inspection.can_push);
}

// ---------------------------------------------------------- message arguments

TEST(BuildCommitMessageArgs, PassesModelAndEffortByProvider) {
  using Opt = std::optional<std::string>;
  const fs::path settings = "/tmp/settings.json";
  // An absent model or effort and an empty one are different inputs, which is why both fields are
  // optional strings.
  struct Case {
    ProviderKind provider;
    Opt model;
    Opt effort;
    std::vector<std::string> expected;
  };
  const std::string P = "PROMPT";
  // This list and the next fix their own model and effort, so "opus" with "max", absent values and
  // empty strings all give the same arguments.
  const std::vector<std::string> claude = {"--print", "--output-format", "text", "--permission-mode", "plan",
                                           "--tools", "", "--disable-slash-commands", "--no-session-persistence",
                                           "--no-chrome", "--model", "claude-haiku-4-5", "--effort", "low", P};
  const std::vector<std::string> codex = {"exec", "--sandbox", "read-only", "--ephemeral", "--color", "never",
                                          "--skip-git-repo-check", "--model", "gpt-5.6-luna", "-c",
                                          "model_reasoning_effort=\"none\"", P};
  // Here the prompt is the value of the first flag and not the last argument, so the optional
  // flags are appended after the complete list.
  const std::vector<std::string> grok_head = {"--single", P, "--output-format", "plain", "--permission-mode",
                                              "plan", "--tools", "", "--no-memory", "--no-subagents",
                                              "--disable-web-search", "--verbatim"};
  // Takes both vectors by value, so the shared lists above stay unchanged from one case to the
  // next.
  auto with = [](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<std::string> amp = {"--execute", "--no-color", "--no-ide", "--no-notifications",
                                        "--settings-file", settings.string()};
  const std::vector<std::string> cursor = {"--print", "--output-format", "text", "--mode", "ask",
                                           "--sandbox", "enabled", "--trust"};
  const std::vector<std::string> open_code = {"run", "--pure", "--agent", "plan"};
  const std::vector<std::string> omp = {"--print", "--no-session", "--no-tools", "--no-rules", "--no-extensions",
                                        "--no-skills"};
  // --no-approve is expected because the last parameter of build_commit_message_args is left at
  // its default; the generation test passes false for this provider.
  const std::vector<std::string> pi = {"--print", "--no-session", "--no-tools", "--no-context-files",
                                       "--no-extensions", "--no-skills", "--no-prompt-templates", "--no-approve"};
  // An absent value leaves its flag out, while an empty string keeps the flag and passes an empty
  // argument. Some providers take less: one has a model flag but none for effort, and two ignore
  // both values. Where the list has "--" before the prompt, the prompt can't be read as an option.
  const Case cases[] = {
      {ProviderKind::amp, "smart", "high", with(amp, {"--mode", "smart", "--effort", "high", P})},
      {ProviderKind::amp, {}, {}, with(amp, {P})},
      {ProviderKind::amp, "", "", with(amp, {"--mode", "", "--effort", "", P})},
      {ProviderKind::claude, "opus", "max", claude},
      {ProviderKind::claude, {}, {}, claude},
      {ProviderKind::claude, "", "", claude},
      {ProviderKind::codex, "gpt-5", "high", codex},
      {ProviderKind::codex, {}, {}, codex},
      {ProviderKind::codex, "", "", codex},
      {ProviderKind::cursor, "m", "e", with(cursor, {"--model", "m", P})},
      {ProviderKind::cursor, {}, {}, with(cursor, {P})},
      {ProviderKind::cursor, "", {}, with(cursor, {"--model", "", P})},
      {ProviderKind::deep_seek, "m", "e", {"--profile", "headless", P}},
      {ProviderKind::deep_seek, {}, {}, {"--profile", "headless", P}},
      {ProviderKind::fx, "m", "e", {"ask", "--no-save", "--no-color", "--", P}},
      {ProviderKind::fx, "", "", {"ask", "--no-save", "--no-color", "--", P}},
      {ProviderKind::open_code, "m", "e", with(open_code, {"--model", "m", "--variant", "e", P})},
      {ProviderKind::open_code, {}, "e", with(open_code, {"--variant", "e", P})},
      {ProviderKind::open_code, "", "", with(open_code, {"--model", "", "--variant", "", P})},
      {ProviderKind::grok, "m", "e", with(grok_head, {"--model", "m", "--reasoning-effort", "e"})},
      {ProviderKind::grok, {}, {}, grok_head},
      {ProviderKind::grok, "", "", with(grok_head, {"--model", "", "--reasoning-effort", ""})},
      {ProviderKind::kimi, "m", "e", {"--prompt", P, "--output-format", "text", "--model", "m"}},
      {ProviderKind::kimi, {}, {}, {"--prompt", P, "--output-format", "text"}},
      {ProviderKind::kimi, "", "", {"--prompt", P, "--output-format", "text", "--model", ""}},
      {ProviderKind::oh_my_pi, "m", "e", with(omp, {"--model", "m", "--thinking", "e", P})},
      {ProviderKind::oh_my_pi, {}, {}, with(omp, {P})},
      {ProviderKind::oh_my_pi, "", "", with(omp, {"--model", "", "--thinking", "", P})},
      {ProviderKind::pi, "m", "e", with(pi, {"--model", "m", "--thinking", "e", P})},
      {ProviderKind::pi, "", {}, with(pi, {"--model", "", P})},
      {ProviderKind::pi, {}, {}, with(pi, {P})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_commit_message_args(c.provider, c.model, c.effort, P, settings), c.expected)
        << commit_agent_display_name(c.provider) << " model=" << c.model.value_or("(none)")
        << " effort=" << c.effort.value_or("(none)");
  }
}

// ------------------------------------------------------------------- prompt

constexpr std::string_view kInstructions =
    "Generate a concise Git commit subject for the changes below.\n"
    "Return exactly one line and nothing else: no quotes, Markdown, prefix, explanation, or trailing period.\n"
    "Use imperative mood and at most 72 characters. Do not call tools; all context is included here.";
// Starts with a space because it is joined directly to the last sentence of the instructions.
constexpr std::string_view kNote =
    " The diff was truncated, so summarize only what is supported by the visible context.";

TEST(CommitMessagePrompt, CutsLongContextsOnACharacterBoundary) {
  // A context of exactly the limit passes unchanged, without the note or the marker.
  const std::string exact(kCommitContextBytes, 'a');
  EXPECT_EQ(commit_message_prompt(exact), std::string(kInstructions) + "\n\n" + exact);

  // One byte over the limit is enough to trigger the cut. The marker is added after the limit has
  // been applied, so the text that is sent is longer than kCommitContextBytes by the marker's
  // length.
  const std::string one_more(kCommitContextBytes + 1, 'b');
  EXPECT_EQ(commit_message_prompt(one_more), std::string(kInstructions) + std::string(kNote) + "\n\n" +
                                                 std::string(kCommitContextBytes, 'b') + "\n\n[diff truncated]");

  // "€" (three bytes) starting two bytes before the limit goes whole.
  const std::string straddle = std::string(kCommitContextBytes - 2, 'c') + "\xe2\x82\xac" + "tail";
  // The character would end one byte past the limit, so the cut moves back to its first byte. A
  // plain byte cut would keep two of its three bytes and leave invalid UTF-8.
  EXPECT_EQ(commit_message_prompt(straddle), std::string(kInstructions) + std::string(kNote) + "\n\n" +
                                                 std::string(kCommitContextBytes - 2, 'c') + "\n\n[diff truncated]");
}

// ------------------------------------------------------- message generation

// Splits the fake's NUL-separated argument log.
std::vector<std::string> logged_args(const fs::path& file) {
  std::vector<std::string> args;
  std::string bytes = read_text(file);
  std::size_t start = 0;
  // Each argument, the last one included, has to end in a NUL; end + 1 then reaches the size and
  // stops the loop. Two NULs in a row give an empty argument, so "a", NUL, NUL, "b", NUL yields
  // "a", "" and "b".
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    args.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Gives each test its own repository, log folder and temporary folder, so logged data and leftover
// files can come only from that test's runs.
class CommitMessageGeneration : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::isolate_git();
    ::setenv("FAKE_AGENT_LOG", log_.string().c_str(), 1);
    // Values inherited from the calling shell would steer the fake, so they are cleared first. The
    // default output has to be set after this loop, which also clears that variable.
    for (const char* name : {"FAKE_AGENT_OUTPUT", "FAKE_AGENT_STDERR", "FAKE_AGENT_STATUS", "FAKE_AGENT_SLEEP"}) {
      ::unsetenv(name);
    }
    ::setenv("FAKE_AGENT_OUTPUT", "Add the thing\n", 1);
  }
  void TearDown() override {
    for (const char* name : {"FAKE_AGENT_LOG", "FAKE_AGENT_OUTPUT", "FAKE_AGENT_STDERR", "FAKE_AGENT_STATUS",
                             "FAKE_AGENT_SLEEP"}) {
      ::unsetenv(name);
    }
  }
  AgentInvocation invocation(ProviderKind provider) const {
    return AgentInvocation{provider, fs::path(ORVO_FAKES_DIR) / "fake_commit_agent.sh", std::nullopt, std::nullopt};
  }
  // TMPDIR for the Amp file is the test's own folder.
  platform::EnvLookup env() const {
    // The lambda owns a copy of the path, so the returned lookup does not depend on a temporary
    // string. Other names fall through to the real environment.
    return [dir = tmp_dir_.path().string()](std::string_view name) -> std::optional<std::string> {
      if (name == "TMPDIR") return dir;
      return platform::process_env()(name);
    };
  }
  Result<std::string> generate(ProviderKind provider, bool include_unstaged, CommitMessageLimits limits = {}) {
    return generate_commit_message(repo_.root(), include_unstaged, invocation(provider), limits, env());
  }
  // The log stays in place after a run, so this proves that no agent started only if it is checked
  // before the first successful generation in a test.
  bool agent_ran() const { return fs::exists(fs::path(log_.string() + ".args")); }
  std::string logged(std::string_view suffix) const { return read_text(fs::path(log_.string() + std::string(suffix))); }
  // Lists what is left in the folder used as TMPDIR; an empty result after a run means that the
  // settings file was removed.
  std::vector<fs::path> temp_files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(tmp_dir_.path())) files.push_back(entry.path());
    return files;
  }
  // The context part of the logged prompt (the last argument).
  std::string logged_context() const {
    // Works only for providers that take the prompt as their last argument. The instructions
    // contain no blank line, so the first one marks where the context begins, whether or not the
    // truncation note is present.
    const std::string prompt = logged_args(log_.string() + ".args").back();
    return prompt.substr(prompt.find("\n\n") + 2);
  }

  TempDir logs_{"orvo-agent-log"};
  TempDir tmp_dir_{"orvo-agent-tmp"};
  // Initialised from logs_, so it has to be declared after it. It is a prefix and not a file: the
  // fake's logs add endings such as ".args" and ".settings".
  fs::path log_ = logs_.path() / "agent";
  GitRepo repo_;
};

TEST_F(CommitMessageGeneration, RunsTheAgentWithThePromptAndItsEnvironment) {
  repo_.write("README.md", "hello\nworld\n");
  repo_.git({"add", "README.md"});
  ::setenv("FAKE_AGENT_OUTPUT", "[thinking] let me see\n```\n`Add a world line.`\n```\n", 1);
  // The thinking line, the fences, the backticks and the final period in the fake's output all
  // have to be cleaned away before the message is returned.
  auto message = generate(ProviderKind::claude, false);
  ASSERT_TRUE(message) << message.error().diagnostic();
  EXPECT_EQ(*message, "Add a world line");

  const auto args = logged_args(log_.string() + ".args");
  ASSERT_FALSE(args.empty());
  // The last three arguments are the flag, its value and the prompt, which puts the flag at size -
  // 3.
  EXPECT_EQ(args[args.size() - 3], "--effort");
  const std::string staged = trimmed(repo_.git({"diff", "--cached", "--no-ext-diff", "--no-color", "--"}));
  EXPECT_EQ(args.back(), std::string(kInstructions) + "\n\nGit status:\nM\tREADME.md\n\nStaged diff:\n" + staged);
  EXPECT_EQ(logged(".env"), "NO_COLOR=1\nCI=1\n");
  EXPECT_EQ(trimmed(logged(".cwd")), repo_.root().string());
  // The agent's standard input is empty, so it gets the prompt only through its arguments.
  EXPECT_EQ(logged(".stdin"), "");
}

TEST_F(CommitMessageGeneration, EveryProviderRunsWithItsArgumentsAndTheInvocationsValues) {
  repo_.write("a.txt", "a\n");
  repo_.git({"add", "a.txt"});
  // The cast needs the enumerators to run from 0 to 10 without a gap. The bound matches the 11
  // providers in the argument table above, so a new provider has to raise it.
  for (std::size_t i = 0; i < 11; ++i) {
    const auto provider = static_cast<ProviderKind>(i);
    AgentInvocation asked = invocation(provider);
    asked.model = "model-x";
    // The empty effort is set on purpose: it has to arrive as an empty argument where the provider
    // takes one, and not be treated as absent.
    asked.reasoning_effort = "";
    auto message = generate_commit_message(repo_.root(), false, asked, {}, env());
    ASSERT_TRUE(message) << commit_agent_display_name(provider) << ": " << message.error().diagnostic();
    EXPECT_EQ(*message, "Add the thing");
    const auto args = logged_args(log_.string() + ".args");
    const std::string prompt = provider == ProviderKind::grok || provider == ProviderKind::kimi ? args.at(1)
                                                                                                 : args.back();
    std::optional<fs::path> settings;
    // The generator picks this path itself, so the expected arguments can be built only from what
    // the fake logged.
    if (provider == ProviderKind::amp) settings = fs::path(logged(".settings_path"));
    // The fake's help lists no "--no-approve", like every published Pi.
    EXPECT_EQ(args, build_commit_message_args(provider, asked.model, asked.reasoning_effort, prompt, settings,
                                              provider != ProviderKind::pi))
        << commit_agent_display_name(provider);
    EXPECT_TRUE(prompt.starts_with(kInstructions)) << commit_agent_display_name(provider);
  }
}

TEST_F(CommitMessageGeneration, GrokAndKimiGetThePromptAfterTheirFlag) {
  repo_.write("a.txt", "a\n");
  repo_.git({"add", "a.txt"});
  for (auto [provider, flag] : {std::pair{ProviderKind::grok, "--single"}, std::pair{ProviderKind::kimi, "--prompt"}}) {
    ASSERT_TRUE(generate(provider, false));
    const auto args = logged_args(log_.string() + ".args");
    ASSERT_GE(args.size(), 2u);
    // The prompt is the flag's value, so it has to come directly after it.
    EXPECT_EQ(args[0], flag);
    EXPECT_TRUE(args[1].starts_with(kInstructions)) << args[1];
  }
}

TEST_F(CommitMessageGeneration, UnstagedChangesCountOnlyWhenIncluded) {
  repo_.write("README.md", "changed\n");
  auto nothing = generate(ProviderKind::codex, false);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "there are no changes to describe");
  // The empty diff is noticed before the agent is launched, so asking with nothing staged costs no
  // agent run.
  EXPECT_FALSE(agent_ran());

  ASSERT_TRUE(generate(ProviderKind::codex, true));
  EXPECT_TRUE(logged_context().ends_with("\n\nUnstaged diff (will be included):\n" +
                                         trimmed(repo_.git({"diff", "--no-ext-diff", "--no-color", "--"}))));
  EXPECT_EQ(repo_.git({"diff", "--cached", "--name-only"}), "");  // nothing staged by asking
}

TEST_F(CommitMessageGeneration, AnUntrackedFileAloneIsDescribed) {
  repo_.write("new.txt", "n\n");
  ASSERT_TRUE(generate(ProviderKind::fx, true));
  // Both diffs are empty but their headings are still sent. The file appears only in the status
  // section, so its name reaches the agent and its content does not.
  EXPECT_EQ(logged_context(), "Git status:\n?? new.txt\n\nStaged diff:\n\n\nUnstaged diff (will be included):\n");
}

TEST_F(CommitMessageGeneration, ContextIsSentWholeUpToTheLimit) {
  // The staged diff of one new one-line file grows byte for byte with the
  // line, so the line can be sized to make the context exactly the limit.
  auto stage_line = [&](std::size_t length) {
    repo_.write("big.txt", std::string(length, 'z') + "\n");
    repo_.git({"add", "big.txt"});
  };
  stage_line(1);
  ASSERT_TRUE(generate(ProviderKind::deep_seek, false));
  // Everything in the context except the single z. If one z gave a context of 200 bytes, base
  // would be 199, and a line of the limit minus 199 bytes would fill it exactly.
  const std::size_t base = logged_context().size() - 1;

  stage_line(kCommitContextBytes - base);
  ASSERT_TRUE(generate(ProviderKind::deep_seek, false));
  const std::string exact = logged_args(log_.string() + ".args").back();
  EXPECT_EQ(logged_context().size(), kCommitContextBytes);
  EXPECT_EQ(exact.find("[diff truncated]"), std::string::npos);
  EXPECT_EQ(exact.find(kNote), std::string::npos);

  // One more byte is the smallest overflow: the last z is dropped, and the note and the marker
  // appear.
  stage_line(kCommitContextBytes - base + 1);
  ASSERT_TRUE(generate(ProviderKind::deep_seek, false));
  const std::string cut = logged_args(log_.string() + ".args").back();
  EXPECT_TRUE(cut.starts_with(std::string(kInstructions) + std::string(kNote) + "\n\n")) << cut.substr(0, 400);
  EXPECT_EQ(logged_context().size(), kCommitContextBytes + std::string_view("\n\n[diff truncated]").size());
  EXPECT_TRUE(cut.ends_with(std::string(50, 'z') + "\n\n[diff truncated]"));
}

TEST_F(CommitMessageGeneration, TheAmpSettingsFileLivesOnlyForTheRun) {
  repo_.write("a.txt", "a\n");
  repo_.git({"add", "a.txt"});
  struct Case {
    const char* name;
    const char* status;
    const char* sleep;
    std::uint32_t agent_limit;
  };
  // Covers three ways for a run to end. In the last one the fake sleeps for 5 seconds against a
  // limit of 1 second.
  const Case cases[] = {{"success", "0", nullptr, 180}, {"failure", "3", nullptr, 180}, {"time-out", "0", "5", 1}};
  for (const auto& c : cases) {
    ::setenv("FAKE_AGENT_STATUS", c.status, 1);
    // The variable is not cleared between passes, so the case that sleeps has to stay last.
    if (c.sleep) ::setenv("FAKE_AGENT_SLEEP", c.sleep, 1);
    CommitMessageLimits limits;
    limits.agent = std::chrono::seconds(c.agent_limit);
    auto outcome = generate(ProviderKind::amp, false, limits);
    EXPECT_EQ(outcome.has_value(), std::string_view(c.status) == "0" && !c.sleep) << c.name;
    // The file is gone by the time the run returns, so its path, content and mode are read from
    // what the fake logged while it was running.
    const fs::path path = logged(".settings_path");
    EXPECT_EQ(path.parent_path(), tmp_dir_.path()) << c.name;
    EXPECT_TRUE(path.filename().string().starts_with("orvo-amp-commit-")) << path;
    EXPECT_TRUE(path.filename().string().ends_with(".json")) << path;
    EXPECT_EQ(logged(".settings"), kAmpCommitSettings) << c.name;
    EXPECT_EQ(trimmed(logged(".settings_mode")), "600") << c.name;
    // Checked after success, failure and time-out alike: the settings file must not outlive the
    // run in any of them.
    EXPECT_TRUE(temp_files().empty()) << c.name;
  }
  // The comparison in the loop uses the same constant on its expected side, so it would not notice
  // an edit to the text. The fixed length catches one that changes the size.
  EXPECT_EQ(kAmpCommitSettings.size(), 99u);
}

TEST_F(CommitMessageGeneration, AgentFailuresNameTheProvider) {
  repo_.write("a.txt", "a\n");
  repo_.git({"add", "a.txt"});

  ::setenv("FAKE_AGENT_STATUS", "2", 1);
  ::setenv("FAKE_AGENT_STDERR", "\\033[31mbad flag --no-approve\\033[0m\n", 1);
  auto failed = generate(ProviderKind::pi, false);
  ASSERT_FALSE(failed);
  // The agent's error output is added to the message with its colour codes removed.
  EXPECT_EQ(failed.error().message(), "Pi could not generate a commit message: bad flag --no-approve");

  ::setenv("FAKE_AGENT_STATUS", "0", 1);
  ::setenv("FAKE_AGENT_OUTPUT", "\n```\n[tool] read\n[thinking] hmm\n\n", 1);
  // The fake exits with 0 this time, but its output is cleaned down to nothing, which has an error
  // of its own, separate from a failed run.
  auto empty = generate(ProviderKind::oh_my_pi, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Oh My Pi returned no commit message");

  ::setenv("FAKE_AGENT_SLEEP", "5", 1);
  CommitMessageLimits limits;
  limits.agent = std::chrono::seconds(1);
  auto slow = generate(ProviderKind::open_code, false, limits);
  ASSERT_FALSE(slow);
  // message() gives only the outer text. The cause, here the time-out, appears only in
  // diagnostic().
  EXPECT_EQ(slow.error().message(), "OpenCode could not generate a commit message");
  EXPECT_EQ(slow.error().diagnostic(),
            "OpenCode could not generate a commit message: process timed out after 1 seconds");

  // A program that does not exist fails at launch, and the error has the same outer text as a run
  // that failed.
  auto missing = generate_commit_message(
      repo_.root(), false, AgentInvocation{ProviderKind::kimi, tmp_dir_.path() / "no-such-agent", {}, {}}, {}, env());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Kimi Code could not generate a commit message");
}

TEST_F(CommitMessageGeneration, OutsideARepositoryNoAgentStarts) {
  TempDir plain;
  auto outcome = generate_commit_message(plain.path(), true, invocation(ProviderKind::cursor), {}, env());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().message().starts_with("Git command failed: ")) << outcome.error().message();
  // Git is asked for the changes before the agent is launched, so its failure ends the call early.
  EXPECT_FALSE(agent_ran());
}

TEST_F(CommitMessageGeneration, AnUnwritableTemporaryFolderStopsAmpBeforeItStarts) {
  repo_.write("a.txt", "a\n");
  repo_.git({"add", "a.txt"});
  // "gone" is not created, so no settings file can be written there. Other variables still come
  // from the real environment, which leaves the folder as the only thing that differs.
  auto missing_tmp = [dir = (tmp_dir_.path() / "gone").string()](std::string_view name) -> std::optional<std::string> {
    if (name == "TMPDIR") return dir;
    return platform::process_env()(name);
  };
  auto outcome = generate_commit_message(repo_.root(), false, invocation(ProviderKind::amp), {}, missing_tmp);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "could not prepare Amp commit-message settings");
  // The settings file is prepared before the launch, so a failure there means that no agent
  // process is started.
  EXPECT_FALSE(agent_ran());
}

}  // namespace
}  // namespace orvo::workspace
