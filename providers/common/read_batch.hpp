#pragma once

#include <utility>
#include <vector>

#include "base/channel.hpp"

namespace orvo::providers {

// What a reader sends while it handles the lines of one read, held on a
// channel of its own thread and handed on in order with one send_batch
// when the read's lines are done: the consumer wakes once a read rather
// than once a value, and nothing waits for more than that read gave. Code
// that sends one value at a time is handed `sender()` in place of the
// consumer's sender. Used from one thread.
template <class T>
class ReadBatch {
 public:
  explicit ReadBatch(Sender<T> target) : ReadBatch(std::move(target), channel<T>()) {}
  ReadBatch(const ReadBatch&) = delete;
  ReadBatch& operator=(const ReadBatch&) = delete;

  const Sender<T>& sender() const { return held_sender_; }

  // Hands on everything held, oldest first. What the consumer no longer
  // takes is dropped, as a failed send drops it.
  void flush() {
    // One list kept from read to read: events are large, and a list grown
    // afresh for each read would cost more than the hand-over it saves.
    while (auto value = held_.try_recv()) pending_.push_back(std::move(*value));
    if (!pending_.empty() && !target_.send_batch(pending_)) pending_.clear();
  }

 private:
  ReadBatch(Sender<T> target, std::pair<Sender<T>, Receiver<T>> held)
      : target_(std::move(target)), held_sender_(std::move(held.first)), held_(std::move(held.second)) {}

  Sender<T> target_;
  Sender<T> held_sender_;
  Receiver<T> held_;
  std::vector<T> pending_;
};

}  // namespace orvo::providers
