#include "daemon/connection.hpp"

#include "daemon/server.hpp"

namespace orvo::daemon {

namespace {

// Frees the slot however the thread ends.
class SlotRelease {
 public:
  explicit SlotRelease(std::shared_ptr<std::atomic<std::size_t>> live) : live_(std::move(live)) {}
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;
  ~SlotRelease() { live_->fetch_sub(1); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> live_;
};

}  // namespace

void run_connection_thread(ConnectionInputs inputs) {
  SlotRelease release(inputs.live_connections);
  // The WebSocket handshake is not served yet: the socket is closed.
  inputs.socket.reset();
}

}  // namespace orvo::daemon
