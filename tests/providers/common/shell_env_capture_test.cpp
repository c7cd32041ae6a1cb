/*
 * Runs the login shell capture against scripted shells, then against the machine's own. A test
 * writes a plan for a fake shell, starts the capture with short budgets and an injected
 * environment lookup, and compares the stored pairs, the logged argument lines and the files left
 * in the runtime folder. The captured environment is process-wide state, so it has to be reset
 * between captures that should not see one another. The last test follows the result further, into
 * executable lookup and the environment of a spawned child.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "providers/common/command_env.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::providers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// Short budgets: a hanging shell costs a fraction of a second.
const CaptureBudgets kBudgets{300ms, 300ms, 5ms};

// A fake shell in its own folder, with its plan and its argument log.
struct FakeShell {
  // The plan and the log sit beside this path, under the same name with .plan and .log added.
  fs::path path;
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    // Without a log file the stream fails to open and the loop ends at once, so an empty result
    // stands for a shell that was not started.
    std::ifstream log(path.native() + ".log");
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }
};

class ShellCapture : public ::testing::Test {
 protected:
  // Reset on both sides: before, so that an earlier test's capture is not taken for this one's,
  // and after, so that nothing leaks into later tests in the same process.
  void SetUp() override { reset_login_environment_for_testing(); }
  void TearDown() override { reset_login_environment_for_testing(); }

  FakeShell shell(const std::string& name, const std::string& plan) {
    FakeShell fake{dir_.path() / name};
    // The link lets one script serve under many names. A name can be used once per test, because
    // create_symlink throws when the path exists.
    fs::create_symlink(fs::path(ORVO_FAKES_DIR) / "fake_shell.sh", fake.path);
    write_text(fake.path.native() + ".plan", plan);
    return fake;
  }

  platform::EnvLookup env() const {
    // The path is captured by value, so the lookup owns its string. Names other than the runtime
    // folder read as unset, which keeps the real environment out of the lookup.
    return [runtime = runtime_.path().native()](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_RUNTIME_DIR") return runtime;
      return std::nullopt;
    };
  }

  bool capture(const std::vector<FakeShell>& shells) {
    std::vector<fs::path> paths;
    for (const auto& s : shells) paths.push_back(s.path);
    return capture_shell_environment(paths, kBudgets, env());
  }

  // Counts entries of any name, so a capture file that was not removed shows up whatever it is
  // called.
  std::size_t leftover_files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(runtime_.path()), fs::directory_iterator()));
  }

  TempDir dir_;
  TempDir runtime_;
};

const std::string kLoginArgs = "-l -i -c env -0 >\"$ORVO_SHELL_ENV_CAPTURE_FILE\"";
const std::string kPlainArgs = "-c env -0 >\"$ORVO_SHELL_ENV_CAPTURE_FILE\"";
// With exec, sleep takes over the shell's own process, so ending that process ends the hang and
// leaves no child behind.
const std::string kHangUnderLogin = "[ $login = yes ] && exec sleep 1000\n";

// Replaces the shell's command with a printf of chosen bytes. A \\000 in the C++ source reaches
// printf as \000 and becomes the NUL that ends an entry. The bytes must hold no quotes or percent
// signs, which the shell or printf would interpret.
std::string raw_file(const std::string& bytes) {
  return "script='printf \"" + bytes + "\" > \"$ORVO_SHELL_ENV_CAPTURE_FILE\"'\n";
}

// With two shells listed, a hang in the first ends everything: it gets no plain retry and the
// second is not started. The next test lists one shell and does expect the retry.
TEST_F(ShellCapture, FirstShellHangingEndsTheCapture) {
  auto first = shell("a", kHangUnderLogin);
  auto second = shell("b", "");
  EXPECT_FALSE(capture({first, second}));
  EXPECT_EQ(first.runs(), std::vector<std::string>{kLoginArgs});
  EXPECT_TRUE(second.runs().empty());
  EXPECT_TRUE(captured_shell_environment().empty());
  EXPECT_EQ(leftover_files(), 0u);
}

TEST_F(ShellCapture, HangingProfileFallsBackToPlainRun) {
  auto only = shell("a", kHangUnderLogin + "export FNM_DIR=/fnm\n");
  EXPECT_TRUE(capture({only}));
  EXPECT_EQ(only.runs(), (std::vector<std::string>{kLoginArgs, kPlainArgs}));
  auto stored = captured_shell_environment();
  // Has to be an assertion that stops the test, since front() and back() on an empty vector are
  // undefined.
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.front().first, "PATH");
  EXPECT_EQ(stored.back(), (std::pair<std::string, std::string>{"FNM_DIR", "/fnm"}));
  EXPECT_EQ(leftover_files(), 0u);
}

TEST_F(ShellCapture, StoredPairs) {
  struct Case {
    const char* name;
    std::string plan;
    // Empty means that the capture must be refused, so the same field also gives the expected
    // return value.
    EnvPairs stored;
  };
  // In the junk case, "=x" has no name and "junk" no equals sign, so both are dropped, and
  // /a:/b:/a loses its repeated folder. A missing or empty PATH discards FNM_DIR too. Octal 351 is
  // byte 0xe9, which must come through unchanged although it is not valid UTF-8 there. A non-zero
  // exit discards even a well-formed file.
  const Case cases[] = {
      {"noisy, failing profile", "echo out; echo err >&2; false\nexport FNM_MULTISHELL_PATH=/m\n" +
                                     raw_file("PATH=/p\\000FNM_MULTISHELL_PATH=/m\\000"),
       {{"PATH", "/p"}, {"FNM_MULTISHELL_PATH", "/m"}}},
      {"empty PATH with FNM_DIR", raw_file("PATH=\\000FNM_DIR=/f\\000"), {}},
      {"no PATH", raw_file("FNM_DIR=/f\\000"), {}},
      {"duplicates and junk",
       raw_file("HOME=/h\\000=x\\000junk\\000PATH=/a:/b:/a\\000SHLVL=2\\000ORVO_SHELL_ENV_CAPTURE_FILE=/c\\000FNM_DIR=/f\\000"),
       {{"PATH", "/a:/b"}, {"FNM_DIR", "/f"}}},
      {"bytes in another encoding", raw_file("PATH=/caf\\351:/b\\000"), {{"PATH", "/caf\xe9:/b"}}},
      {"non-zero exit", raw_file("PATH=/a\\000") + "script=\"$script; exit 3\"\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not once per case, so the loop resets by itself.
    reset_login_environment_for_testing();
    TempDir folder;
    // The fixture's folder is shared by the cases, so the index gives distinct names: s0, s1 and
    // so on.
    auto fake = shell(std::string("s") + std::to_string(&c - cases), c.plan);
    EXPECT_EQ(capture({fake}), !c.stored.empty());
    EXPECT_EQ(captured_shell_environment(), c.stored);
    EXPECT_EQ(leftover_files(), 0u);
  }
}

TEST_F(ShellCapture, RealEnvironmentKeepsOnlyThePathVariables) {
  auto fake = shell("a", "export FNM_DIR=/f OTHER=1\n");
  // Stops here on failure, because the loop below would pass on an empty list.
  ASSERT_TRUE(capture({fake}));
  for (const auto& [name, value] : captured_shell_environment())
    EXPECT_TRUE(name == "PATH" || name == "FNM_DIR") << name;
}

TEST_F(ShellCapture, ConcurrentCallersShareOneRun) {
  // The 100 ms pause holds the run open while the other threads arrive, yet stays inside the 300
  // ms budgets.
  auto fake = shell("a", "sleep 0.1\n");
  std::vector<std::thread> threads;
  std::atomic<int> returned{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      ensure_login_environment({fake.path}, kBudgets, env());
      // Whoever returns sees the finished capture.
      if (captured_path()) ++returned;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake.runs().size(), 1u);
  EXPECT_EQ(returned.load(), 16);
  // A call made after the capture has finished must reuse it as well, so the run count stays at
  // one.
  ensure_login_environment({fake.path}, kBudgets, env());
  EXPECT_EQ(fake.runs().size(), 1u);
}

TEST_F(ShellCapture, AllFileNamesTaken) {
  auto fake = shell("a", "");
  // Each run tries 16 names, and the second pass runs when the first
  // gave nothing: both find every name taken.
  const auto first = next_capture_file_number_for_testing();
  // If the next number were 5, this would take 5 to 36. The capture must then start no shell, and
  // must leave these files alone, as it did not create them; hence the count of 32 below.
  for (std::uint64_t n = first; n < first + 32; ++n)
    write_text(runtime_.path() / (".orvo-shell-env-" + std::to_string(::getpid()) + "-" + std::to_string(n)), "");
  EXPECT_FALSE(capture({fake}));
  EXPECT_TRUE(fake.runs().empty());
  EXPECT_TRUE(captured_shell_environment().empty());
  EXPECT_EQ(leftover_files(), 32u);
}

// The runtime folder is preferred, then TMPDIR, then /tmp. A relative path is passed over as if it
// were unset.
TEST(CaptureFileDir, Choice) {
  auto lookup = [](std::optional<std::string> runtime, std::optional<std::string> tmp) {
    return [=](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_RUNTIME_DIR") return runtime;
      if (name == "TMPDIR") return tmp;
      return std::nullopt;
    };
  };
  EXPECT_EQ(capture_file_dir(lookup("/run/u", "/t")), "/run/u");
  EXPECT_EQ(capture_file_dir(lookup("rel", "/t")), "/t");
  EXPECT_EQ(capture_file_dir(lookup(std::nullopt, "rel")), "/tmp");
}

// The machine's own shells reading a profile in a temporary HOME.
TEST(LoginShells, RealShellsFindProfileFolders) {
  for (const char* shell_path : {"/bin/bash", "/bin/dash"}) {
    SCOPED_TRACE(shell_path);
    if (!fs::exists(shell_path)) continue;
    reset_login_environment_for_testing();
    TempDir home;
    TempDir runtime;
    fs::create_directories(home.path() / "tools");
    write_text(home.path() / "tools/orvo-profile-only-tool", "#!/bin/sh\n");
    fs::permissions(home.path() / "tools/orvo-profile-only-tool", fs::perms::owner_all);
    write_text(home.path() / ".profile",
               "PATH=\"$HOME/tools:$PATH\"; export PATH\nFNM_DIR=\"$HOME/fnm\"; export FNM_DIR\n");
    const char* saved = ::getenv("HOME");
    // The text is copied because setenv may invalidate what getenv returned. Later the pointer
    // only tells a set HOME from an unset one.
    const std::string saved_home = saved ? saved : "";
    ::setenv("HOME", home.path().c_str(), 1);
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_RUNTIME_DIR") return runtime.path().native();
      if (name == "HOME") return home.path().native();
      if (name == "PATH") return "/usr/bin:/bin";
      return std::nullopt;
    };
    ensure_login_environment({shell_path}, CaptureBudgets{}, env);
    if (saved) ::setenv("HOME", saved_home.c_str(), 1);
    else ::unsetenv("HOME");

    // The lookup's PATH is /usr/bin:/bin, so the tool can be found only through the folder that
    // the profile added.
    EXPECT_EQ(find_executable("orvo-profile-only-tool", env), home.path() / "tools/orvo-profile-only-tool");
    auto command = new_child_command("/bin/sh", env);
    command.args = {"-c", "printf %s \"$FNM_DIR\""};
    command.stdout_mode = platform::Stdio::pipe;
    auto child = platform::spawn(command);
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    std::string text;
    char buffer[256];
    // Reading to the end before waiting keeps the child from blocking on a full pipe. End of
    // stream and a read error both end the loop.
    for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    (void)child->wait();
    EXPECT_EQ(text, (home.path() / "fnm").native());
    EXPECT_TRUE(fs::is_empty(runtime.path()));
  }
  // This test has no fixture to clear the last shell's capture for it.
  reset_login_environment_for_testing();
}

}  // namespace
}  // namespace orvo::providers
