/*
 * Keeps one optional list of name and value pairs for the whole process behind a reader-writer
 * lock. The first store wins and later ones are refused; readers get copies, which stay valid
 * after the lock is released.
 */
#include "providers/common/login_environment.hpp"

#include <mutex>
#include <shared_mutex>

namespace orvo::providers {

namespace {

struct Store {
  // Guards `pairs`. Readers copy under the shared side; no other lock is
  // taken inside it.
  std::shared_mutex mutex;
  std::optional<EnvPairs> pairs;
};

Store& store() {
  // Never deleted, so threads still running while static objects are destroyed can use it.
  static auto* instance = new Store;
  return *instance;
}

}  // namespace

EnvPairs captured_shell_environment() {
  std::shared_lock lock(store().mutex);
  return store().pairs.value_or(EnvPairs{});
}

std::optional<std::string> captured_path() {
  std::shared_lock lock(store().mutex);
  if (!store().pairs) return std::nullopt;
  for (const auto& [name, value] : *store().pairs) {
    if (name == "PATH") return value;
  }
  return std::nullopt;
}

bool store_captured_environment(EnvPairs pairs) {
  std::unique_lock lock(store().mutex);
  // Test and assignment share one exclusive lock, so two callers cannot both find it empty.
  if (store().pairs) return false;
  store().pairs = std::move(pairs);
  return true;
}

void replace_captured_environment_for_testing(std::optional<EnvPairs> pairs) {
  std::unique_lock lock(store().mutex);
  store().pairs = std::move(pairs);
}

}  // namespace orvo::providers
