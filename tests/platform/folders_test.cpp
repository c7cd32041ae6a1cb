/*
 * Checks how the folder lookups turn environment variables into paths, with a map standing in for
 * the real environment. An absolute XDG value is taken, an empty or relative one gives way to a
 * folder under HOME, and config_dir stays under HOME even while XDG_CONFIG_HOME is set.
 */
#include "platform/folders.hpp"

#include <map>

#include <gtest/gtest.h>

namespace orvo::platform {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Folders, XdgVariablesWinWhenAbsolute) {
  auto env = env_of({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}, {"XDG_CONFIG_HOME", "/conf"}});
  EXPECT_EQ(*data_dir(env), "/data/Tindlewharf");
  EXPECT_EQ(*roaming_app_data_dir(env), "/conf");
  EXPECT_EQ(*config_dir(env), "/home/u/.tindlewharf");
}

TEST(Folders, RelativeOrEmptyXdgFallsBackToHome) {
  for (const char* value : {"", "relative/data"}) {
    auto env = env_of({{"HOME", "/home/u"}, {"XDG_DATA_HOME", value}, {"XDG_CONFIG_HOME", value}});
    EXPECT_EQ(*data_dir(env), "/home/u/.local/share/Tindlewharf") << value;
    EXPECT_EQ(*roaming_app_data_dir(env), "/home/u/.config") << value;
  }
}

TEST(Folders, RelativeHomeUsesPasswdEntryNotTheTemporaryFolder) {
  auto env = env_of({{"HOME", "not/absolute"}});
  auto home = profile_dir(env);
  // Either outcome passes, because whether the user has a usable passwd entry depends on the
  // machine that runs the test.
  if (home) {
    EXPECT_TRUE(home->is_absolute());
    EXPECT_NE(*home, "/tmp");
  } else {
    EXPECT_NE(home.error().message().find("home"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvo::platform
