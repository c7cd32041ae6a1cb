// The application's resources found from its executable.

#include <unistd.h>

#include <gtest/gtest.h>

#include "computer_use/resources.hpp"
#include "tests/computer_use/fake_app.hpp"

namespace orvo::computer_use {
namespace {

using test_app::FakeApp;

// Checks how the application's root is worked out from its executable's path, and how the skill,
// the Pi extension and the REPL are found below that root. The layout cases are plain path
// arithmetic, fed through with_executable, while the resource tests need real files and change a
// FakeApp's tree between lookups. outcome() turns a result into "ok" with the path or "error" with
// the message.
std::string outcome(const Result<fs::path>& result) {
  return result ? "ok " + result->string() : "error " + result.error().message();
}

// Leaves other variables unset, so nothing from the real environment reaches the lookup. The value
// is captured by copy because the returned function outlives the parameter.
platform::EnvLookup with_executable(std::optional<std::string> value) {
  return [value](std::string_view name) -> std::optional<std::string> {
    if (name == "ORVO_APP_EXECUTABLE") return value;
    return std::nullopt;
  };
}

TEST(AppResources, ExecutableLayoutsGiveTheirRootOrTheirError) {
  struct Case {
    std::string executable;
    std::string expected;
  };
  // The root lies two levels up: /opt/orvo/bin/orvo-app gives /opt/orvo/bin, then /opt/orvo. A
  // trailing slash is not a level. For "bin/orvo-app" the root is the empty path, which is
  // accepted, but "orvo-app" has no folder at all and "/orvo-app" has nothing above its folder.
  const Case cases[] = {
      {"/", "error Orvo executable has no parent directory"},
      {"/orvo-app", "error Orvo app bundle is malformed"},
      {"orvo-app", "error Orvo app bundle is malformed"},
      {"bin/orvo-app", "ok "},
      {"/opt/orvo/bin/orvo-app", "ok /opt/orvo"},
      {"/opt/orvo/bin/orvo-app/", "ok /opt/orvo"},
      {"/opt/Orvo.app/Contents/MacOS/Orvo", "ok /opt/Orvo.app/Contents"},
  };
  for (const auto& c : cases) {
    auto layout = app_layout(with_executable(c.executable));
    EXPECT_EQ(layout ? "ok " + layout->root.string() : "error " + layout.error().message(), c.expected)
        << c.executable;
  }
}

TEST(AppResources, AnEmptyOverrideMeansTheDaemonsOwnExecutable) {
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  char own[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", own, sizeof own - 1), 0);
  for (auto value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto path = app_executable_path(with_executable(value));
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, fs::path(own));
  }
  // Taken unchanged: neither made absolute nor required to exist.
  EXPECT_EQ(outcome(app_executable_path(with_executable("rel/../gone"))), "ok rel/../gone");
}

TEST(AppResources, EachResourceMustBeARegularFile) {
  FakeApp app;
  const auto env = app.env();
  // The skill lookup answers with the skills folder, not with the SKILL.md it checks for.
  EXPECT_EQ(outcome(locate_computer_use_skill(env)), "ok " + (app.resources / "skills").string());
  EXPECT_EQ(outcome(locate_pi_computer_use_extension(env)),
            "ok " + (app.resources / "computer-use" / "pi-extension.ts").string());
  EXPECT_EQ(outcome(locate_js_repl(env)), "ok " + (app.resources / "orvo_js_repl").string());

  // Other skills beside it do not matter.
  test_support::write_text(app.resources / "skills" / "other" / "SKILL.md", "x");
  EXPECT_TRUE(locate_computer_use_skill(env));

  // A folder of the name counts as missing; a link to a file as present.
  struct Case {
    fs::path file;
    std::function<Result<fs::path>(const platform::EnvLookup&)> locate;
    std::string missing;
  };
  const Case cases[] = {
      {app.skill_file(), locate_computer_use_skill, "Orvo Computer Use skill is missing from this Orvo build"},
      {app.resources / "computer-use" / "pi-extension.ts", locate_pi_computer_use_extension,
       "Orvo Pi Computer Use extension is missing from this Orvo build"},
      {app.resources / "orvo_js_repl", locate_js_repl, "Orvo JavaScript REPL is missing from this Orvo build"},
  };
  // Takes each file through four states: absent, a folder, a link to the original and a dangling
  // link. The original waits in the temporary folder to serve as the link's target.
  for (const auto& c : cases) {
    const fs::path kept = app.temp / c.file.filename();
    fs::rename(c.file, kept);
    EXPECT_EQ(outcome(c.locate(env)), "error " + c.missing) << c.file;
    fs::create_directory(c.file);
    EXPECT_EQ(outcome(c.locate(env)), "error " + c.missing) << c.file;
    fs::remove(c.file);
    fs::create_symlink(kept, c.file);
    EXPECT_TRUE(c.locate(env)) << c.file;
    fs::remove(c.file);
    fs::create_symlink(app.temp / "nowhere", c.file);
    EXPECT_EQ(outcome(c.locate(env)), "error " + c.missing) << c.file;
  }
}

TEST(AppResources, ARelativeExecutableLooksBesideTheWorkingFolder) {
  FakeApp app;
  // "bin/orvo-app" gives the empty root: Resources is relative.
  const auto here = fs::current_path();
  fs::current_path(app.app);
  auto repl = locate_js_repl(with_executable("bin/orvo-app"));
  // The working folder belongs to the whole process, so it is restored before the result is
  // judged.
  fs::current_path(here);
  EXPECT_EQ(outcome(repl), "ok Resources/orvo_js_repl");
}

}  // namespace
}  // namespace orvo::computer_use
