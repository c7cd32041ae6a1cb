#include "daemon/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/thread.hpp"
#include "daemon/admission.hpp"
#include "daemon/connection.hpp"
#include "daemon/diagnostics.hpp"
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

// Failures of accept(2) that say the process or the system is short of
// descriptors or memory for now; any local program can cause them by
// holding connections, so they pause accepting instead of ending the daemon.
bool is_resource_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Waits up to `millis` for the shutdown flag.
void pause_for(const ShutdownFlag& shutdown, int millis) {
  const int wake = shutdown.wake_fd();
  if (wake < 0) {
    pollfd none{.fd = -1, .events = 0, .revents = 0};
    (void)::poll(&none, 0, millis);
    return;
  }
  pollfd entry{.fd = wake, .events = POLLIN, .revents = 0};
  (void)::poll(&entry, 1, millis);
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
  auto admission = std::make_shared<Admission>(live, kMaxConnections);
  // Set while accept(2) fails for want of descriptors or memory: one line
  // per such run of failures.
  bool short_of_resources = false;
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
      if (is_resource_shortage(errno)) {
        if (!short_of_resources) {
          write_diagnostic_line("orvo-daemon paused accepting connections: " + Error::from_errno(errno).diagnostic() +
                                "\n");
          short_of_resources = true;
        }
        // The connection stays in the backlog; a descriptor freed meanwhile
        // lets the next try take it.
        pause_for(shutdown, kResourcePauseMillis);
        continue;
      }
      return fail_errno("Orvo daemon listener failed");
    }
    short_of_resources = false;
    char first_byte = 0;
    const bool spoke = ::recv(socket.get(), &first_byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    auto pending = admission->admit(spoke);
    if (!pending) continue;  // closed unanswered by `socket` going out of scope

    ConnectionInputs inputs{
        .socket = std::move(socket),
        .token = token,
        .live_connections = live,
        .server = server,
        .shutdown = shutdown,
        .config = shared_config,
        .admission = admission,
        .pending = std::move(pending),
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
