/*
 * Takes each record's own lock for a single call and copies values in or out; whoever already
 * holds the turn ends' lock must use `seqs` directly.
 */
#include "providers/deepseek/state.hpp"

namespace orvo::providers::deepseek {

void DeepSeekTurnEnds::append(std::uint64_t seq) {
  std::lock_guard lock(mutex);
  seqs.push_back(seq);
}

std::vector<std::uint64_t> DeepSeekTurnEnds::snapshot() {
  std::lock_guard lock(mutex);
  return seqs;
}

protocol::RuntimeMode DeepSeekRuntimeModeCell::load() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

void DeepSeekRuntimeModeCell::store(protocol::RuntimeMode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

}  // namespace orvo::providers::deepseek
