// The copy title of a forked task and the routing of native fork requests.

#include "core/task_fork.hpp"

#include <gtest/gtest.h>

namespace orvo::core {
namespace {

namespace fr = protocol::fork_request;

// The suffix is a space and a final bracket holding an optional single plus and digits, with
// nothing after it. "a (b) (12)" gives the base "a (b)" and 12, so earlier brackets stay in the
// base. A title that breaks the form gives nothing, not a partial result.
TEST(CopyCounterSuffix, AcceptsOnlyACounterOfTwoOrMoreAfterANonEmptyBase) {
  struct Case {
    std::string_view title;
    std::optional<std::pair<std::string_view, std::uint64_t>> expected;
  };
  const Case cases[] = {
      {"Parser (2)", std::pair{std::string_view("Parser"), 2}},
      {"Notes (+3)", std::pair{std::string_view("Notes"), 3}},
      {"a (b) (12)", std::pair{std::string_view("a (b)"), 12}},
      {"x (18446744073709551615)", std::pair{std::string_view("x"), 18446744073709551615ull}},
      {" (2)", std::nullopt},        // empty base
      {"x (1)", std::nullopt},       // a counter starts at 2
      {"x (0)", std::nullopt},
      {"x ()", std::nullopt},
      {"x (+)", std::nullopt},
      {"x (-2)", std::nullopt},
      {"x (2a)", std::nullopt},
      {"x (++2)", std::nullopt},
      {"x (18446744073709551616)", std::nullopt},  // beyond 64 bits
      {"x (2", std::nullopt},
      {"x (2) ", std::nullopt},
      {"x(2)", std::nullopt},
      {"x (", std::nullopt},
      {"(2) tail", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_copy_counter_suffix(c.title), c.expected) << c.title;
}

// The counter is cut off when a task bears the remaining base as its title; otherwise the full
// title is the base. "Parser (3)" beside "Parser" has 3 as its highest copy and becomes "Parser
// (4)". "Gap (7)" leads to 8 without filling lower numbers, and "Other (9)" has another base.
TEST(NextCopyTitle, CountsPastTheHighestCopyOfTheBase) {
  struct Case {
    std::string source;
    std::vector<std::string> titles;
    std::string expected;
  };
  // The largest 64-bit counter. Adding one would wrap to 0, so the number is kept, even though the
  // result then repeats an existing title.
  const std::string max = "18446744073709551615";
  const Case cases[] = {
      {"Parser", {"Parser", "Parser (2)"}, "Parser (3)"},
      {"Parser (3)", {"Parser", "Parser (2)", "Parser (3)"}, "Parser (4)"},
      // Without a task titled with the base, the counter belongs to the title.
      {"Parser (2)", {"Parser (2)"}, "Parser (2) (2)"},
      {"Report (1)", {"Report (1)"}, "Report (1) (2)"},
      {"Notes", {"Notes", "Notes (+3)"}, "Notes (4)"},
      {"Solo", {"Solo"}, "Solo (2)"},
      {"Gap", {"Gap", "Gap (7)", "Other (9)"}, "Gap (8)"},
      {"Big", {"Big", "Big (" + max + ")"}, "Big (" + max + ")"},
      {"New task", {}, "New task (2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_copy_title(c.source, c.titles), c.expected) << c.source;
}

TEST(ForkProviderSession, AnEmptyServiceNamesItsProviderAndAFilledOneGetsTheRequest) {
  // No service is set, so each row has to end in an error result and not in a call.
  providers::NativeForkServices empty;
  const std::pair<protocol::ProviderSessionForkRequest, std::string> rows[] = {
      {fr::Claude{.session_id = "s", .resume_at = {}, .turn_count = 1, .title = "t"},
       "no fork service is installed for Claude Code"},
      {fr::Amp{}, "no fork service is installed for Amp"},
      {fr::Cursor{}, "no fork service is installed for Cursor CLI"},
      {fr::OpenCode{}, "no fork service is installed for OpenCode"},
      {fr::Grok{}, "no fork service is installed for Grok Build"},
  };
  for (const auto& [request, message] : rows) {
    auto result = fork_provider_session(empty, request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), message);
  }

  providers::NativeForkServices filled;
  // Starts empty, and an empty optional does not equal a request, so the comparison below also
  // proves that the service was called.
  std::optional<fr::Grok> seen;
  filled.grok = [&](fr::Grok request) -> Result<protocol::ProviderSessionForkResult> {
    seen = request;
    return protocol::ProviderSessionForkResult{.cursor = protocol::GrokResumeCursor{"copy"}};
  };
  const fr::Grok request{.binary = "/bin/grok", .cwd = "/w", .session_id = "g", .turn_count = 2};
  auto result = fork_provider_session(filled, request);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(seen, request);
  EXPECT_EQ(result->cursor, protocol::ProviderResumeCursor(protocol::GrokResumeCursor{"copy"}));
}

}  // namespace
}  // namespace orvo::core
