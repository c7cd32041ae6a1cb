/*
 * Runs the real daemon with different command lines, tokens and home folders and compares its exit
 * code, stdout and stderr with exact texts. A run that starts well prints one ready line, from
 * which the tests take the address to connect to, and it ends when the process given by
 * --parent-pid ends. A run that fails exits with 1 and an error block. Output is compared as a
 * whole only after the stream has closed, since a line could still be on its way before that.
 */
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/e2e/support/daemon_process.hpp"
#include "tests/e2e/support/ws_client.hpp"
#include "tests/support/file_text.hpp"

namespace orvo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: orvo-daemon [--bind ADDRESS] [--allow-non-loopback] [--parent-pid PID] [--allow-origin ORIGIN]...\n";

// The kernel shows the memory in which the process received its environment, so a variable that
// was merely unset would still appear here.
std::string read_proc_environ(pid_t pid) {
  return test_support::read_text("/proc/" + std::to_string(pid) + "/environ");
}

TEST(Startup, AnnouncesTheRealPortOnceAndHidesTheToken) {
  TempHome home;
  // A separate process to act as the parent, so the test decides when the daemon has to end.
  Sleeper parent;
  DaemonProcess daemon(home, {.args = {"--parent-pid", std::to_string(parent.pid())}});
  auto ready = daemon.wait_ready();
  ASSERT_TRUE(ready) << daemon.out().text() << daemon.err().text();
  EXPECT_EQ(ready->host, "127.0.0.1");
  // The port is chosen by the system, and the ready line must name that one rather than 0.
  EXPECT_NE(ready->port, 0);
  EXPECT_EQ(ready->pid, static_cast<std::uint32_t>(daemon.pid()));
  // The announced address is where the daemon serves.
  auto client = WsClient::connect(*ready);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->hello().is_text(kDaemonHello));
  EXPECT_TRUE(client->close());

  // Read while the daemon still runs, because the entry under /proc does not outlast the process.
  auto environ_block = read_proc_environ(daemon.pid());
  // Shows that the block was really read; on an empty text the two checks for absence below would
  // pass without meaning.
  EXPECT_NE(environ_block.find("HOME=" + home.home().string()), std::string::npos);
  EXPECT_EQ(environ_block.find(kTestToken), std::string::npos);
  EXPECT_EQ(environ_block.find("ORVO_DAEMON_TOKEN"), std::string::npos);

  parent.kill_unreaped();
  EXPECT_EQ(daemon.wait_exit(), 0);
  ASSERT_TRUE(daemon.out().wait_closed(Clock::now() + kWait));
  // The whole of stdout is the ready line, so nothing came before it and it was not repeated.
  EXPECT_EQ(daemon.out().text(), ready->text + "\n");
  EXPECT_EQ(daemon.err().text(), "");
}

// An empty token differs from a missing one: it is accepted on loopback, while a run without the
// variable fails.
TEST(Startup, EmptyTokenStartsOnLoopback) {
  TempHome home;
  DaemonProcess daemon(home, {.args = {"--parent-pid", "0"}, .token = ""});
  ASSERT_TRUE(daemon.wait_ready()) << daemon.err().text();
  EXPECT_EQ(daemon.wait_exit(), 0);
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  // No value starts the daemon without the token variable; an empty string sets it to nothing.
  std::optional<std::string> token;
  std::string stderr_text;
};

TEST(Startup, CommandLineAndTokenFailuresPrintTheExactBlockAndNoReadyLine) {
  const std::string token(kTestToken);
  // Arguments are read from left to right and the first bad one ends the run, so --x wins over a
  // later --help. An option takes the next argument whatever it looks like, so --help becomes the
  // address after --bind. Ranges are tested just past or beyond the limit: 4294967296 is one more
  // than 32 unsigned bits hold, and 70000 is above the highest port, 65535.
  const FailureCase cases[] = {
      {"no token", {}, std::nullopt, "Error: Orvo daemon authentication token is missing\n"},
      {"no token, non-UTF-8 value", {}, "bad\xff", "Error: Orvo daemon authentication token is missing\n"},
      {"negative pid", {"--parent-pid", "-1"}, token,
       "Error: --parent-pid is not a valid process id\n\nCaused by:\n    invalid digit found in string\n"},
      {"empty pid", {"--parent-pid", ""}, token,
       "Error: --parent-pid is not a valid process id\n\nCaused by:\n    cannot parse integer from empty string\n"},
      {"spaced pid", {"--parent-pid", " 42"}, token,
       "Error: --parent-pid is not a valid process id\n\nCaused by:\n    invalid digit found in string\n"},
      {"huge pid", {"--parent-pid", "4294967296"}, token,
       "Error: --parent-pid is not a valid process id\n\nCaused by:\n    number too large to fit in target type\n"},
      {"pid without value", {"--parent-pid"}, token, "Error: --parent-pid requires a process id\n"},
      {"bind without value", {"--bind"}, token, "Error: --bind requires an address\n"},
      {"blank origin", {"--allow-origin", "   "}, token, "Error: --allow-origin requires an origin\n"},
      {"origin without value", {"--allow-origin"}, token, "Error: --allow-origin requires an origin\n"},
      {"unknown", {"--verbose"}, token, "Error: unknown argument --verbose\n"},
      {"capital help", {"--HELP"}, token, "Error: unknown argument --HELP\n"},
      {"unknown before help", {"--x", "--help"}, token, "Error: unknown argument --x\n"},
      {"help as bind address", {"--bind", "--help"}, token,
       "Error: could not bind Orvo daemon to --help\n\nCaused by:\n    invalid socket address\n"},
      {"bad port", {"--bind", "localhost:70000"}, token,
       "Error: could not bind Orvo daemon to localhost:70000\n\nCaused by:\n    invalid port value\n"},
      // Command-line errors come before the token is looked at.
      {"bad argument and no token", {"--nope"}, std::nullopt, "Error: unknown argument --nope\n"},
  };
  for (const auto& c : cases) {
    // A fresh home for each case, so nothing left by one run can affect the next.
    TempHome home;
    DaemonProcess daemon(home, {.args = c.args, .token = c.token});
    EXPECT_EQ(daemon.wait_exit(), 1) << c.name;
    ASSERT_TRUE(daemon.err().wait_closed(Clock::now() + kWait));
    ASSERT_TRUE(daemon.out().wait_closed(Clock::now() + kWait));
    EXPECT_EQ(daemon.err().text(), c.stderr_text) << c.name;
    // A failed start must leave stdout empty, since a reader there waits for the ready line.
    EXPECT_EQ(daemon.out().text(), "") << c.name;
  }
}

TEST(Startup, HelpPrintsUsageAndExitsZero) {
  // In the last case --help ends the reading before the unknown --x is reached. No token is given,
  // so help must not ask for one.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"--help", "--x"}}) {
    TempHome home;
    DaemonProcess daemon(home, {.args = args, .token = std::nullopt});
    EXPECT_EQ(daemon.wait_exit(), 0) << args.front();
    ASSERT_TRUE(daemon.out().wait_closed(Clock::now() + kWait));
    EXPECT_EQ(daemon.out().text(), kUsage);
    EXPECT_EQ(daemon.err().text(), "");
  }
}

TEST(Startup, BusyPortFailsWithTheBindError) {
  TempHome home;
  // Started without a parent pid, so it keeps running and holds the port while the second daemon
  // tries to bind it.
  DaemonProcess first(home, {});
  auto ready = first.wait_ready();
  ASSERT_TRUE(ready);
  // The announced address can be passed back to --bind as it is.
  DaemonProcess second(home, {.args = {"--bind", ready->address}});
  EXPECT_EQ(second.wait_exit(), 1);
  ASSERT_TRUE(second.err().wait_closed(Clock::now() + kWait));
  EXPECT_EQ(second.err().text(), "Error: could not bind Orvo daemon to " + ready->address +
                                     "\n\nCaused by:\n    Address already in use (os error 98)\n");
}

// The port in `text` between `head` and `tail`, when `text` is exactly that.
std::optional<std::string> port_between(std::string_view text, std::string_view head, std::string_view tail) {
  // The size check stops head and tail from overlapping. With head "ab" and tail "ba", the text
  // "aba" passes the first two tests, but 3 is less than 4; without the check the length below
  // would wrap around to a huge number.
  if (!text.starts_with(head) || !text.ends_with(tail) || text.size() < head.size() + tail.size()) return std::nullopt;
  std::string port(text.substr(head.size(), text.size() - head.size() - tail.size()));
  // An empty middle part has to be refused separately, because the search finds no wrong character
  // in it.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return port;
}

TEST(Startup, LoopbackRuleAppliesToTheBoundAddress) {
  const std::string refusal_tail =
      "; pass --allow-non-loopback only after configuring authentication and exact browser origins\n";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> token;
    std::string head;  // of the stderr block, up to the bound port
    std::string tail;  // after the port
  };
  const std::string token(kTestToken);
  // The addresses ask for port 0, yet the messages name the port that was given, so the rule is
  // applied after binding. An IPv4-mapped loopback address counts as non-loopback.
  const Case refused[] = {
      {{"--bind", "0.0.0.0:0"}, token, "Error: refusing non-loopback daemon bind 0.0.0.0:", refusal_tail},
      {{"--bind", "[::ffff:127.0.0.1]:0"}, token, "Error: refusing non-loopback daemon bind [::ffff:127.0.0.1]:",
       refusal_tail},
      // Beyond loopback an empty token is refused even when non-loopback is allowed.
      {{"--bind", "0.0.0.0:0", "--allow-non-loopback"}, "", "Error: refusing non-loopback daemon bind 0.0.0.0:",
       " with an empty ORVO_DAEMON_TOKEN; set a token that clients must present\n"},
  };
  for (const auto& c : refused) {
    TempHome home;
    DaemonProcess daemon(home, {.args = c.args, .token = c.token});
    // args[1] is the address in each case and serves as its label.
    EXPECT_EQ(daemon.wait_exit(), 1) << c.args[1];
    ASSERT_TRUE(daemon.err().wait_closed(Clock::now() + kWait));
    auto port = port_between(daemon.err().text(), c.head, c.tail);
    EXPECT_TRUE(port) << daemon.err().text();
    // An empty optional is unequal to "0" as well, so this check has meaning only together with
    // the one above.
    EXPECT_NE(port, "0");
    EXPECT_EQ(daemon.out().text(), "");
  }

  // Shared by both runs, which is possible because the first daemon has ended before the second
  // starts.
  TempHome home;
  for (const char* bind : {"[::1]:0", "localhost:0"}) {
    DaemonProcess daemon(home, {.args = {"--bind", bind, "--parent-pid", "0"}});
    auto ready = daemon.wait_ready();
    ASSERT_TRUE(ready) << bind << daemon.err().text();
    EXPECT_EQ(ready->host, std::string_view(bind) == "localhost:0" ? "127.0.0.1" : "::1");
    EXPECT_NE(ready->port, 0);
    EXPECT_EQ(daemon.wait_exit(), 0) << bind;
  }
}

TEST(Startup, ExitsWhenItsParentEnds) {
  TempHome home;
  Sleeper parent;
  // "+PID" is read as PID.
  DaemonProcess daemon(home, {.args = {"--parent-pid", "+" + std::to_string(parent.pid())}});
  ASSERT_TRUE(daemon.wait_ready()) << daemon.err().text();
  // No exit code within 600 ms means that the daemon is still running. Without this check, one
  // that ended at once would pass the rest of the test.
  EXPECT_FALSE(daemon.wait_exit(Clock::now() + std::chrono::milliseconds(600)));
  parent.kill_unreaped();
  EXPECT_EQ(daemon.wait_exit(), 0);
  EXPECT_EQ(daemon.err().text(), "");
}

// Pid 0 makes a run that ends by itself, but only after start-up: the ready line must still be
// written in full and only once.
TEST(Startup, ParentPidZeroExitsRightAfterTheReadyLine) {
  TempHome home;
  DaemonProcess daemon(home, {.args = {"--parent-pid", "0"}});
  ASSERT_TRUE(daemon.wait_ready());
  EXPECT_EQ(daemon.wait_exit(), 0);
  ASSERT_TRUE(daemon.out().wait_closed(Clock::now() + kWait));
  auto text = daemon.out().text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(Startup, LegacyFoldersMoveBeforeTheUsagePrints) {
  TempHome home;
  fs::create_directories(home.home() / ".orvo");
  std::ofstream(home.home() / ".orvo" / "settings.json") << "{}";
  fs::create_directories(home.config() / "Orvo Debug");
  fs::create_directories(home.data() / "Orvo");
  // A link to nothing: a check that follows links finds no target folder, but the name is taken,
  // and a directory cannot be renamed over a link.
  fs::create_symlink(home.root() / "missing", home.data() / "Tindlewharf");

  // With both streams in one, the comparison also fixes the order of the warnings and the usage.
  DaemonProcess daemon(home, {.args = {"--help"}, .token = std::nullopt, .merge_stderr = true});
  EXPECT_EQ(daemon.wait_exit(), 0);
  ASSERT_TRUE(daemon.out().wait_closed(Clock::now() + kWait));
  const std::string warning = "warning: could not migrate " + (home.data() / "Orvo").string() + " to " +
                              (home.data() / "Tindlewharf").string() + ": Not a directory (os error 20)\n";
  // The same failure is reported twice, both times before the usage, and it does not change the
  // exit code.
  EXPECT_EQ(daemon.out().text(), warning + warning + std::string(kUsage));
  EXPECT_TRUE(fs::exists(home.home() / ".tindlewharf" / "settings.json"));
  // The one folder that could not be moved does not hold back the others: .orvo and "Orvo Debug"
  // get their new names, and the blocked folder stays where it was.
  EXPECT_FALSE(fs::exists(home.home() / ".orvo"));
  EXPECT_TRUE(fs::is_directory(home.config() / "Tindlewharf Debug"));
  EXPECT_TRUE(fs::is_directory(home.data() / "Orvo"));
}

TEST(Startup, ATaskDatabaseThatCannotBeOpenedEndsTheStart) {
  TempHome home;
  // A directory under the database's name cannot be opened as a file, so the start must fail with
  // the cause given below.
  fs::create_directories(home.data() / "Tindlewharf" / "app.db");
  DaemonProcess daemon(home);
  EXPECT_EQ(daemon.wait_exit(), 1);
  ASSERT_TRUE(daemon.err().wait_closed(Clock::now() + kWait));
  EXPECT_EQ(daemon.err().text(),
            "Error: could not load Orvo task database\n\nCaused by:\n    Is a directory (os error 21)\n");
}

}  // namespace
}  // namespace orvo::e2e
