/*
 * Drives a pool that lends out shared handles to one running server per binary, against a scripted
 * fake program whose log of starts and signals the tests count. A gate file holds a start open so
 * that a second acquirer arrives while the first still waits. Kills and handle resets then end a
 * server, and a further acquire shows whether it is reused or replaced. Subscriptions to a held
 * server's router show which endings are reported to sessions and which stay silent.
 */
#include "providers/deepseek/pool.hpp"

#include <future>

#include "providers/deepseek/monitor.hpp"
#include "tests/providers/deepseek/fixture.hpp"

namespace orvo::providers::deepseek {
namespace {

using namespace std::chrono_literals;
using PoolResult = Result<std::shared_ptr<PooledDeepSeekServer>>;

class DeepSeekPool : public DeepSeekFixture {
 protected:
  DeepSeekServerPool pool_{quick()};

  // A future from std::launch::async waits in its destructor, so a test that leaves early still
  // joins the thread before pool_ is destroyed.
  std::future<PoolResult> acquire_async(std::filesystem::path binary) {
    return std::async(std::launch::async, [this, binary = std::move(binary)] { return pool_.acquire(binary); });
  }
  std::filesystem::path gate() const { return home() / "gate"; }
  void open_gate() { std::ofstream(gate()) << "open"; }
  // The fake under a second name: another program, another server.
  std::filesystem::path second_binary() {
    const auto path = home() / "dsh-two";
    std::filesystem::copy_file(binary(), path, std::filesystem::copy_options::overwrite_existing);
    return path;
  }
};

TEST_F(DeepSeekPool, ConcurrentAcquirersShareOneStartAndSpellingsOfOnePath) {
  script(R"({"gate_file": ")" + gate().string() + R"("})");
  auto first = acquire_async(binary());
  // Until the fake has logged its start, either acquirer could be the one that starts the server;
  // waiting here fixes the roles.
  ASSERT_TRUE(eventually([&] { return logged("start").size() == 1; }));
  // Appending "" only adds a separator, so this spells the path as dir/./name: other text, same
  // file.
  auto second = acquire_async(binary().parent_path() / "." / "" / binary().filename());
  open_gate();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  auto c = pool_.acquire(binary());
  ASSERT_TRUE(c);
  EXPECT_EQ(a->get(), c->get());
  EXPECT_EQ(logged("start").size(), 1u);
}

TEST_F(DeepSeekPool, AKilledServerIsReplacedAndItsHoldersKeepIt) {
  auto old = pool_.acquire(binary());
  ASSERT_TRUE(old);
  const auto old_pid = (*old)->server().pid();
  // Subscribing before the kill matters, since the exit event goes only to subscriptions that
  // exist when it is routed.
  auto watch = subscribe_deepseek_events((*old)->router(), "w");
  ASSERT_EQ(::kill(old_pid, SIGKILL), 0);
  // Reaped once the monitor reports it: a dying process whose threads are
  // still ending is not yet gone for the pool either.
  bool reported = false;
  while (auto event = next_event(watch)) {
    if ((reported = text_at(*event, "method") == "orvo/process-exited")) break;
  }
  ASSERT_TRUE(reported);
  auto fresh = pool_.acquire(binary());
  ASSERT_TRUE(fresh);
  // The old handle is still held, so its address cannot have been reused and differing pointers
  // prove a different server.
  EXPECT_NE(old->get(), fresh->get());
  const auto fresh_pid = (*fresh)->server().pid();
  EXPECT_TRUE(alive(fresh_pid));
  old->reset();  // the old holder lets go: the new server stays
  EXPECT_TRUE(alive(fresh_pid));
  auto again = pool_.acquire(binary());
  ASSERT_TRUE(again);
  EXPECT_EQ(fresh->get(), again->get());
  // One start for the killed server and one for its replacement; the last acquire added none.
  EXPECT_EQ(logged("start").size(), 2u);
}

TEST_F(DeepSeekPool, AWaiterMakesItsOwnAttemptAfterAFailedStart) {
  const auto fail_once = home() / "fail-once";
  std::ofstream(fail_once) << "x";
  script(R"({"gate_file": ")" + gate().string() + R"(", "fail_once_file": ")" + fail_once.string() + R"("})");
  auto first = acquire_async(binary());
  ASSERT_TRUE(eventually([&] { return logged("start").size() == 1; }));
  auto second = acquire_async(binary());
  open_gate();
  // The gate lets the first start run into its one scripted failure. The second acquirer was only
  // waiting, so it must not inherit that error but start again, which makes two starts.
  auto a = first.get();
  auto b = second.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "DeepSeek Harness exited during startup (exit code: 2)");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(logged("start").size(), 2u);
}

TEST_F(DeepSeekPool, TheLastReleaseStopsTheServerBeforeTheNextStarts) {
  auto held = pool_.acquire(binary());
  ASSERT_TRUE(held);
  const auto pid = (*held)->server().pid();
  // From here until the join only this thread touches `held`; the test reads the pid beforehand
  // for that reason.
  std::thread releaser([&] { held->reset(); });
  // The release is stopping the server, under the slot's lock.
  ASSERT_TRUE(eventually([&] { return !logged("term").empty(); }));
  auto fresh = pool_.acquire(binary());
  releaser.join();
  ASSERT_TRUE(fresh);
  EXPECT_NE((*fresh)->server().pid(), pid);
  // Checked without polling: by the time the new handle is returned, the old process must already
  // be gone.
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(logged("start").size(), 2u);
}

TEST_F(DeepSeekPool, AProbeLeavesNoProcessBehind) {
  {
    auto probe = pool_.acquire(binary());
    ASSERT_TRUE(probe);
  }
  ASSERT_EQ(logged("start").size(), 1u);
  // The handle's destructor has just run and nothing polls here, so releasing the last handle has
  // to wait for the process to end.
  for (auto pid : started_pids()) EXPECT_FALSE(alive(pid));
}

TEST_F(DeepSeekPool, AnOutsideKillReachesEverySessionOfThatServerOnce) {
  auto one = pool_.acquire(binary());
  auto two = pool_.acquire(second_binary());
  ASSERT_TRUE(one && two);
  auto a = subscribe_deepseek_events((*one)->router(), "a");
  auto b = subscribe_deepseek_events((*one)->router(), "b");
  auto other = subscribe_deepseek_events((*two)->router(), "c");
  ASSERT_EQ(::kill((*one)->server().pid(), SIGKILL), 0);
  std::string first_id;
  for (auto* s : {&a, &b}) {
    // Stream errors may come first once the streams cannot reconnect.
    std::optional<json::Value> exit;
    while (auto event = next_event(*s)) {
      if (text_at(*event, "method") == "orvo/process-exited") {
        exit = std::move(event);
        break;
      }
    }
    ASSERT_TRUE(exit);
    // 137 is 128 + 9, the shell's way of writing a death by SIGKILL.
    EXPECT_EQ(*exit->find("payload"),
              parsed(R"j({"type": "orvo/process-exited", "message": "DeepSeek Harness exited (exit code: 137)"})j"));
    EXPECT_TRUE(text_at(*exit, "rpcId").starts_with("orvo-process-"));
    if (first_id.empty()) first_id = text_at(*exit, "rpcId");
    else EXPECT_EQ(text_at(*exit, "rpcId"), first_id) << "one event, a copy for each";
  }
  // The first exit event was consumed above, so one more within 300 ms would be a duplicate. Other
  // events, such as stream errors, are allowed.
  for (auto* s : {&a, &b})
    while (auto event = next_event(*s, 300ms)) EXPECT_NE(text_at(*event, "method"), "orvo/process-exited");
  EXPECT_FALSE(next_event(other, 300ms));
  // Two events built from the same text get different ids, so the equal ids seen above can only
  // come from a single event.
  EXPECT_NE(text_at(build_deepseek_process_exit("x"), "rpcId"), text_at(build_deepseek_process_exit("x"), "rpcId"));
}

TEST_F(DeepSeekPool, AStopByTheDaemonReportsNothing) {
  auto held = pool_.acquire(binary());
  ASSERT_TRUE(held);
  // Keeps the router reachable after the handle is reset, so that the subscription can still be
  // read.
  auto router = (*held)->router();
  auto s = subscribe_deepseek_events(router, "a");
  held->reset();
  EXPECT_FALSE(next_event(s, 500ms));
}

}  // namespace
}  // namespace orvo::providers::deepseek
