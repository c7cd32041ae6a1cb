/*
 * Checks how the daemon's arguments become either its settings, a request for help or an error.
 * Arguments are read from left to right and the first one that asks for help or is wrong ends the
 * reading, so their order decides the result. Process ids have a parser of their own, and the
 * origins are turned into a set in a later step.
 */
#include "daemon/command_line.hpp"

#include <gtest/gtest.h>

namespace orvo::daemon {
namespace {

Result<CommandLine> parse(std::vector<std::string_view> args) { return parse_daemon_args(args); }

TEST(CommandLine, DefaultsWithoutArguments) {
  auto parsed = parse({});
  ASSERT_TRUE(parsed);
  const auto& args = std::get<DaemonArgs>(*parsed);
  EXPECT_EQ(args.bind, "127.0.0.1:0");
  EXPECT_FALSE(args.allow_non_loopback);
  EXPECT_FALSE(args.parent_pid);
  EXPECT_TRUE(args.allow_origins.empty());
}

// A repeated address or process id replaces the earlier one, while origins add up in the order
// given. A leading plus is accepted, so "+42" gives 42.
TEST(CommandLine, ReadsEveryOptionAndLaterValuesWin) {
  auto parsed = parse({"--bind", "a:1", "--parent-pid", "7", "--allow-origin", " https://x ",
                       "--allow-non-loopback", "--bind", "b:2", "--parent-pid", "+42",
                       "--allow-origin", "https://y", "--allow-origin", " https://x "});
  ASSERT_TRUE(parsed) << parsed.error().diagnostic();
  const auto& args = std::get<DaemonArgs>(*parsed);
  EXPECT_EQ(args.bind, "b:2");
  EXPECT_TRUE(args.allow_non_loopback);
  EXPECT_EQ(args.parent_pid, 42u);
  EXPECT_EQ(args.allow_origins, (std::vector<std::string>{" https://x ", "https://y", " https://x "}));
  // The list keeps duplicates and surrounding spaces; the set drops the duplicates but not the
  // spaces, so three entries become two.
  EXPECT_EQ(build_origin_allowlist(args.allow_origins), (std::set<std::string>{" https://x ", "https://y"}));
}

TEST(CommandLine, HelpWinsOnlyWhenReachedFirst) {
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(*parse({"-h"})));
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(*parse({"--help", "--bogus"})));
  EXPECT_EQ(parse({"--bogus", "--help"}).error().message(), "unknown argument --bogus");
  // An option's value is the next argument, whatever it looks like.
  EXPECT_EQ(std::get<DaemonArgs>(*parse({"--bind", "--help"})).bind, "--help");
}

TEST(CommandLine, Errors) {
  struct Case {
    std::vector<std::string_view> args;
    std::vector<std::string> chain;
  };
  // The chain runs from the outer message to its cause. 4294967296 is one more than 32 bits can
  // hold. An origin of nothing but whitespace, the wide space U+3000 included, counts as missing,
  // although spaces around a real origin are kept. A byte that is not UTF-8 appears in the message
  // as the replacement character.
  const Case cases[] = {
      {{"--bind"}, {"--bind requires an address"}},
      {{"--parent-pid"}, {"--parent-pid requires a process id"}},
      {{"--parent-pid", "-1"}, {"--parent-pid is not a valid process id", "invalid digit found in string"}},
      {{"--parent-pid", ""}, {"--parent-pid is not a valid process id", "cannot parse integer from empty string"}},
      {{"--parent-pid", " 42"}, {"--parent-pid is not a valid process id", "invalid digit found in string"}},
      {{"--parent-pid", "+"}, {"--parent-pid is not a valid process id", "invalid digit found in string"}},
      {{"--parent-pid", "4294967296"},
       {"--parent-pid is not a valid process id", "number too large to fit in target type"}},
      {{"--allow-origin"}, {"--allow-origin requires an origin"}},
      {{"--allow-origin", ""}, {"--allow-origin requires an origin"}},
      {{"--allow-origin", " \t\u3000"}, {"--allow-origin requires an origin"}},
      {{"--HELP"}, {"unknown argument --HELP"}},
      {{"--bind=127.0.0.1:0"}, {"unknown argument --bind=127.0.0.1:0"}},
      {{"--frob", "--parent-pid"}, {"unknown argument --frob"}},
      {{"--bind", "\xff"}, {"argument is not valid Unicode: \uFFFD"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_FALSE(parsed) << c.args.front();
    EXPECT_EQ(parsed.error().chain(), c.chain) << c.args.front();
  }
}

// Both ends of the 32-bit range are accepted, 0 included. Overflow is judged by the value and not
// by the length: twenty digits with leading zeros still give 42.
TEST(CommandLine, ProcessIdBounds) {
  EXPECT_EQ(parse_process_id("0"), 0u);
  EXPECT_EQ(parse_process_id("4294967295"), 4294967295u);
  EXPECT_EQ(parse_process_id("00000000000000000042"), 42u);
  EXPECT_FALSE(parse_process_id("99999999999999999999999"));
}

}  // namespace
}  // namespace orvo::daemon
