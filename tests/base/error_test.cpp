/*
 * Covers the error type from building a chain to printing it as the last words of a process. Each
 * call to context puts a message in front, so the chain reads from the outermost message to the
 * root cause while the root's error code stays reachable. The layout tests compare the printed
 * block exactly, and the last test ties it to standard error and the exit code.
 */
#include "base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include <ios>
#include <system_error>

namespace orvo {
namespace {

// Builds the chain from the inside out: for {a, b, c} it starts with c, then adds b and a as
// context. The list must not be empty, since back() needs an element.
Error chain(std::vector<std::string> messages) {
  Error error(messages.back());
  for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) error = std::move(error).context(*it);
  return error;
}

TEST(FatalErrorBlock, MatchesLayouts) {
  struct Case {
    std::vector<std::string> chain;
    std::string expected;
  };
  // A single cause is indented without a number; two or more are numbered from 0. Further lines of
  // a message align with its first, and an empty line keeps the indent.
  const Case cases[] = {
      {{"Orvo daemon authentication token is missing"}, "Error: Orvo daemon authentication token is missing\n"},
      {{"--parent-pid is not a valid process id", "invalid digit found in string"},
       "Error: --parent-pid is not a valid process id\n\nCaused by:\n    invalid digit found in string\n"},
      {{"could not load daemon settings", "could not read settings.json", "Permission denied (os error 13)"},
       "Error: could not load daemon settings\n\nCaused by:\n"
       "    0: could not read settings.json\n"
       "    1: Permission denied (os error 13)\n"},
      {{"outer", "first line\nsecond line"}, "Error: outer\n\nCaused by:\n    first line\n    second line\n"},
      {{"outer", "a\nb", "c\n\nd"},
       "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n       \n       d\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fatal_error(chain(c.chain)), c.expected);
}

TEST(FatalErrorBlock, NumbersRightAlignedInFiveColumns) {
  std::vector<std::string> messages = {"top"};
  // Eleven causes are the fewest that need a two-digit number, 10, which takes one of the leading
  // spaces so the colons stay aligned.
  for (int i = 0; i < 11; ++i) messages.push_back("cause " + std::to_string(i));
  auto text = format_fatal_error(chain(messages));
  EXPECT_NE(text.find("\n    0: cause 0\n"), std::string::npos);
  EXPECT_NE(text.find("\n   10: cause 10\n"), std::string::npos);
}

TEST(Error, DiagnosticJoinsChainOutermostFirst) {
  auto error = Error("inner").context("middle").context("outer");
  EXPECT_EQ(error.message(), "outer");
  EXPECT_EQ(error.diagnostic(), "outer: middle: inner");
}

TEST(Error, KeepsItsCodeThroughContext) {
  auto error = Error::from_errno(ECONNRESET).context("connection lost");
  EXPECT_EQ(error.os_code(), ECONNRESET);
  // Compared with the portable condition, not the raw number, so the code must keep a category
  // that maps to it.
  EXPECT_EQ(error.code(), std::errc::connection_reset);
  // Index 1 is the original message, below the added context; 104 is the Linux number for this
  // error.
  EXPECT_EQ(error.chain()[1], "Connection reset by peer (os error 104)");

  // A library's own code is kept as it is, and is no OS error.
  auto closed = Error::from_code(std::make_error_code(std::io_errc::stream)).context("reading");
  EXPECT_EQ(closed.code(), std::io_errc::stream);
  EXPECT_FALSE(closed.os_code());
  EXPECT_EQ(closed.chain()[1], std::make_error_code(std::io_errc::stream).message());

  EXPECT_FALSE(Error("plain").code());
}

TEST(Error, ContextHelpersLeaveSuccessAlone) {
  int calls = 0;
  auto lazy = [&] {
    ++calls;
    return std::string("never");
  };
  Result<int> ok = 5;
  // The message is built by a callback, so the success path must not pay for it; calls stays at 0.
  EXPECT_EQ(*with_context(std::move(ok), lazy), 5);
  EXPECT_EQ(calls, 0);
  Result<int> bad = fail("inner");
  auto wrapped = with_context(std::move(bad), lazy);
  EXPECT_EQ(wrapped.error().diagnostic(), "never: inner");
}

TEST(ReportFatalError, ExitCodes) {
  EXPECT_EQ(report_fatal_error(Result<void>{}), 0);
  // The capture has to start before the call that prints, and fetching the text ends it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(report_fatal_error(Result<void>(fail("boom"))), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: boom\n");
}

}  // namespace
}  // namespace orvo
