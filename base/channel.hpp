#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace orvo {

// `overflowed`: a bounded channel passed its bound; what it held is gone and
// every later send fails.
enum class RecvError { empty, timeout, disconnected, overflowed };

// A receiver's wake-up, shared so that a sender can run it after leaving the
// channel's lock; it may therefore run once more after set_notify(nullptr).
using Wakeup = std::shared_ptr<const std::function<void()>>;

// Wake-ups a sender collected while it held a lock of its own, to run once
// that lock is released.
class DeferredWakeups {
 public:
  DeferredWakeups() = default;
  DeferredWakeups(const DeferredWakeups&) = delete;
  DeferredWakeups& operator=(const DeferredWakeups&) = delete;
  ~DeferredWakeups() { run(); }

  void add(Wakeup wake) { pending_.push_back(std::move(wake)); }
  void run() {
    auto pending = std::move(pending_);
    pending_.clear();
    for (const auto& wake : pending) (*wake)();
  }
  // Hands the wake-ups to the caller, who runs them instead.
  std::vector<Wakeup> take() { return std::exchange(pending_, {}); }

 private:
  std::vector<Wakeup> pending_;
};

namespace detail {
template <class T>
struct ChannelState {
  // Guards every field below; nothing else is called inside it.
  struct Entry {
    T value;
    std::size_t weight;  // what it counts against the bound
  };
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Entry> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool overflowed = false;
  // The bound of a bounded channel: the summed weight of what it holds.
  std::size_t weight = 0;
  std::size_t max_weight = 0;
  std::size_t (*weigh)(const T&) = nullptr;
  Wakeup on_send;
};
}  // namespace detail

template <class T>
class Receiver;

// The sending end: copyable, so many producers share one channel. The
// channel is disconnected for the receiver once every sender is gone.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { add_ref(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_ref();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Never blocks. Fails, handing the value back, when the receiver is gone
  // or a bounded channel has overflowed; the send that passes the bound
  // drops everything queued and fails too. The receiver's wake-up runs when
  // the queue goes from empty to non-empty or overflows, after the
  // channel's lock is left: at once, or through `deferred` when the caller
  // holds a lock the wake-up must not run under.
  std::expected<void, T> send(T value, DeferredWakeups* deferred = nullptr) const {
    return send_weighed(std::move(value), deferred, true);
  }

  // As send, but the value does not count against the bound (it is held
  // elsewhere anyway, so queueing it costs next to nothing).
  std::expected<void, T> send_uncounted(T value, DeferredWakeups* deferred = nullptr) const {
    return send_weighed(std::move(value), deferred, false);
  }

  // Queues every value of `values`, in their order, under one hold of the
  // channel's lock and with at most one wake-up of the receiver: what a
  // reader hands on from one read of its stream. On success `values` is
  // left empty (its capacity kept for the next batch). On failure nothing
  // more is queued and `values` holds what was not: all of them when the
  // receiver is gone or the channel had overflowed, the values from the one
  // that passes the bound on when this batch overflows it (what was queued
  // before is dropped, as with send).
  bool send_batch(std::vector<T>& values, DeferredWakeups* deferred = nullptr) const {
    if (values.empty()) return true;
    Wakeup wake;
    std::deque<typename detail::ChannelState<T>::Entry> dropped;  // destroyed outside the lock
    std::size_t sent = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->overflowed) return false;
      if (state_->queue.empty()) wake = state_->on_send;
      for (; sent < values.size(); ++sent) {
        const std::size_t weight = state_->weigh != nullptr ? state_->weigh(values[sent]) : 0;
        if (weight > state_->max_weight - state_->weight) {
          state_->overflowed = true;
          dropped.swap(state_->queue);
          state_->weight = 0;
          wake = state_->on_send;
          break;
        }
        state_->queue.push_back({std::move(values[sent]), weight});
        state_->weight += weight;
      }
    }
    wake_receiver(std::move(wake), deferred);
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(sent));
    return values.empty();
  }

  // Runs the receiver's wake-up, if it has one, whatever the queue holds.
  void wake() const {
    Wakeup wake;
    {
      std::lock_guard lock(state_->mutex);
      wake = state_->on_send;
    }
    if (wake) (*wake)();
  }

  // Whether the receiver still exists.
  bool is_connected() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t, std::size_t (*)(const U&));
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::expected<void, T> send_weighed(T value, DeferredWakeups* deferred, bool counted) const {
    Wakeup wake;
    std::deque<typename detail::ChannelState<T>::Entry> dropped;  // destroyed outside the lock
    bool accepted = false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->overflowed) return std::unexpected(std::move(value));
      const std::size_t weight = counted && state_->weigh != nullptr ? state_->weigh(value) : 0;
      if (weight > state_->max_weight - state_->weight) {
        state_->overflowed = true;
        dropped.swap(state_->queue);
        state_->weight = 0;
        wake = state_->on_send;
      } else {
        if (state_->queue.empty()) wake = state_->on_send;
        state_->queue.push_back({std::move(value), weight});
        state_->weight += weight;
        accepted = true;
      }
    }
    wake_receiver(std::move(wake), deferred);
    if (!accepted) return std::unexpected(std::move(value));
    return {};
  }

  // After leaving the lock: a waiting recv, and the receiver's wake-up if it is due.
  void wake_receiver(Wakeup wake, DeferredWakeups* deferred) const {
    state_->ready.notify_one();
    if (!wake) return;
    if (deferred != nullptr) {
      deferred->add(std::move(wake));
    } else {
      (*wake)();
    }
  }

  void add_ref() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end: one consumer, move-only.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Blocks until a value arrives; nothing once every sender is gone and the
  // queue is drained.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  std::expected<T, RecvError> recv_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->mutex);
    bool woke = state_->ready.wait_for(
        lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!woke) return std::unexpected(RecvError::timeout);
    if (auto value = pop_locked()) return std::move(*value);
    return std::unexpected(RecvError::disconnected);
  }

  // Sets the wake-up for a receiver that waits on something other than this
  // channel (a socket, say): see Sender::send. It runs on the sender's
  // thread outside the channel's lock, so it may still run once after
  // set_notify(nullptr) returns, and must be safe then. It must not block.
  void set_notify(std::function<void()> wake) {
    Wakeup shared = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
    std::lock_guard lock(state_->mutex);
    state_->on_send = std::move(shared);
  }

  // Takes values without waiting, oldest first, until their weight reaches
  // `max_weight` (at least one value when any is queued). Empty when nothing
  // is queued; an error once disconnected and drained, or overflowed.
  std::expected<std::vector<T>, RecvError> try_recv_batch(std::size_t max_weight = SIZE_MAX) {
    std::lock_guard lock(state_->mutex);
    if (state_->overflowed) return std::unexpected(RecvError::overflowed);
    std::vector<T> batch;
    std::size_t taken = 0;
    while (!state_->queue.empty() && (batch.empty() || taken < max_weight)) {
      auto& front = state_->queue.front();
      taken += state_->weigh != nullptr ? state_->weigh(front.value) : 1;
      state_->weight -= front.weight;
      batch.push_back(std::move(front.value));
      state_->queue.pop_front();
    }
    if (batch.empty() && state_->senders == 0) return std::unexpected(RecvError::disconnected);
    return batch;
  }

  // Whether a bounded channel has passed its bound.
  bool overflowed() const {
    std::lock_guard lock(state_->mutex);
    return state_->overflowed;
  }

  // How many values wait in the queue.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->overflowed) return std::unexpected(RecvError::overflowed);
    if (auto value = pop_locked()) return std::move(*value);
    return std::unexpected(state_->senders == 0 ? RecvError::disconnected : RecvError::empty);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t, std::size_t (*)(const U&));
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front().value);
    state_->weight -= state_->queue.front().weight;
    state_->queue.pop_front();
    return value;
  }

  void release() {
    if (!state_) return;
    std::deque<typename detail::ChannelState<T>::Entry> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->on_send = nullptr;
      dropped.swap(state_->queue);  // destroyed outside the lock
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// An unbounded multi-producer, single-consumer channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel that holds at most `max_weight` in summed `weigh` of its values;
// the send that would pass it overflows the channel for good.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t max_weight, std::size_t (*weigh)(const T&)) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->max_weight = max_weight;
  state->weigh = weigh;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace orvo
