#pragma once

// What a stream reader hands on from one read of an agent's output: the
// values its lines gave, queued together, so that the consumer wakes once
// a read rather than once a line. Nothing waits for a batch to fill: the
// reader hands it on when the lines of the read are done, and before
// anything that lets another thread add to the same channel (an answer to
// a waiting call, a thread it starts), so that the order holds.

#include <utility>
#include <vector>

#include "base/channel.hpp"

namespace orvo::providers {

template <class T>
class ReadBatch {
 public:
  void add(T value) { values_.push_back(std::move(value)); }

  // Everything added since, in its order, with one wake-up; false once the
  // receiver is gone (what it did not take is dropped).
  bool send_to(const Sender<T>& sender) {
    if (values_.empty()) return true;
    const bool sent = sender.send_batch(values_);
    values_.clear();
    return sent;
  }

 private:
  std::vector<T> values_;
};

// `value` into `batch` while a reader collects the values of one read,
// else to `sender` at once.
template <class T>
void send_or_collect(const Sender<T>& sender, ReadBatch<T>* batch, T value) {
  if (batch != nullptr) {
    batch->add(std::move(value));
  } else {
    (void)sender.send(std::move(value));
  }
}

}  // namespace orvo::providers
