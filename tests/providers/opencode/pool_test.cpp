/*
 * Tests the server pool against a fake program whose "start" log tells how many processes were
 * really launched. Shared servers are recognised by equal pointers, new ones by another pid or
 * port and a higher start count. A gate file can hold a start open, so that a second acquirer
 * meets it half done. The script has to be written before the acquire that launches the fake.
 */
#include "providers/opencode/pool.hpp"

#include <future>

#include "tests/providers/opencode/fixture.hpp"

namespace orvo::providers::opencode {
namespace {

using namespace std::chrono_literals;
using ServerResult = Result<std::shared_ptr<OpenCodeServer>>;

class OpenCodePool : public OpenCodeFixture {
 protected:
  OpenCodeServerPool pool_{quick()};

  // Needs launch::async: a deferred call would run only in get(), and the tests wait for the
  // logged start before that. The path is captured by value, since the argument ends with this
  // function.
  std::future<ServerResult> acquire_async(std::filesystem::path cwd) {
    return std::async(std::launch::async, [this, cwd = std::move(cwd)] { return pool_.acquire(binary(), cwd); });
  }
  std::filesystem::path gate() const { return home() / "gate"; }
  void open_gate() { std::ofstream(gate()) << "open"; }
};

TEST(OpenCodePoolKey, SeparatorsTrailingSlashesAndDotsDoNotMatter) {
  // Only the text is cleaned: "/a//b/./c/" loses the doubled slash, the "." and the last slash.
  // ".." stays, because behind a symbolic link "/a/../b" need not be "/b".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"dir", "dir"},           {"dir/", "dir"},       {"/a//b/./c/", "/a/b/c"}, {"./a", "./a"},
      {"/", "/"},               {"a/./b", "a/b"},      {"a\\b", "a\\b"},         {"/a/../b", "/a/../b"},
  };
  for (const auto& [path, key] : rows) EXPECT_EQ(pool_path_key(path), key) << path;
}

TEST_F(OpenCodePool, TwoAcquirersShareOneStart) {
  script(R"({"gate_file": ")" + gate().string() + R"("})");
  auto first = acquire_async(home());
  ASSERT_TRUE(eventually([&] { return logged("start").size() == 1; }));
  auto second = acquire_async(home() / ".");
  // The gate may open before the second thread reaches the pool. The result is the same, as the
  // first server stays held in its future or in a.
  open_gate();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(logged("start").size(), 1u);
}

TEST_F(OpenCodePool, FoldersGiveSlotsAndATrailingSlashIsTheSameFolder) {
  std::filesystem::create_directories(home() / "dir");
  std::filesystem::create_directories(home() / "other");
  auto a = pool_.acquire(binary(), home() / "dir");
  auto b = pool_.acquire(binary(), (home() / "dir").string() + "/");
  auto c = pool_.acquire(binary(), home() / "other");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_NE((*a)->port(), (*c)->port());
  EXPECT_EQ(logged("start").size(), 2u);
}

TEST_F(OpenCodePool, LastReleaseStopsTheServerAndTheNextAcquireStartsAnother) {
  auto a = pool_.acquire(binary(), home());
  ASSERT_TRUE(a);
  const pid_t pid = (*a)->pid();
  a->reset();
  EXPECT_FALSE(alive(pid));
  auto b = pool_.acquire(binary(), home());
  ASSERT_TRUE(b);
  EXPECT_NE((*b)->pid(), pid);
  EXPECT_EQ(logged("start").size(), 2u);
}

TEST_F(OpenCodePool, AKilledServerIsReplacedAndItsOldHolderLeavesTheNewOneAlone) {
  auto old_server = pool_.acquire(binary(), home());
  ASSERT_TRUE(old_server);
  ASSERT_EQ(::kill((*old_server)->pid(), SIGKILL), 0);
  // kill() returns before the death is noticed, and until then the pool could still hand out the
  // old server.
  ASSERT_TRUE(eventually([&] { return !(*old_server)->running(); }));

  auto replacement = pool_.acquire(binary(), home());
  ASSERT_TRUE(replacement);
  EXPECT_NE(replacement->get(), old_server->get());
  EXPECT_NE((*replacement)->pid(), (*old_server)->pid());
  // The old holder still has its record; requests to it fail.
  EXPECT_FALSE((*old_server)->request("GET", "/global/health", nullptr, 1s));

  // Dropping the old holder must not clear the slot, which now belongs to the replacement; the
  // next acquire would then start a third server.
  old_server->reset();
  EXPECT_TRUE((*replacement)->running());
  auto shared = pool_.acquire(binary(), home());
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->get(), replacement->get());
  EXPECT_EQ(logged("start").size(), 2u);
}

TEST_F(OpenCodePool, AWaiterStartsAgainAfterAFailedStartAndGetsNoForeignError) {
  const auto fail_once = home() / "fail-once";
  std::ofstream(fail_once) << "x";
  script(R"({"gate_file": ")" + gate().string() + R"(", "fail_once_file": ")" + fail_once.string() + R"("})");
  auto first = acquire_async(home());
  ASSERT_TRUE(eventually([&] { return logged("start").size() == 1; }));
  auto second = acquire_async(home());
  open_gate();
  auto a = first.get();
  auto b = second.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "OpenCode session server exited during startup (exit code: 2)");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE((*b)->running());
  EXPECT_EQ(logged("start").size(), 2u);
}

TEST_F(OpenCodePool, AnAcquireDuringTheLastReleaseWaitsForTheStop) {
  // A slow stop: the server ignores SIGTERM for the whole grace period.
  script(R"({"ignore_term": true})");
  auto timings = quick();
  timings.stop_grace = 400ms;
  OpenCodeServerPool pool(timings);
  auto held = pool.acquire(binary(), home());
  ASSERT_TRUE(held);
  const pid_t old_pid = (*held)->pid();
  auto release = std::async(std::launch::async, [&] { held->reset(); });
  auto next = pool.acquire(binary(), home());
  release.get();
  ASSERT_TRUE(next);
  // Either order is allowed. If the acquire comes before the last reference is dropped, it shares
  // the old server and the pid is equal; otherwise two starts are logged.
  if ((*next)->pid() != old_pid) {
    EXPECT_FALSE(alive(old_pid));
    // The new process was started only after the old one was gone.
    EXPECT_EQ(logged("start").size(), 2u);
  }
  EXPECT_TRUE((*next)->running());
}

}  // namespace
}  // namespace orvo::providers::opencode
