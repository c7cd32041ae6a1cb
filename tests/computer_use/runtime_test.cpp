// The Computer Use runtime: its process folder, the preview monitor and the
// release.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/channel.hpp"
#include "computer_use/runtime.hpp"
#include "json/json.hpp"
#include "tests/computer_use/fake_app.hpp"

namespace orvo::computer_use {
namespace {

using namespace std::chrono_literals;
using test_app::FakeApp;
using test_app::names_in;
using test_support::write_text;

// Tests the preview reader, the creation of the private process folder, and the runtime that
// watches this folder and removes it on release. RuntimeTest prepares a runtime over a FakeApp and
// keeps the receiving end of its channel; a test puts files in the folder and waits in next_title
// for the event the monitor sends. The monitor runs alongside the test, so previews it should
// report are moved in whole, and silence is proved by a later event or by the closed channel
// rather than by a pause.
const std::string kPng = "data:image/png;base64," + base64_encode(std::string_view("\x89PNG\r\n"));

// The title goes in unescaped, so it must not contain a quote or a backslash.
std::string target_json(std::string_view title) {
  return R"({"windowId":7,"bundleId":"com.example.app","appName":"Example","windowTitle":")" + std::string(title) +
         R"(","width":640,"height":480})";
}

// The default URL encodes just six bytes from the start of a PNG, enough for a reader that does
// not ask for a complete image.
std::string preview_json(std::string_view title, std::string_view url = kPng) {
  return R"({"target":)" + target_json(title) + R"(,"imageUrl":")" + std::string(url) + "\"}";
}

// Writes through a temporary name, so the monitor never sees half a file.
void put_preview(const fs::path& dir, const std::string& name, const std::string& text) {
  // The temporary name does not begin with "preview-", so the monitor passes it over. A rename
  // inside one folder is atomic and replaces an earlier preview of that name.
  write_text(dir / (".partial-" + name), text);
  fs::rename(dir / (".partial-" + name), dir / name);
}

// The window title of the next computerUseUpdated event, "" at the limit,
// "(closed)" when the channel closed.
std::string next_title(protocol::RuntimeEventReceiver& events, std::chrono::milliseconds limit = 10s) {
  // Other kinds of event are skipped without extending the deadline, and the short waits of 50 ms
  // let the loop look at the clock even when nothing arrives.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = events.recv_for(50ms);
    if (!event) {
      if (event.error() == RecvError::disconnected) return "(closed)";
      continue;
    }
    if (auto* update = std::get_if<protocol::runtime_event::ComputerUseUpdated>(&*event)) {
      EXPECT_EQ(update->update.phase, protocol::ComputerUsePhase::running);
      EXPECT_TRUE(update->update.visible);
      return update->update.target ? update->update.target->window_title : "(no target)";
    }
  }
  return "";
}

// Does not follow links, so a link shows its own mode. A path that cannot be read gives 0, which
// fails a comparison with 0700.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The JSON and its required fields come first, then the data URL's prefix, then an empty payload,
// then the base64 itself; a text reports the first of these it fails.
TEST(PreviewReader, ChecksInTheirOrder) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The prefix must match exactly, comma and lower case included. Base64 is strict: "AAA" lacks
  // its padding, and in "AB==" the B leaves the bits 0001 over after the single byte, where zeros
  // are required. Spaces and the URL alphabet's - and _ are refused as well.
  const Case cases[] = {
      {preview_json("one"), "ok"},
      {"[" + target_json("one") + ",\"" + kPng + "\"]", "ok"},
      {R"({"extra":1,)" + preview_json("one").substr(1), "ok"},
      {R"({"imageUrl":")" + kPng + "\"}", "Computer Use preview is invalid JSON"},
      {R"({"target":{"windowId":7},"imageUrl":")" + kPng + "\"}", "Computer Use preview is invalid JSON"},
      {preview_json("one") + " x", "Computer Use preview is invalid JSON"},
      {R"({"target":)" + target_json("a") + R"(,"target":)" + target_json("b") + R"(,"imageUrl":")" + kPng + "\"}",
       "Computer Use preview is invalid JSON"},
      {preview_json("one", "data:image/jpeg;base64,AAAA"), "Computer Use preview is not a PNG data URL"},
      {preview_json("one", "data:image/png;base64"), "Computer Use preview is not a PNG data URL"},
      {preview_json("one", "DATA:image/png;base64,AAAA"), "Computer Use preview is not a PNG data URL"},
      {preview_json("one", "data:image/png;base64,"), "Computer Use preview is empty"},
      {preview_json("one", "data:image/png;base64,AAA"), "Computer Use preview contains invalid base64"},
      {preview_json("one", "data:image/png;base64,AB=="), "Computer Use preview contains invalid base64"},
      {preview_json("one", "data:image/png;base64,AA AA"), "Computer Use preview contains invalid base64"},
      {preview_json("one", "data:image/png;base64,AA-_"), "Computer Use preview contains invalid base64"},
  };
  for (const auto& c : cases) {
    auto read = read_computer_use_preview(c.text);
    EXPECT_EQ(read ? "ok" : read.error().message(), c.expected) << c.text;
    if (read) {
      // The URL is handed on as text, not as decoded bytes.
      EXPECT_EQ(read->image_url, kPng);
      EXPECT_EQ(read->target->window_id, 7u);
    }
  }
}

// The part between prefix and suffix may be empty, and it may hold non-ASCII characters, but the
// name must be valid UTF-8: é passes where a lone \xff does not.
TEST(PreviewReader, NamesMatchByteForByte) {
  for (std::string name : {"preview-1.json", "preview-.json", "preview-\xc3\xa9.json"})
    EXPECT_TRUE(is_preview_file_name(name)) << name;
  for (std::string name : {"Preview-1.json", "preview-1.JSON", "preview-1.json.tmp", "preview.json", "preview-\xff.json",
                           "xpreview-1.json"})
    EXPECT_FALSE(is_preview_file_name(name)) << name;
}

TEST(ProcessDir, IsPrivateUnderTheUsersRuntimeFolder) {
  FakeApp app;
  auto dir = create_computer_use_process_dir(app.env());
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->parent_path(), app.runtime_dir / "orvo-computer-use");
  EXPECT_EQ(dir->filename().string().size(), 32u);
  EXPECT_EQ(dir->filename().string().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(mode_of(dir->parent_path()), 0700u);
  // The second call finds the parent folder already there and has to accept it, yet choose a new
  // name below it.
  auto second = create_computer_use_process_dir(app.env());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *dir);
}

// An unsuitable runtime folder is not an error: the process folder is then made directly in the
// temporary folder, with a fixed prefix and the same 0700 mode, and nothing is created in the
// rejected place.
TEST(ProcessDir, FallsBackToMkdtempWhenTheRuntimeFolderIsNotPrivate) {
  struct Case {
    std::string name;
    std::function<bool(FakeApp&)> change;  // false: cannot be set up here
  };
  const Case cases[] = {
      {"unset", [](FakeApp& app) { return app.vars.erase("XDG_RUNTIME_DIR") == 1; }},
      {"relative", [](FakeApp& app) { app.vars["XDG_RUNTIME_DIR"] = "run"; return true; }},
      {"group readable",
       [](FakeApp& app) {
         fs::permissions(app.runtime_dir, fs::perms(0750));
         return true;
       }},
      {"another user's", [](FakeApp& app) { return ::chown(app.runtime_dir.c_str(), 65534, 65534) == 0; }},
  };
  for (const auto& c : cases) {
    FakeApp app;
    if (!c.change(app)) continue;
    auto dir = create_computer_use_process_dir(app.env());
    ASSERT_TRUE(dir) << c.name << ": " << dir.error().message();
    EXPECT_EQ(dir->parent_path(), app.temp) << c.name;
    EXPECT_TRUE(dir->filename().string().starts_with("orvo-computer-use-")) << c.name;
    EXPECT_EQ(mode_of(*dir), 0700u) << c.name;
    EXPECT_FALSE(fs::exists(app.runtime_dir / "orvo-computer-use")) << c.name;
  }
}

// Unlike an unsuitable runtime folder, a link here is an error with no fallback. The empty target
// shows that nothing was created through the link.
TEST(ProcessDir, ALinkInPlaceOfTheParentIsRefused) {
  FakeApp app;
  fs::create_directories(app.temp / "elsewhere");
  fs::create_directory_symlink(app.temp / "elsewhere", app.runtime_dir / "orvo-computer-use");
  auto dir = create_computer_use_process_dir(app.env());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(),
            "could not create Computer Use process directory " + (app.runtime_dir / "orvo-computer-use").string());
  EXPECT_TRUE(names_in(app.temp / "elsewhere").empty());
}

TEST(ProcessDir, FailuresNameThePath) {
  FakeApp app;
  app.vars.erase("XDG_RUNTIME_DIR");
  // With no runtime folder set, creation falls to mkdtemp, which fails because the parent is
  // missing. The message therefore still shows the template with its six X's.
  app.vars["TMPDIR"] = (app.temp / "missing").string();
  auto dir = create_computer_use_process_dir(app.env());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "could not create Computer Use process directory " +
                                       (app.temp / "missing" / "orvo-computer-use-XXXXXX").string());
}

// The order of the members matters: they are destroyed last to first, so the runtime is released
// before the receiver and before the FakeApp whose tree holds its folder.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [sender, receiver] = channel<protocol::RuntimeEvent>();
    // Moved into the fixture because the local receiver ends with SetUp, while the monitor goes on
    // sending.
    events_ = std::move(receiver);
    auto prepared = prepare_computer_use_runtime(std::move(sender), app_.env());
    ASSERT_TRUE(prepared) << prepared.error().message();
    // The emptied original is destroyed when SetUp returns, which must not remove the folder.
    runtime_.emplace(std::move(*prepared));
    // A copy, so that tests can still look at the folder after releasing the runtime.
    dir_ = runtime_->paths().process_directory;
  }
  FakeApp app_;
  std::optional<protocol::RuntimeEventReceiver> events_;
  std::optional<ComputerUseRuntime> runtime_;
  fs::path dir_;
};

TEST_F(RuntimeTest, HoldsTheFourPaths) {
  const auto& paths = runtime_->paths();
  EXPECT_EQ(paths.helper_executable, app_.installed_helper());
  EXPECT_EQ(paths.js_repl, app_.resources / "orvo_js_repl");
  EXPECT_EQ(paths.skill_file, app_.skill_file());
  EXPECT_EQ(paths.process_directory.parent_path(), app_.runtime_dir / "orvo-computer-use");
  EXPECT_EQ(mode_of(paths.process_directory), 0700u);
}

// Events are taken strictly in order, so an unwanted one from any step would turn up in place of
// the next expected title.
TEST_F(RuntimeTest, PreviewsBecomeEventsOnceForEachChange) {
  put_preview(dir_, "preview-a.json", preview_json("first"));
  EXPECT_EQ(next_title(*events_), "first");

  // Rewritten with another size: reported again.
  put_preview(dir_, "preview-a.json", preview_json("first, again"));
  EXPECT_EQ(next_title(*events_), "first, again");

  // The same bytes and last-write time: the stamp is equal, nothing comes.
  struct stat before {};
  ASSERT_EQ(::stat((dir_ / "preview-a.json").c_str(), &before), 0);
  // Written beside it with the old time first, then moved in whole, so that
  // no pass sees the new time.
  put_preview(dir_, "staged-a.json", preview_json("first, AGAIN"));
  // "first, AGAIN" has the same length as "first, again", so with the old times restored both size
  // and last-write time agree. The new contents show that the stamp does not depend on them.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "staged-a.json").c_str(), times, 0), 0);
  fs::rename(dir_ / "staged-a.json", dir_ / "preview-a.json");
  // Names that are not previews, invalid previews, a FIFO and a link are
  // passed over; two markers in turn prove that whole passes went by.
  write_text(dir_ / "Preview-b.json", preview_json("wrong case"));
  write_text(dir_ / "preview-c.json.tmp", preview_json("wrong end"));
  write_text(dir_ / "preview-d.json", preview_json("empty", "data:image/png;base64,"));
  write_text(dir_ / "preview-e.json", "{");
  // Opening a FIFO for reading normally blocks until a writer comes, which would stop the monitor
  // before the markers.
  ASSERT_EQ(::mkfifo((dir_ / "preview-f.json").c_str(), 0600), 0);
  // The linked file is a valid preview, so being a link is the sole reason to pass it over.
  write_text(app_.temp / "outside.json", preview_json("through a link"));
  fs::create_symlink(app_.temp / "outside.json", dir_ / "preview-g.json");
  put_preview(dir_, "preview-m1.json", preview_json("marker 1"));
  EXPECT_EQ(next_title(*events_), "marker 1");
  put_preview(dir_, "preview-m2.json", preview_json("marker 2"));
  EXPECT_EQ(next_title(*events_), "marker 2");
}

TEST_F(RuntimeTest, PreviewsComeInListingOrder) {
  // Both appear at once: a filled folder renamed over the empty one.
  const fs::path filled = app_.temp / "filled";
  for (const char* title : {"x", "y", "z"}) write_text(filled / ("preview-" + std::string(title) + ".json"), preview_json(title));
  // A rename may replace a folder only if that folder is empty, which holds here because no
  // preview has been written yet. The monitor has to look the path up again, as it now leads to a
  // different folder.
  fs::rename(filled, dir_);
  std::vector<std::string> listed;
  // The iterator's order is unspecified, so the expected titles are read from the folder instead
  // of being assumed sorted.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    // Cuts "preview-" (8) and ".json" (5): "preview-x.json" has 14 characters, so 1 is kept from
    // position 8, "x".
    listed.push_back(name.substr(8, name.size() - 13));
  }
  std::vector<std::string> titles;
  for (std::size_t i = 0; i < listed.size(); ++i) titles.push_back(next_title(*events_));
  EXPECT_EQ(titles, listed);
}

TEST_F(RuntimeTest, AFolderDeletedWhileWatchedKeepsTheMonitorGoing) {
  // A pass may fall between the removal and the new folder. It must take the missing folder as
  // nothing to report and try the same path again.
  fs::remove_all(dir_);
  fs::create_directory(dir_);
  put_preview(dir_, "preview-1.json", preview_json("back"));
  EXPECT_EQ(next_title(*events_), "back");
}

TEST_F(RuntimeTest, ReleaseCleansTheFolderAndStopsTheMonitor) {
  // Mixes plain, signed and zero-padded numbers with other names; 2147483648 is one more than a
  // signed 32-bit integer can hold. Together with the subfolder 5, none of them may keep the
  // folder from being removed.
  for (const char* name : {"1", "2", "+3", "007", "-4", "abc", "2.json", "2147483648"}) write_text(dir_ / name, "x");
  fs::create_directory(dir_ / "5");
  runtime_.reset();
  EXPECT_FALSE(fs::exists(dir_));
  // A preview written afterwards is never reported: the monitor ended and
  // dropped its sender, which closes the channel.
  fs::create_directory(dir_);
  // Gives a monitor that was still running something to report, so the closed channel is a real
  // result.
  put_preview(dir_, "preview-late.json", preview_json("late"));
  EXPECT_EQ(next_title(*events_), "(closed)");
  // The runtime is gone, so the test clears the folder it made itself.
  fs::remove_all(dir_);
}

TEST_F(RuntimeTest, AMovedFromRuntimeReleasesNothing) {
  // The new object takes over the folder and the monitor. It is local, so the release happens at
  // the end of the test, while the fixture's receiver still exists.
  ComputerUseRuntime moved = std::move(*runtime_);
  runtime_.reset();
  EXPECT_TRUE(fs::is_directory(dir_));
  put_preview(dir_, "preview-1.json", preview_json("still watched"));
  EXPECT_EQ(next_title(*events_), "still watched");
}

TEST(PrepareRuntime, AFailingStepLeavesNoProcessFolder) {
  struct Case {
    std::string name;
    std::function<void(FakeApp&)> change;
    std::string expected;
  };
  // Each row takes away one resource and leaves the others, so the message tells which lookup
  // failed.
  const Case cases[] = {
      {"no helper", [](FakeApp& app) { fs::remove_all(app.shipped); },
       "Computer Use helper is missing from this Orvo build"},
      {"no REPL", [](FakeApp& app) { fs::remove(app.resources / "orvo_js_repl"); },
       "Orvo JavaScript REPL is missing from this Orvo build"},
      {"no skill", [](FakeApp& app) { fs::remove(app.skill_file()); },
       "Orvo Computer Use skill is missing from this Orvo build"},
  };
  for (const auto& c : cases) {
    FakeApp app;
    c.change(app);
    auto [sender, receiver] = channel<protocol::RuntimeEvent>();
    auto prepared = prepare_computer_use_runtime(std::move(sender), app.env());
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(prepared.error().message(), c.expected) << c.name;
    EXPECT_TRUE(names_in(app.runtime_dir / "orvo-computer-use").empty()) << c.name;
    // The sender was released with the failure.
    EXPECT_EQ(receiver.try_recv().error(), RecvError::disconnected) << c.name;
  }
}

}  // namespace
}  // namespace orvo::computer_use
