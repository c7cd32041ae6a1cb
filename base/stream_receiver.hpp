#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/channel.hpp"
#include "base/spin_wait.hpp"

namespace orvo {

// Takes a channel's values as a stream of them arrives. While they come
// close together, the next is looked for a moment before sleeping: the
// sender is then spared a wake-up of this thread for each of them. Values
// already waiting are taken together, under one hold of the channel's lock,
// which the sender wants too.
template <class T>
class StreamReceiver {
 public:
  // `max_batch`: the most taken at once, in the channel's weight (one a
  // value unless it is bounded by weight); the default spares most
  // wake-ups of whoever the batch goes on to, and keeps short what waits
  // behind it. `gap`: values less far apart count as a stream.
  explicit StreamReceiver(Receiver<T>& receiver, std::size_t max_batch = 64,
                          std::chrono::steady_clock::duration gap = std::chrono::microseconds(50))
      : receiver_(receiver), max_batch_(max_batch < 1 ? 1 : max_batch), gap_(gap) {}

  // Replaces `batch` with the next values, oldest first, waiting for the
  // first. False once every sender is gone and everything was taken.
  bool next(std::vector<T>& batch) {
    batch.clear();
    std::optional<T> first;
    if (streaming_) {
      std::uint32_t turn = 0;
      // The channel is looked at now and then only, so that its lock stays the sender's.
      (void)spin_wait_if_spare(
          [&] {
            if (++turn % 16 != 0) return false;
            auto value = receiver_.try_recv();
            if (value) first = std::move(*value);
            return value.has_value() || value.error() != RecvError::empty;
          },
          gap_);
    }
    if (!first) {
      const auto waiting_since = std::chrono::steady_clock::now();
      first = receiver_.recv();
      if (!first) return false;
      streaming_ = std::chrono::steady_clock::now() - waiting_since < gap_;
    }
    batch.push_back(std::move(*first));
    if (max_batch_ > 1) {
      if (auto waiting = receiver_.try_recv_batch(max_batch_ - 1)) {
        for (auto& value : *waiting) batch.push_back(std::move(value));
      }
    }
    return true;
  }

 private:
  Receiver<T>& receiver_;
  std::size_t max_batch_;
  std::chrono::steady_clock::duration gap_;
  bool streaming_ = false;
};

}  // namespace orvo
