// Workspace operations end to end: the real daemon over WebSocket, working
// on real git repositories.

#include <signal.h>

#include <gtest/gtest.h>

#include "workspace/projectless.hpp"
#include "json/json.hpp"
#include "json/writer.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/e2e/support/json_message.hpp"
#include "tests/e2e/support/ws_client.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/git_repo.hpp"

namespace orvo::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// The request's answer as compact JSON of its outcome, skipping events and
// other answers (kept in `others`).
class WorkspaceClient {
 public:
  // The daemon's greeting comes first on the connection and is consumed here, so `outcome` sees
  // what follows it. Throwing keeps a half-open client from existing.
  explicit WorkspaceClient(const ReadyLine& ready) : ws_(WsClient::connect(ready)) {
    if (!ws_ || !ws_->hello().is_text(kDaemonHello)) throw std::runtime_error("no session with the daemon");
  }
  // Does not wait: the returned request id is what `outcome` takes, so several requests can be
  // open at once. `operation` is inserted as it stands and must be valid JSON.
  std::string send(std::string_view operation) {
    std::string id = new_uuid();
    ws_->send_text(R"({"type":"request","requestId":")" + id + R"(","sessionId":")" + new_uuid() +
                   R"(","runtimeId":")" + new_uuid() + R"(","command":{"type":"workspace","operation":)" +
                   std::string(operation) + "}}");
    return id;
  }
  // Reads until the answer with this id arrives, or returns nothing when no further message can be
  // read. It does not look into `others`, so an answer that was set aside while waiting for
  // another id has to be taken from there.
  std::optional<std::string> outcome(const std::string& id) {
    while (auto message = read_json_message(*ws_)) {
      if (message->type() != "response") continue;
      std::string text = json::to_string(*message->value.find("outcome"));
      if (message->field("requestId") == id) return text;
      others[message->field("requestId")] = text;
    }
    return std::nullopt;
  }
  // Outcomes by request id; a test can look here to see whether a request was answered in the
  // meantime.
  std::map<std::string, std::string> others;

 private:
  std::unique_ptr<WsClient> ws_;
};

// Adds quotes without escaping, which is enough for paths that hold no quote or backslash.
std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

class WorkspaceEndToEnd : public ::testing::Test {
 protected:
  // The two variables keep the machine's global and system git settings away from the daemon's
  // git, so that exact answers do not depend on them.
  void SetUp() override {
    test_support::isolate_git();
    daemon_ = std::make_unique<DaemonProcess>(
        home_, DaemonOptions{.env = {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"}});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<WorkspaceClient>(*ready);
  }
  // The home folder is declared first and so is destroyed last, after the client and the daemon.
  TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<WorkspaceClient> client_;
};

// Compares whole answers as text, so field order, null fields and escaping are part of what is
// checked.
TEST_F(WorkspaceEndToEnd, ReadTextFileAndInspectBranchesAnswerExactly) {
  test_support::GitRepo repo;
  repo.git({"branch", "topic"});
  // Two lines, the second without a final newline, with a non-ASCII letter, quotes and a tab to
  // exercise the escaping. The \xa9 escape ends at the "l", which is not a hex digit.
  repo.write("notes/hello.txt", "h\xc3\xa9llo\n\"quoted\"\ttab");

  // In the raw string the two backslashes are one JSON escape, so the daemon receives
  // notes\hello.txt and must read it as a path with a folder.
  auto read = client_->outcome(client_->send(R"({"type":"readTextFile","root":)" + quoted(repo.root()) +
                                             R"(,"relative_path":"notes\\hello.txt"})"));
  ASSERT_TRUE(read);
  // The letter é comes back as its UTF-8 bytes, while the newline, quotes and tab come back
  // escaped.
  EXPECT_EQ(*read, "{\"status\":\"ok\",\"payload\":{\"type\":\"workspace\",\"result\":{\"type\":\"textFile\","
                   "\"content\":\"h\xc3\xa9llo\\n\\\"quoted\\\"\\ttab\"}}}")
      << *read;

  // Asked from a subfolder, the answer must still name the repository's root.
  auto branches = client_->outcome(client_->send(R"({"type":"inspectBranches","cwd":)" +
                                                 quoted(repo.root() / "notes") + "}"));
  ASSERT_TRUE(branches);
  // The two additions are the two lines of notes/hello.txt, counted although the last one lacks a
  // newline.
  EXPECT_EQ(*branches, R"({"status":"ok","payload":{"type":"workspace","result":{"type":"branches","snapshot":{"repository":)" +
                           quoted(repo.root()) +
                           R"(,"current":"main","detached_head":null,"default_branch":"main","branches":[)"
                           R"({"name":"main","checked_out_elsewhere":false},)"
                           R"({"name":"topic","checked_out_elsewhere":false}],"additions":2,"deletions":0}}}})");

  // A folder outside any repository is an ordinary case: status ok with a null snapshot, not an
  // error.
  auto outside = client_->outcome(client_->send(R"({"type":"inspectBranches","cwd":)" + quoted(home_.home()) + "}"));
  ASSERT_TRUE(outside);
  EXPECT_EQ(*outside, R"({"status":"ok","payload":{"type":"workspace","result":{"type":"branches","snapshot":null}}})");

  // A path that climbs out of the root with ".." is refused. Just the message's key part is
  // compared here.
  auto refused = client_->outcome(client_->send(R"({"type":"readTextFile","root":)" + quoted(repo.root()) +
                                                R"(,"relative_path":"../x"})"));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("workspace path must be a non-empty relative path"), std::string::npos) << *refused;
}

// Holds one request inside git by means of a hook and checks that another, on a different
// repository, is answered meanwhile.
TEST_F(WorkspaceEndToEnd, AHungGitDoesNotDelayAnotherRequest) {
  test_support::GitRepo hung, other;
  const fs::path pid_file = home_.root() / "hook.pid";
  // Git runs this hook when refs change, as creating a branch does. `exec` turns the shell into
  // the sleep under the same process id, so the id in the file is the one to kill at the end.
  const fs::path hook = hung.root() / ".git" / "hooks" / "reference-transaction";
  write_text(hook, "#!/bin/sh\necho $$ >" + pid_file.string() + "\nexec sleep 60\n");
  // Git ignores a hook that is not executable, and the request would then simply finish.
  fs::permissions(hook, fs::perms::owner_all);
  other.write("a.txt", "answer");

  const std::string stuck = client_->send(R"({"type":"checkoutBranch","cwd":)" + quoted(hung.root()) +
                                          R"(,"branch":"new-branch","create":true})");
  // The hook is running once it wrote its pid; the stuck request holds a
  // request thread from then on.
  const auto deadline = Clock::now() + kWait;
  while (read_text(pid_file).empty() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Without a running hook the rest would prove nothing, since no request would be stuck.
  ASSERT_FALSE(read_text(pid_file).empty());

  auto answered = client_->outcome(client_->send(R"({"type":"readTextFile","root":)" + quoted(other.root()) +
                                                 R"(,"relative_path":"a.txt"})"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, R"({"status":"ok","payload":{"type":"workspace","result":{"type":"textFile","content":"answer"}}})");
  // An answer to the stuck request that arrived earlier would have been put into `others` while
  // `outcome` waited.
  EXPECT_FALSE(client_->others.contains(stuck));
  ::kill(static_cast<pid_t>(std::stol(read_text(pid_file))), SIGKILL);
}

// Commits and pushes through the daemon, then looks at the origin itself, since the answer is a
// bare acknowledgement. Later steps check what the daemon reports once the branch is pushed.
TEST_F(WorkspaceEndToEnd, CommitPushesToABareOriginAndInspectionFollows) {
  test_support::GitRepo repo;
  const fs::path origin = home_.root() / "origin.git";
  // A bare repository has no checked-out branch, so a push to its main is accepted. The name main
  // matches the branch the test pushes.
  test_support::git_ok(home_.root(), {"init", "-q", "--bare", "-b", "main", origin.string()});
  repo.git({"remote", "add", "origin", origin.string()});
  // The daemon's git needs an identity of its own: it does not see this
  // process's variables.
  repo.git({"config", "user.name", "Daemon Test"});
  repo.git({"config", "user.email", "daemon@example.invalid"});
  repo.write("a.txt", "one\ntwo\n");

  // The message is given the way a text generator might wrap it: with a "Commit message:" label,
  // quotes and a full stop. The daemon must strip all three, which leaves "Add a" as the subject.
  auto committed = client_->outcome(client_->send(R"({"type":"commit","cwd":)" + quoted(repo.root()) +
                                                  R"(,"message":"Commit message: \"Add a.\"","include_unstaged":true,"push":true})"));
  ASSERT_TRUE(committed);
  EXPECT_EQ(*committed, R"({"status":"ok","payload":{"type":"workspace","result":{"type":"ack"}}})");
  // Read from the origin, so this proves the push and not just the local commit.
  EXPECT_EQ(test_support::git_ok(origin, {"log", "-1", "--format=%s", "main"}), "Add a\n");
  // main@{upstream} resolves only if the push also set the branch's upstream.
  EXPECT_EQ(test_support::trimmed(repo.git({"rev-parse", "--abbrev-ref", "main@{upstream}"})), "origin/main");

  // Dropping "two" gives one deletion, left unstaged. The earlier commit is already on the origin,
  // so there is nothing to push and can_push is false.
  repo.write("a.txt", "one\n");
  auto inspected = client_->outcome(client_->send(R"({"type":"inspectCommit","cwd":)" + quoted(repo.root()) + "}"));
  ASSERT_TRUE(inspected);
  EXPECT_EQ(*inspected, R"({"status":"ok","payload":{"type":"workspace","result":{"type":"commitSnapshot","snapshot":)"
                        R"({"branch":"main","additions":0,"deletions":1,"staged_additions":0,"staged_deletions":0,)"
                        R"("has_staged":false,"has_unstaged":true,"can_push":false}}}})");

  // a.txt is changed but not staged, and include_unstaged is false, so there is nothing to commit.
  // The request must fail rather than add the change or push alone.
  auto refused = client_->outcome(client_->send(R"({"type":"commit","cwd":)" + quoted(repo.root()) +
                                                R"(,"message":"Drop two","include_unstaged":false,"push":true})"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, R"({"status":"error","error":{"message":"there are no staged changes to commit"}})");
}

// Covers how a folder's name is made from the prompt, how a clash is resolved, and how a folder
// from the older layout is moved.
TEST_F(WorkspaceEndToEnd, ProjectlessWorkspacesAreMadeInTodaysFolder) {
  const fs::path root = fs::path(home_.home()) / ".tindlewharf" / "projects";
  // Computed with the daemon's own helpers in this process, so the two must agree on the local
  // day.
  const std::string today = workspace::day_folder_name(workspace::local_today());
  // Checks the answer and the disk, since the daemon must create the folder and not just name it.
  // The ASSERT leaves the lambda, not the test.
  const auto expect_folder = [&](const std::string& operation, const fs::path& folder) {
    auto made = client_->outcome(client_->send(operation));
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, R"({"status":"ok","payload":{"type":"workspace","result":{"type":"projectlessWorkspace","cwd":)" +
                         quoted(folder) + "}}}");
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  };
  // Letters become lower case, spaces become hyphens and the trailing "!!" is dropped.
  expect_folder(R"({"type":"createProjectlessWorkspace","prompt":"Fix the login form!!"})",
                root / today / "fix-the-login-form");
  // The other spelling gives the same name, which is taken by now, so the new folder gets the
  // suffix -2.
  expect_folder(R"({"type":"createProjectlessWorkspace","prompt":"fix the LOGIN form"})",
                root / today / "fix-the-login-form-2");
  // With no prompt there is nothing to build a name from, and new-chat stands in.
  expect_folder(R"({"type":"createProjectlessWorkspace"})", root / today / "new-chat");

  // The older layout has the day folder directly under .tindlewharf. Migration puts it under
  // projects and keeps both the day, here 2024-05-01 and not today, and the folder's name.
  write_text(home_.home() / ".tindlewharf" / "2024-05-01" / "notes" / "a.txt", "kept");
  expect_folder(R"({"type":"migrateProjectlessWorkspace","path":)" +
                    quoted(home_.home() / ".tindlewharf" / "2024-05-01" / "notes") + "}",
                root / "2024-05-01" / "notes");
  // The file's text shows that the contents moved along and that no empty folder was made in their
  // place.
  EXPECT_EQ(read_text(root / "2024-05-01" / "notes" / "a.txt"), "kept");

  // /work does not have the older layout's form, so it is refused with an error.
  auto refused = client_->outcome(client_->send(R"({"type":"migrateProjectlessWorkspace","path":"/work"})"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, R"({"status":"error","error":{"message":"path is not a legacy projectless workspace"}})");
}

}

// A task started without a project gets its folder, becomes a repository
// and is committed and pushed from there, with no earlier commit anywhere.
TEST_F(WorkspaceEndToEnd, AProjectlessFolderIsCommittedAndPushed) {
  auto made = client_->outcome(client_->send(R"({"type":"createProjectlessWorkspace","prompt":"Ship the parser"})"));
  ASSERT_TRUE(made);
  const fs::path folder = fs::path(home_.home()) / ".tindlewharf" / "projects" /
                          workspace::day_folder_name(workspace::local_today()) / "ship-the-parser";
  // An ASSERT, because every later step works in this folder.
  ASSERT_EQ(*made, R"({"status":"ok","payload":{"type":"workspace","result":{"type":"projectlessWorkspace","cwd":)" +
                       quoted(folder) + "}}}");

  const fs::path origin = home_.root() / "origin.git";
  test_support::git_ok(home_.root(), {"init", "-q", "--bare", "-b", "main", origin.string()});
  // `init` has to come first, as the remote and the identity are written to the new repository's
  // config. The first element spells out its type so that the compiler can deduce the list's type;
  // the bare lists after it convert to it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "-q", "-b", "main"}, {"remote", "add", "origin", origin.string()},
        {"config", "user.name", "Daemon Test"}, {"config", "user.email", "daemon@example.invalid"}}) {
    test_support::git_ok(folder, args);
  }
  write_text(folder / "parser.txt", "tokens\n");

  // The new file is untracked and the branch has no commit yet, so the daemon has to stage it and
  // commit without a parent to compare with.
  auto committed = client_->outcome(client_->send(R"({"type":"commit","cwd":)" + quoted(folder) +
                                                  R"(,"message":"Ship the parser","include_unstaged":true,"push":true})"));
  ASSERT_TRUE(committed);
  EXPECT_EQ(*committed, R"({"status":"ok","payload":{"type":"workspace","result":{"type":"ack"}}})");
  // The log is not limited to one entry, so this also shows that the origin holds exactly one
  // commit, with no extra initial one.
  EXPECT_EQ(test_support::git_ok(origin, {"log", "--format=%s", "main"}), "Ship the parser\n");
  // The first push of a new branch must set its upstream too.
  EXPECT_EQ(test_support::trimmed(test_support::git_ok(folder, {"rev-parse", "--abbrev-ref", "main@{upstream}"})),
            "origin/main");
}
  // namespace
}  // namespace orvo::e2e
