/*
 * Exercises the building of a private Grok home inside a process folder, using real files under a
 * temporary root. Each fixture test arranges a user home and environment, calls prepare(), then
 * checks the returned paths and what landed on disk, parsing the written config rather than
 * comparing its text. Preparation needs the skill file and a process folder with no grok-home in
 * it yet, so tests that prepare more than once delete that folder in between. The last test feeds
 * blank text straight to the config step, with no files involved.
 */
#include "providers/grok/isolated_home.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "tests/providers/grok/fixture.hpp"

namespace orvo::providers::grok {
namespace {

using test_support::read_text;
using test_support::write_text;
namespace fs = std::filesystem;
using testing::GrokHomeFixture;

class IsolatedGrokHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the parent folder is made here. The grok-home folder below it has to be left to the
    // code under test, which reports an error when it already exists.
    fs::create_directories(paths_.process_dir);
    write_text(paths_.skill_file, "Use the computer carefully.\n");
  }
  Result<IsolatedGrokHome> prepare() { return prepare_isolated_grok_home(paths_, fx_.env()); }
  static unsigned mode_of(const fs::path& path) {
    // lstat describes a link itself rather than its target, so a linked config could not pass by
    // borrowing the mode of the user's file. The mask drops the file type and keeps the nine
    // permission bits.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  toml::table written() { return toml::parse(read_text(paths_.process_dir / "grok-home" / "config.toml")); }

  GrokHomeFixture fx_;
  // Built from fx_.root, so this member has to stay declared after fx_. The space in "js repl"
  // checks that the command path survives being written to TOML and read back.
  GrokComputerUsePaths paths_{.helper = fx_.root.path() / "app" / "helper",
                              .js_repl = fx_.root.path() / "app" / "js repl",
                              .skill_file = fx_.root.path() / "skills" / "orvo-computer-use" / "SKILL.md",
                              .process_dir = fx_.root.path() / "run" / "proc"};
};

TEST_F(IsolatedGrokHomeTest, WithoutAUserHomeHoldsOnlyItsConfig) {
  auto home = prepare();
  ASSERT_TRUE(home.has_value()) << home.error().diagnostic();
  EXPECT_EQ(home->home, paths_.process_dir / "grok-home");
  EXPECT_EQ(home->rules, "Use the computer carefully.\n");
  EXPECT_FALSE(home->auth_path.has_value());
  EXPECT_EQ(home->computer_use.js_repl, paths_.js_repl);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home->home)) names.push_back(e.path().filename());
  // Comparing the whole listing also catches stray entries, such as a link made for a user home
  // that has nothing in it.
  EXPECT_EQ(names, std::vector<std::string>{"config.toml"});
  EXPECT_EQ(mode_of(home->home), 0700u);
  EXPECT_EQ(mode_of(home->home / "config.toml"), 0600u);
  const auto config = written();
  EXPECT_EQ(config.size(), 1u);
  const auto entry = config["mcp_servers"]["orvo_js_repl"];
  EXPECT_EQ(entry["command"].value<std::string>(), paths_.js_repl.string());
  // as_array() gives null when the key is missing or is not an array, so it is tested before being
  // dereferenced. The key must be present and empty, not left out.
  EXPECT_TRUE(entry["args"].as_array() && entry["args"].as_array()->empty());
  EXPECT_EQ(entry["env"]["ORVO_COMPUTER_USE_SERVER"].value<std::string>(), paths_.helper.string());
  EXPECT_EQ(entry["env"]["ORVO_COMPUTER_USE_PROCESS_DIRECTORY"].value<std::string>(), paths_.process_dir.string());
  EXPECT_EQ(entry["enabled"].value<bool>(), true);
}

TEST_F(IsolatedGrokHomeTest, MirrorsTheUserHomeButItsConfigAndCredentials) {
  const fs::path user = fx_.home();
  fs::create_directories(user / "sessions" / "g");
  write_text(user / "models.json", "{}");
  write_text(user / "auth.json", "secret");
  write_text(user / "auth.json.lock", "");
  // Starts with a UTF-8 byte order mark and already holds an orvo_js_repl entry. The mark must not
  // break parsing, and the stale entry must give way while its neighbour "other" and the top-level
  // model key stay.
  const std::string user_config =
      "\xEF\xBB\xBF# my servers\n\nmodel = \"grok-4\"\n[mcp_servers.other]\ncommand = \"o\"\n"
      "[mcp_servers.orvo_js_repl]\ncommand = \"stale\"\nextra = 1\n";
  write_text(user / "config.toml", user_config);
  auto home = prepare();
  ASSERT_TRUE(home.has_value()) << home.error().diagnostic();
  EXPECT_EQ(fs::read_symlink(home->home / "sessions"), user / "sessions");
  EXPECT_EQ(fs::read_symlink(home->home / "models.json"), user / "models.json");
  // Reached through the link, which shows that the sessions folder is linked as one entry and its
  // contents stay visible.
  EXPECT_TRUE(fs::is_directory(home->home / "sessions" / "g"));
  // symlink_status does not follow links, so even a dangling link under one of these names would
  // count as present and fail the check.
  for (const char* private_name : {"auth.json", "auth.json.lock"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(home->home / private_name))) << private_name;
  EXPECT_FALSE(fs::is_symlink(home->home / "config.toml"));
  // The credentials are left out of the isolated home, yet their place in the user's home is still
  // reported to the caller.
  EXPECT_EQ(home->auth_path, user / "auth.json");

  const auto config = written();
  EXPECT_EQ(config["model"].value<std::string>(), "grok-4");
  EXPECT_EQ(config["mcp_servers"]["other"]["command"].value<std::string>(), "o");
  // Replaced whole, not merged.
  EXPECT_EQ(config["mcp_servers"]["orvo_js_repl"]["command"].value<std::string>(), paths_.js_repl.string());
  EXPECT_FALSE(config["mcp_servers"]["orvo_js_repl"]["extra"]);
  // Comments in the user's config do not carry over to the isolated copy, while the user's own
  // file must stay byte for byte as it was.
  EXPECT_EQ(read_text(home->home / "config.toml").find("my servers"), std::string::npos);
  EXPECT_EQ(read_text(user / "config.toml"), user_config);
}

TEST_F(IsolatedGrokHomeTest, AuthPathComesFromTheEnvironmentFirst) {
  fs::create_directories(fx_.home() / "auth.json");  // a folder: no credentials file
  auto home = prepare();
  ASSERT_TRUE(home.has_value());
  EXPECT_FALSE(home->auth_path.has_value());
  // The path is returned as given although the test creates nothing there, so a value from the
  // environment does not need an existing file, unlike the one found in the home.
  fx_.vars["GROK_AUTH_PATH"] = "/nowhere/auth.json";
  fs::remove_all(paths_.process_dir / "grok-home");
  home = prepare();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->auth_path, fs::path("/nowhere/auth.json"));
}

TEST_F(IsolatedGrokHomeTest, AnEmptyGrokHomeMeansTheProfileOne) {
  fx_.vars["GROK_HOME"] = "";
  write_text(fx_.root.path() / "profile" / ".grok" / "notes.txt", "n");
  auto home = prepare();
  ASSERT_TRUE(home.has_value()) << home.error().diagnostic();
  EXPECT_EQ(fs::read_symlink(home->home / "notes.txt"), fx_.root.path() / "profile" / ".grok" / "notes.txt");
}

TEST_F(IsolatedGrokHomeTest, Failures) {
  struct Case {
    const char* config;
    std::string message;
  };
  // The first three are valid TOML with a string, an array and an integer where a table is needed.
  // The fourth has no value after the equals sign. The last holds the byte 0xFF, which is not
  // valid UTF-8, and is reported as a read failure naming the file instead of as bad TOML.
  const Case cases[] = {
      {"mcp_servers = \"x\"\n", "Grok config.toml mcp_servers must be a table"},
      {"mcp_servers = [1]\n", "Grok config.toml mcp_servers must be a table"},
      {"mcp_servers = 3\n", "Grok config.toml mcp_servers must be a table"},
      {"a = \n", "Grok config.toml is invalid TOML"},
      {"a = \"\xff\"\n", "could not read " + (fx_.home() / "config.toml").string()},
  };
  for (const auto& c : cases) {
    write_text(fx_.home() / "config.toml", c.config);
    // The previous round may have left this folder behind, and its presence would replace the
    // expected error with the one about creating the home.
    fs::remove_all(paths_.process_dir / "grok-home");
    auto home = prepare();
    ASSERT_FALSE(home.has_value()) << c.config;
    EXPECT_EQ(home.error().message(), c.message) << c.config;
  }
  // The folder checked next comes from the last failed round, since the loop deletes it before
  // each call. A failure over the config therefore does not undo the folder's creation.
  fs::remove(fx_.home() / "config.toml");
  // A second preparation in the same folder.
  ASSERT_TRUE(fs::exists(paths_.process_dir / "grok-home"));
  EXPECT_EQ(prepare().error().message(),
            "could not create isolated Grok home " + (paths_.process_dir / "grok-home").string());
  fs::remove_all(paths_.process_dir / "grok-home");
  // With the leftover folder and the bad config both gone, the missing skill file is the remaining
  // cause of failure.
  fs::remove(paths_.skill_file);
  EXPECT_EQ(prepare().error().message(), "could not read Orvo Computer Use skill " + paths_.skill_file.string());
}

TEST(GrokConfig, BlankTextIsAnEmptyConfiguration) {
  const GrokComputerUsePaths paths{.helper = "h", .js_repl = "r", .skill_file = "s", .process_dir = "p"};
  // Empty text, whitespace alone and a lone byte order mark must all give a config whose single
  // top-level key is mcp_servers.
  for (std::string_view blank : {"", "\n\n  \n", "\xEF\xBB\xBF"}) {
    auto text = add_js_repl_server(blank, paths);
    ASSERT_TRUE(text.has_value()) << blank;
    const auto config = toml::parse(*text);
    EXPECT_EQ(config.size(), 1u);
    EXPECT_EQ(config["mcp_servers"]["orvo_js_repl"]["command"].value<std::string>(), "r");
  }
}

}  // namespace
}  // namespace orvo::providers::grok
