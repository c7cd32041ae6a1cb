#pragma once

namespace orvo::daemon {

// What the server runs commands through; the daemon core implements it.
class DaemonHandler {
 public:
  virtual ~DaemonHandler() = default;
  // Stops every running session and terminal. Called once, by the accept
  // loop, when the daemon shuts down; cannot fail.
  virtual void shutdown() = 0;
};

// Stands in for the daemon core until the task runtime is built: holds no
// sessions, so there is nothing to stop.
class EmptyDaemonHandler final : public DaemonHandler {
 public:
  void shutdown() override {}
};

}  // namespace orvo::daemon
