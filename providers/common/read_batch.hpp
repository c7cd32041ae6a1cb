#pragma once

#include <utility>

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
    auto taken = held_.try_recv_batch();
    if (taken && !taken->empty()) (void)target_.send_batch(*taken);
  }

 private:
  ReadBatch(Sender<T> target, std::pair<Sender<T>, Receiver<T>> held)
      : target_(std::move(target)), held_sender_(std::move(held.first)), held_(std::move(held.second)) {}

  Sender<T> target_;
  Sender<T> held_sender_;
  Receiver<T> held_;
};

}  // namespace orvo::providers
