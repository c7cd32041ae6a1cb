/*
 * Checks how a child program is found and which PATH and variables it is started with. Search
 * folders come from the captured login PATH, then the daemon's PATH, then tool folders under the
 * profile, and both the lookup of programs and the child's PATH build on that list. The fixture
 * supplies variables through a map, so a test changes the map and then asks for a new lookup. The
 * captured environment is shared by the whole process, so it is cleared before and after each
 * test.
 */
#include "providers/common/command_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "providers/common/login_environment.hpp"
#include "platform/path_list.hpp"
#include "platform/folders.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::providers {
namespace {

namespace fs = std::filesystem;
using Dirs = std::vector<std::string>;

// Creates the parent folders as well, and sets the owner's execute bit, without which the search
// passes a file over.
void make_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, fs::perms::owner_all);
}

// Runs the test body in `dir` as the working folder and goes back after.
class ScopedWorkingDir {
 public:
  // The old folder is read before the change and restored on leaving the scope. The working folder
  // belongs to the whole process, and a local guard goes back before the fixture removes the
  // temporary folder it points into.
  explicit ScopedWorkingDir(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedWorkingDir() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// A fake HOME under a temporary folder, an environment of our own and no
// captured login environment unless a test stores one.
class CommandEnv : public ::testing::Test {
 protected:
  // PATH is set but empty, which is not the same as missing: it still counts as one entry, the
  // empty string, and that entry leads the search list in the Node folder test.
  void SetUp() override {
    replace_captured_environment_for_testing(std::nullopt);
    home_ = (root_.path() / "home").string();
    fs::create_directories(home_);
    vars_ = {{"HOME", home_}, {"PATH", ""}};
  }
  void TearDown() override { replace_captured_environment_for_testing(std::nullopt); }

  platform::EnvLookup env() const {
    // The lookup holds its own copy of the map, so a later change to vars_ is seen only through a
    // new call of env().
    return [vars = vars_](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  std::string dir(const std::string& name) const { return (root_.path() / name).string(); }
  std::string home(const std::string& rest) const { return home_ + "/" + rest; }
  std::string node_toolchain() const {
#if defined(__aarch64__)
    return home(".tindlewharf/toolchains/node22-linux-arm64/bin");
#else
    return home(".tindlewharf/toolchains/node22-linux-x64/bin");
#endif
  }
  // The folders every search ends with, for a profile without Node folders.
  Dirs tool_dirs() const {
    // The order is part of what the tests check. These folders are listed whether or not they
    // exist, unlike the Node folders, which are looked up on disk.
    return {home(".npm-global/bin"), home(".bun/bin"),   home(".cargo/bin"), home(".local/bin"),
            home(".volta/bin"),      home(".local/share/pnpm"), "/usr/local/bin", "/usr/bin", "/bin"};
  }
  static Dirs concat(Dirs a, const Dirs& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  test_support::TempDir root_{"orvo-command-env"};
  std::string home_;
  std::map<std::string, std::string> vars_;
};

TEST_F(CommandEnv, SearchesTheCapturedPathThenTheDaemonsThenTheToolFolders) {
  // Entries are compared as cleaned paths, but the first spelling is kept. "/a/" stays as written,
  // and "//a" and "/a/./" are dropped because they name the same folder.
  vars_["PATH"] = "/a/:/daemon://a:/a/./";
  EXPECT_EQ(executable_search_dirs(env()), concat({"/a/", "/daemon"}, tool_dirs()));

  // Only the entry named exactly PATH counts.
  replace_captured_environment_for_testing(EnvPairs{{"Path", "/ignored"}, {"PATH", "/captured:/a"}});
  // The captured entries come first, so "/a" now takes the place and the daemon's "/a/" is the
  // repeat that is dropped.
  EXPECT_EQ(executable_search_dirs(env()), concat({"/captured", "/a", "/daemon"}, tool_dirs()));

  // A data folder of its own moves pnpm; the system folders appear once.
  vars_["XDG_DATA_HOME"] = dir("data");
  vars_["PATH"] = "/usr/bin";
  auto dirs = executable_search_dirs(env());
  EXPECT_EQ(dirs, (Dirs{"/captured", "/a", "/usr/bin", home(".npm-global/bin"), home(".bun/bin"),
                        home(".cargo/bin"), home(".local/bin"), home(".volta/bin"), dir("data") + "/pnpm",
                        "/usr/local/bin", "/bin"}));
}

TEST_F(CommandEnv, AppendsOnlyExistingNodeFoldersNotListedYet) {
  EXPECT_EQ(node_tool_dirs(env()), Dirs{});
  fs::create_directories(node_toolchain());
  fs::create_directories(home(".npm-global/bin"));
  EXPECT_EQ(node_tool_dirs(env()), (Dirs{node_toolchain(), home(".npm-global/bin")}));
  // npm's folder is a tool folder already; the toolchain comes last.
  EXPECT_EQ(executable_search_dirs(env()), concat(concat({""}, tool_dirs()), {node_toolchain()}));

  // A plain file where a folder should be is no Node folder.
  fs::remove_all(home(".npm-global"));
  fs::create_directories(home(".npm-global"));
  std::ofstream(home(".npm-global/bin")) << "";
  EXPECT_EQ(node_tool_dirs(env()), Dirs{node_toolchain()});
}

TEST_F(CommandEnv, FindsTheFirstProgramFileSkippingWhatCannotRun) {
  // Each folder before the last holds something named claude that is no
  // program file.
  fs::create_directories(dir("folder/claude"));
  // A pipe with mode 0700 has its execute bits set, just as a folder has, so permission alone is
  // not enough: the entry must also be a regular file once links are followed.
  fs::create_directories(dir("fifo"));
  ASSERT_EQ(::mkfifo((dir("fifo") + "/claude").c_str(), 0700), 0);
  fs::create_directories(dir("dangling"));
  fs::create_symlink(dir("nowhere/claude"), dir("dangling") + "/claude");
  fs::create_directories(dir("plain"));
  std::ofstream(dir("plain") + "/claude") << "#!/bin/sh\n";
  fs::permissions(dir("plain") + "/claude", fs::perms::owner_read | fs::perms::owner_write);
  make_program(dir("real/claude-1.0"));
  fs::create_directories(dir("linked"));
  fs::create_symlink(dir("real/claude-1.0"), dir("linked") + "/claude");

  vars_["PATH"] = dir("folder") + ":" + dir("fifo") + ":" + dir("dangling") + ":" + dir("plain") + ":" +
                  dir("linked");
  // The link is followed to decide whether it can run, but the result is the path of the link
  // itself and not of claude-1.0.
  EXPECT_EQ(find_executable("claude", env()), fs::path(dir("linked") + "/claude"));
  EXPECT_EQ(find_executable("codex", env()), std::nullopt);

  // The captured PATH wins over the daemon's.
  make_program(dir("captured/claude"));
  replace_captured_environment_for_testing(EnvPairs{{"PATH", dir("captured")}});
  EXPECT_EQ(find_executable("claude", env()), fs::path(dir("captured/claude")));
}

TEST_F(CommandEnv, ANameWithAFolderIsTriedOnlyWhereItPoints) {
  make_program(dir("search/bin/claude"));
  // With this entry, joining the folder and "bin/claude" would find the program. The first check
  // expects nothing, which shows that a name with a slash is not searched for in PATH.
  vars_["PATH"] = dir("search");
  fs::create_directories(dir("work"));
  ScopedWorkingDir in_work(dir("work"));
  EXPECT_EQ(find_executable("bin/claude", env()), std::nullopt);
  make_program(dir("work/bin/claude"));
  // The path comes back relative, just as given, so it holds only while the working folder stays
  // the same.
  EXPECT_EQ(find_executable("bin/claude", env()), fs::path("bin/claude"));
  EXPECT_EQ(find_executable(dir("search/bin/claude"), env()), fs::path(dir("search/bin/claude")));
}

TEST_F(CommandEnv, AnEmptyPathEntryIsTheWorkingFolder) {
  fs::create_directories(dir("work"));
  ScopedWorkingDir in_work(dir("work"));
  // The two colons in the middle enclose an empty entry. It is reported as "./claude", which keeps
  // a slash in the result, so it cannot be taken for a bare name to search for.
  vars_["PATH"] = "/nonexistent::/also-missing";
  EXPECT_EQ(find_executable("claude", env()), std::nullopt);
  make_program(dir("work/claude"));
  EXPECT_EQ(find_executable("claude", env()), fs::path("./claude"));
}

TEST_F(CommandEnv, TriesPathextExtensionsOnlyWhenSet) {
  vars_["PATH"] = dir("tools");
  for (auto name : {"tool", "tool.sh", "tool.Py", "tool.py"}) make_program(dir("tools/") + name);
  EXPECT_EQ(find_executable("tool", env()), fs::path(dir("tools/tool")));

  // Blank entries are skipped, and extensions are tried in the listed order before the bare name.
  // With tool.sh gone the match is tool.Py, in exactly that case. With that gone too the bare tool
  // wins, although tool.py is still there.
  vars_["PATHEXT"] = ".sh; ;.Py;exe;";
  EXPECT_EQ(find_executable("tool", env()), fs::path(dir("tools/tool.sh")));
  fs::remove(dir("tools/tool.sh"));
  EXPECT_EQ(find_executable("tool", env()), fs::path(dir("tools/tool.Py")));
  fs::remove(dir("tools/tool.Py"));
  EXPECT_EQ(find_executable("tool", env()), fs::path(dir("tools/tool")));

  // A blank PATHEXT means the usual list.
  vars_["PATHEXT"] = "  ";
  make_program(dir("tools/tool.CMD"));
  EXPECT_EQ(find_executable("tool", env()), fs::path(dir("tools/tool.CMD")));

  // A name that already has an extension gets the extensions after it.
  vars_["PATHEXT"] = ".sh";
  make_program(dir("tools/tool.py.sh"));
  // Both tool.py and tool.py.sh exist at this point, and the longer name wins because extensions
  // go before the name as given.
  EXPECT_EQ(find_executable("tool.py", env()), fs::path(dir("tools/tool.py.sh")));
}

TEST_F(CommandEnv, ResolvesConfiguredPrograms) {
  vars_["PATH"] = dir("tools");
  // PATHEXT is set so that agent.sh would match if extensions were tried. A path starting at the
  // home folder is taken literally, and only the blanks around it are trimmed.
  vars_["PATHEXT"] = ".sh";
  make_program(home("bin/agent.sh"));
  EXPECT_EQ(resolve_executable("  ~/bin/agent ", env()), std::nullopt) << "no extension is tried";
  make_program(home("bin/agent"));
  EXPECT_EQ(resolve_executable("  ~/bin/agent ", env()), fs::path(home("bin/agent")));
  // Links are followed, as for every other program file.
  fs::create_symlink(home("bin/agent"), home("bin/linked"));
  EXPECT_EQ(resolve_executable("~/bin/linked", env()), fs::path(home("bin/linked")));

  make_program(dir("tools/agent"));
  // The leading character is an ideographic space, so trimming covers Unicode blanks and not only
  // ASCII ones. What remains has no folder and is searched for in PATH.
  EXPECT_EQ(resolve_executable("\u3000agent\t", env()), fs::path(dir("tools/agent")));

  // None of these names a program file: two are blank, a backslash does not separate folders here,
  // and the last two lead to the home folder and to the existing bin folder.
  for (std::string_view text : {"", " \n ", "~\\bin\\agent", "~/", "~/bin"}) {
    EXPECT_EQ(resolve_executable(text, env()), std::nullopt) << text;
  }
}

TEST_F(CommandEnv, LoginShellsAreShellThenThePasswdShell) {
  make_program(dir("shells/fish"));
  auto from_passwd = platform::passwd_shell();
  // The passwd entry depends on the machine running the test, so the expected counts below allow
  // for a shell that is missing, relative or not executable.
  bool passwd_usable = from_passwd && from_passwd->is_absolute() && ::access(from_passwd->c_str(), X_OK) == 0;

  vars_["SHELL"] = dir("shells/fish");
  auto shells = login_shells(env());
  ASSERT_FALSE(shells.empty());
  EXPECT_EQ(shells.front(), fs::path(dir("shells/fish")));
  EXPECT_EQ(shells.size(), passwd_usable ? 2u : 1u);

  for (const auto& relative_or_missing : Dirs{"fish", dir("shells/zsh")}) {
    vars_["SHELL"] = relative_or_missing;
    EXPECT_EQ(login_shells(env()).size(), passwd_usable ? 1u : 0u) << relative_or_missing;
  }
  if (passwd_usable) {
    // The added slash gives another spelling of the same path, so this checks that repeats are
    // found by path and not by plain text.
    vars_["SHELL"] = from_passwd->string() + "/";
    EXPECT_EQ(login_shells(env()).size(), 1u) << "the same shell is listed once";
  }
}

TEST_F(CommandEnv, ChildPathAddsTheProgramsFolderLast) {
  vars_["PATH"] = "/daemon";
  auto search = concat({"/daemon"}, tool_dirs());
  // The join has no value when a folder holds a colon, so reading it directly relies on the
  // temporary folder having none in its path.
  auto joined = [](const Dirs& dirs) { return *platform::join_path_list(dirs); };

  // The program's own folder goes behind the whole search list, so it cannot hide a tool found
  // earlier. The next three cases add nothing: the folder is listed already, is listed under
  // another spelling, or is not given at all.
  EXPECT_EQ(build_child_path(dir("agents/claude"), env()), joined(concat(search, {dir("agents")})));
  EXPECT_EQ(build_child_path(home(".bun/bin/claude"), env()), joined(search));
  EXPECT_EQ(build_child_path("/daemon/./claude", env()), joined(search));
  EXPECT_EQ(build_child_path("claude", env()), joined(search));
}

TEST_F(CommandEnv, NewChildCommandCarriesTheCaptureAndTheChildPath) {
  vars_["PATH"] = "/daemon";
  auto plain = new_child_command("/opt/agent/claude", env());
  EXPECT_EQ(plain.program, fs::path("/opt/agent/claude"));
  EXPECT_TRUE(plain.args.empty());
  ASSERT_EQ(plain.env().size(), 1u);
  EXPECT_EQ(plain.find_env("PATH")->value, build_child_path("/opt/agent/claude", env()));

  replace_captured_environment_for_testing(
      EnvPairs{{"PATH", "/captured"}, {"FNM_DIR", "/fnm"}, {"FNM_MULTISHELL_PATH", "/fnm/ms"}});
  auto captured = new_child_command("/opt/agent/claude", env());
  // The captured variables are passed on, except that PATH is replaced by the built child path.
  // That path still begins with the captured folders, followed by the daemon's, as the last check
  // shows.
  EXPECT_EQ(captured.env(), (std::vector<platform::EnvOverride>{
                                {"FNM_DIR", "/fnm"},
                                {"FNM_MULTISHELL_PATH", "/fnm/ms"},
                                {"PATH", build_child_path("/opt/agent/claude", env())},
                            }));
  EXPECT_TRUE(captured.find_env("PATH")->value->starts_with("/captured:/daemon:"));
}

TEST_F(CommandEnv, AFolderHoldingAColonKeepsTheCapturedOrInheritedPath) {
  // The profile folder lands in the search list, and ":" cannot stand in a PATH.
  home_ = dir("odd:home");
  fs::create_directories(home_);
  vars_["HOME"] = home_;
  vars_["PATH"] = "/daemon";
  EXPECT_EQ(build_child_path("/opt/claude", env()), std::nullopt);
  // Without a capture no override is set, so the child simply inherits the daemon's PATH. With
  // one, the captured PATH is passed on unchanged, because leaving it out would lose it.
  EXPECT_EQ(new_child_command("/opt/claude", env()).find_env("PATH"), nullptr);

  replace_captured_environment_for_testing(EnvPairs{{"PATH", "/captured"}, {"FNM_DIR", "/fnm"}});
  auto command = new_child_command("/opt/claude", env());
  ASSERT_NE(command.find_env("PATH"), nullptr);
  EXPECT_EQ(command.find_env("PATH")->value, "/captured");
}

TEST_F(CommandEnv, PrependsTheMissingNodeFolders) {
  vars_["PATH"] = "/daemon";
  // None exists: nothing is set.
  platform::ProcessCommand untouched("/opt/claude");
  prepend_tool_dirs_to_path(untouched, env());
  EXPECT_TRUE(untouched.env().empty());

  fs::create_directories(node_toolchain());
  fs::create_directories(home(".npm-global/bin"));

  // From new_child_command every Node folder is listed: the order stays.
  auto prepared = new_child_command("/opt/claude", env());
  // The new child command already lists both Node folders, so prepending finds nothing missing and
  // must not move them to the front.
  auto before = prepared.find_env("PATH")->value;
  prepend_tool_dirs_to_path(prepared, env());
  EXPECT_EQ(prepared.find_env("PATH")->value, before);

  // Only the missing one goes first; the present one stays where it is.
  platform::ProcessCommand partial("/opt/claude");
  // The trailing slash checks that a folder counts as present under another spelling. Its entry is
  // neither moved nor rewritten, and only the toolchain folder goes in front.
  partial.set_env("PATH", "/x:" + home(".npm-global/bin/") + ":/y");
  prepend_tool_dirs_to_path(partial, env());
  EXPECT_EQ(partial.find_env("PATH")->value, node_toolchain() + ":/x:" + home(".npm-global/bin/") + ":/y");

  // Without an override, or with PATH removed, the daemon's PATH is the base.
  platform::ProcessCommand inherited("/opt/claude");
  inherited.remove_env("PATH");
  prepend_tool_dirs_to_path(inherited, env());
  EXPECT_EQ(inherited.find_env("PATH")->value, node_toolchain() + ":" + home(".npm-global/bin") + ":/daemon");

  // "Path" is another variable on Linux.
  platform::ProcessCommand other_case("/opt/claude");
  // Names are compared with their case, so this override does not serve as the base. The result
  // starts from the daemon's PATH and leaves "Path" as it was.
  other_case.set_env("Path", "/mixed");
  prepend_tool_dirs_to_path(other_case, env());
  EXPECT_EQ(other_case.find_env("PATH")->value, node_toolchain() + ":" + home(".npm-global/bin") + ":/daemon");
  EXPECT_EQ(other_case.find_env("Path")->value, "/mixed");
}

TEST_F(CommandEnv, PrependKeepsThePathWhenItCannotBeJoined) {
  home_ = dir("odd:home");
  vars_["HOME"] = home_;
  // The Node folder has to exist, otherwise there would be nothing to add. Its path contains a
  // colon, so the joined list cannot be made and the earlier PATH stays.
  fs::create_directories(home(".npm-global/bin"));
  platform::ProcessCommand command("/opt/claude");
  command.set_env("PATH", "/x");
  prepend_tool_dirs_to_path(command, env());
  EXPECT_EQ(command.find_env("PATH")->value, "/x");

  // With no PATH in the environment and none on the command, the base is empty text, and the
  // override ends up holding exactly that.
  vars_.erase("PATH");
  platform::ProcessCommand without("/opt/claude");
  prepend_tool_dirs_to_path(without, env());
  EXPECT_EQ(without.find_env("PATH")->value, "");
}

TEST_F(CommandEnv, StoreKeepsTheFirstCapture) {
  EXPECT_TRUE(captured_shell_environment().empty());
  EXPECT_EQ(captured_path(), std::nullopt);
  // Only the first store takes effect and returns true. Later ones return false and change
  // nothing, which is why the other tests use the replace function to set a capture.
  EXPECT_TRUE(store_captured_environment(EnvPairs{{"PATH", "/first"}}));
  EXPECT_FALSE(store_captured_environment(EnvPairs{{"PATH", "/second"}}));
  EXPECT_EQ(captured_shell_environment(), (EnvPairs{{"PATH", "/first"}}));
  EXPECT_EQ(captured_path(), "/first");
}

}  // namespace
}  // namespace orvo::providers
