#pragma once

#include <utility>
#include <vector>

#include "base/channel.hpp"

namespace orvo::providers {

// What a reader sends, while it handles the lines of one read, through code
// that sends one value at a time to a Sender: held on a channel of the
// reader's own, and handed on in order with one send_batch when the read's
// lines are done, so that the consumer wakes once a read rather than once a
// value and nothing waits for more than that read gave. That code is handed
// `sender()` in place of the consumer's sender. Used from one thread.
template <class T>
class HeldSends {
 public:
  explicit HeldSends(Sender<T> target) : HeldSends(std::move(target), channel<T>()) {}
  HeldSends(const HeldSends&) = delete;
  HeldSends& operator=(const HeldSends&) = delete;

  const Sender<T>& sender() const { return held_sender_; }

  // Hands on everything held, oldest first. What the consumer no longer
  // takes is dropped, as a failed send drops it.
  void flush() {
    if (holding() && !target_.send_batch(pending_)) pending_.clear();
  }

  // Whether anything is held, for a reader that hands some values on
  // before its read is done.
  bool holding() {
    // One list kept from read to read: events are large, and a list grown
    // afresh for each read would cost more than the hand-over it saves.
    while (auto value = held_.try_recv()) pending_.push_back(std::move(*value));
    return !pending_.empty();
  }

 private:
  HeldSends(Sender<T> target, std::pair<Sender<T>, Receiver<T>> held)
      : target_(std::move(target)), held_sender_(std::move(held.first)), held_(std::move(held.second)) {}

  Sender<T> target_;
  Sender<T> held_sender_;
  Receiver<T> held_;
  std::vector<T> pending_;
};

}  // namespace orvo::providers
