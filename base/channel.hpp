#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvo {

enum class RecvError { empty, timeout, disconnected };

namespace detail {
template <class T>
struct ChannelState {
  // Guards every field below. Only `on_send` runs inside it, and it may take
  // no lock that is held while sending.
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::function<void()> on_send;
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

  // Never blocks. Fails, handing the value back, when the receiver is gone.
  std::expected<void, T> send(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(std::move(value));
      state_->queue.push_back(std::move(value));
      if (state_->on_send) state_->on_send();
    }
    state_->ready.notify_one();
    return {};
  }

  // Whether the receiver still exists.
  bool is_connected() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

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

  // Calls `wake` after each successful send, for a receiver that waits on
  // something other than this channel (a socket, say). It runs on the
  // sender's thread under the channel's lock, so once set_notify(nullptr)
  // returns it is never called again. It must not block.
  void set_notify(std::function<void()> wake) {
    std::lock_guard lock(state_->mutex);
    state_->on_send = std::move(wake);
  }

  // How many values wait in the queue.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (auto value = pop_locked()) return std::move(*value);
    return std::unexpected(state_->senders == 0 ? RecvError::disconnected : RecvError::empty);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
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

}  // namespace orvo
