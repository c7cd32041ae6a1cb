#include "daemon/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/thread.hpp"
#include "daemon/connection.hpp"
#include "daemon/routing.hpp"

namespace orvo::daemon {

namespace {

// Errors a pending connection can carry into accept(2) on Linux when its
// peer vanished first; they concern that connection, not the listener.
bool is_aborted_connection(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool reserve_slot(std::atomic<std::size_t>& live) {
  std::size_t current = live.load();
  while (current < kMaxConnections) {
    if (live.compare_exchange_weak(current, current + 1)) return true;
  }
  return false;
}

}  // namespace

Result<void> serve_connections(Listener listener, std::string token,
                               std::shared_ptr<DaemonHandler> handler, ShutdownFlag shutdown,
                               ServerConfig config) {
  int flags = ::fcntl(listener.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail_errno("could not configure Orvo daemon listener");
  }

  auto shared_config = std::make_shared<const ServerConfig>(std::move(config));
  auto live = std::make_shared<std::atomic<std::size_t>>(0);
  auto server = std::make_shared<ServerContext>(
      ServerContext{.handler = std::move(handler), .hub = std::make_shared<EventHub>()});

  while (true) {
    if (shutdown.is_set()) {
      server->handler->shutdown();
      return {};
    }
    platform::UniqueFd socket(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Sleeps until a client connects or the daemon is told to stop.
        const int wake = shutdown.wake_fd();
        pollfd entries[2] = {{.fd = listener.fd.get(), .events = POLLIN, .revents = 0},
                             {.fd = wake, .events = POLLIN, .revents = 0}};
        (void)::poll(entries, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : kAcceptPollMillis);
        continue;
      }
      if (errno == EINTR || is_aborted_connection(errno)) continue;
      return fail_errno("Orvo daemon listener failed");
    }
    if (!reserve_slot(*live)) continue;  // closed unanswered by `socket` going out of scope

    ConnectionInputs inputs{
        .socket = std::move(socket),
        .token = token,
        .live_connections = live,
        .server = server,
        .shutdown = shutdown,
        .config = shared_config,
    };
    auto spawned = spawn_thread("orvo-daemon-connection",
                                [inputs = std::make_shared<ConnectionInputs>(std::move(inputs))]() mutable {
                                  run_connection_thread(std::move(*inputs));
                                });
    if (!spawned) {
      live->fetch_sub(1);
      return fail(std::move(spawned.error()).context("could not start Orvo daemon connection thread"));
    }
  }
}

}  // namespace orvo::daemon
