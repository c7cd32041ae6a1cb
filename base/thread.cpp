#include "base/thread.hpp"

#include <linux/sched.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

namespace orvo {

namespace {
// A plain pointer to the name its thread's own callable holds: a
// thread_local std::string would register a destructor per thread, and a
// detached thread still ending when the process exits then shows its name
// to the leak checker as lost.
thread_local const std::string* thread_name = nullptr;
}  // namespace

const std::string& current_thread_name() {
  static const std::string main_thread_name = "main";
  return thread_name ? *thread_name : main_thread_name;
}

void prefer_prompt_wakeups() {
  // The kernel's struct sched_attr, whose header clashes with the C
  // library's sched_param; these fields are its first version.
  struct {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
  } attr{};
  attr.size = sizeof attr;
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0 || attr.policy != SCHED_NORMAL) return;
  attr.flags = 0;
  // For a normal thread the runtime is its slice. The shortest the kernel
  // takes; older kernels ignore it.
  attr.runtime = 100'000;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

namespace {

std::thread start_named(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    thread_name = &name;
    // Cleared before the callable, and with it the name, goes away.
    struct ClearName {
      ~ClearName() { thread_name = nullptr; }
    } clear_name;
    std::string short_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "thread %s failed: %s\n", name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "thread %s failed with an unknown exception\n", name.c_str());
    }
  });
}

}  // namespace

Result<void> spawn_thread(std::string name, std::function<void()> body) {
  try {
    start_named(std::move(name), std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(Error::from_errno(e.code().value()));
  }
}

Result<std::thread> spawn_joinable_thread(std::string name, std::function<void()> body) {
  try {
    return start_named(std::move(name), std::move(body));
  } catch (const std::system_error& e) {
    return fail(Error::from_errno(e.code().value()));
  }
}

}  // namespace orvo
