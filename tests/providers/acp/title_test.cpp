// The Grok title thread: at most one per session at a time, none once a
// title was found, and a new one after a schedule without a title.

#include "providers/acp/title.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace orvo::providers::acp {
namespace {

using namespace std::chrono_literals;

// A reader the test releases: it finds `title` or nothing.
struct StubReader {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int released = 0;
  std::optional<std::string> title;
  std::vector<std::chrono::milliseconds> schedule;
  std::optional<std::filesystem::path> home;

  GrokTitleReader reader() {
    return [this](const GrokTitleSchedule& given, std::optional<std::filesystem::path> given_home, std::string,
                  protocol::RuntimeEventSender events, std::shared_ptr<GrokTitleState> state) {
      std::unique_lock lock(mutex);
      const int mine = started++;
      schedule = given;
      home = std::move(given_home);
      changed.notify_all();
      changed.wait(lock, [&] { return released > mine; });
      if (title) {
        (void)events.send(protocol::runtime_event::AutoTitleUpdated{title});
        state->store(kGrokTitleDone);
      } else {
        state->store(kGrokTitleIdle);
      }
      changed.notify_all();
    };
  }
  void wait_started(int count) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started >= count; }));
  }
  void release() {
    std::lock_guard lock(mutex);
    ++released;
    changed.notify_all();
  }
};

bool wait_state(const GrokTitleState& state, std::uint8_t wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (state.load() != wanted)
    if (std::chrono::steady_clock::now() > deadline) return false;
    else std::this_thread::yield();
  return true;
}

TEST(GrokTitleThread, OneAtATimeAndNoneAfterATitle) {
  auto [events, receiver] = channel<protocol::RuntimeEvent>();
  auto state = std::make_shared<GrokTitleState>(kGrokTitleIdle);
  StubReader stub;
  const GrokTitleSchedule schedule{0ms, 1ms};
  start_grok_title_thread(std::nullopt, "s", state, events, schedule, stub.reader());
  stub.wait_started(1);
  // A second turn while the first thread looks: no second thread.
  start_grok_title_thread(std::nullopt, "s", state, events, schedule, stub.reader());
  EXPECT_EQ(stub.schedule, schedule);
  EXPECT_EQ(stub.home, std::nullopt);
  stub.release();
  ASSERT_TRUE(wait_state(*state, kGrokTitleIdle));
  {
    std::lock_guard lock(stub.mutex);
    EXPECT_EQ(stub.started, 1);
  }
  EXPECT_FALSE(receiver.try_recv());

  // The schedule ran out without a title: the next turn tries again.
  stub.title = "Named";
  start_grok_title_thread(std::filesystem::path("/grok/home"), "s", state, events, schedule, stub.reader());
  stub.wait_started(2);
  EXPECT_EQ(stub.home, std::filesystem::path("/grok/home"));
  stub.release();
  ASSERT_TRUE(wait_state(*state, kGrokTitleDone));
  auto event = receiver.recv_for(10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<protocol::runtime_event::AutoTitleUpdated>(*event).title, "Named");

  // Found: later turns start nothing.
  start_grok_title_thread(std::nullopt, "s", state, events, schedule, stub.reader());
  std::lock_guard lock(stub.mutex);
  EXPECT_EQ(stub.started, 2);
}

TEST(GrokTitleThread, TheSchedule) {
  EXPECT_EQ(grok_title_schedule(), (GrokTitleSchedule{0ms, 250ms, 750ms, 1500ms, 3000ms, 5000ms, 7500ms, 10000ms}));
}

}  // namespace
}  // namespace orvo::providers::acp
