/*
 * Checks how the daemon obtains its authentication token and compares it with another.
 * take_daemon_token reads the environment variable and removes it, so it yields a token once per
 * setting; the tests change the real process environment and set the variable anew before each
 * use. check_daemon_token is tested on plain strings.
 */
#include "daemon/token.hpp"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

extern char** environ;

namespace orvo::daemon {
namespace {

// Searches whole NAME=value entries, so a copy left under another name is found too.
bool environment_mentions(std::string_view text) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).find(text) != std::string_view::npos) return true;
  }
  return false;
}

TEST(Token, IsTakenOutOfTheEnvironmentAndItsBytesCleared) {
  ::setenv("ORVO_DAEMON_TOKEN", "s3cret-value", 1);
  // This pointer must be fetched before the token is taken; afterwards the variable is gone and
  // its old bytes could not be found.
  const char* stored = std::getenv("ORVO_DAEMON_TOKEN");
  ASSERT_NE(stored, nullptr);
  auto token = take_daemon_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "s3cret-value");
  EXPECT_EQ(std::getenv("ORVO_DAEMON_TOKEN"), nullptr);
  EXPECT_FALSE(environment_mentions("s3cret-value"));
  // glibc keeps setenv copies alive; the bytes must be gone from there too.
  const std::string zeros(std::strlen("s3cret-value"), '\0');
  EXPECT_EQ(std::memcmp(stored, zeros.data(), zeros.size()), 0);
}

TEST(Token, EmptyIsValidAbsentOrNotUtf8IsMissing) {
  ::setenv("ORVO_DAEMON_TOKEN", "", 1);
  EXPECT_EQ(take_daemon_token(), std::string());
  // The call before already removed the variable, so this one finds it absent, which is distinct
  // from empty.
  EXPECT_EQ(take_daemon_token().error().message(), "Orvo daemon authentication token is missing");
  ::setenv("ORVO_DAEMON_TOKEN", "bad\xff", 1);
  EXPECT_EQ(take_daemon_token().error().message(), "Orvo daemon authentication token is missing");
  EXPECT_EQ(std::getenv("ORVO_DAEMON_TOKEN"), nullptr);
}

TEST(Token, ComparisonIsExact) {
  EXPECT_TRUE(check_daemon_token("", ""));
  EXPECT_TRUE(check_daemon_token("abc", "abc"));
  EXPECT_FALSE(check_daemon_token("abc", "ab"));
  EXPECT_FALSE(check_daemon_token("abc", "abd"));
  EXPECT_FALSE(check_daemon_token("abc", "Abc"));
  EXPECT_FALSE(check_daemon_token("", "a"));
  // Explicit lengths keep the bytes after the NUL; without them both views would be just "a" and
  // compare equal.
  EXPECT_FALSE(check_daemon_token(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace orvo::daemon
