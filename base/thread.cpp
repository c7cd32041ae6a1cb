#include "base/thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

namespace orvo {

namespace {
thread_local std::string thread_name = "main";
}

const std::string& current_thread_name() { return thread_name; }

namespace {

std::thread start_named(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    thread_name = name;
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
