#include "daemon/routing.hpp"

#include "base/thread.hpp"

namespace orvo::daemon {

namespace {

ResponseOutcome outcome_of(Result<ResponsePayload> result) {
  if (result) return ResponseOutcome::ok(std::move(*result));
  return ResponseOutcome::error(result.error().message());
}

}  // namespace

void route_request(const ServerContext& server, protocol::Request request, OutboundSender outbound,
                   std::uint64_t /*connection_id*/) {
  const Uuid request_id = request.request_id;
  auto job = std::make_shared<protocol::Request>(std::move(request));
  auto spawned = spawn_thread("orvo-daemon-request", [handler = server.handler, hub = server.hub, job, outbound] {
    RequestContext context{.hub = hub, .session_id = job->session_id, .runtime_id = job->runtime_id};
    const Uuid id = job->request_id;
    auto outcome = outcome_of(handler->handle(std::move(*job), std::move(context)));
    if (id.is_nil()) return;
    // The connection may be gone; its answer is then dropped.
    (void)outbound.send(ResponseMessage{.request_id = id, .outcome = std::move(outcome)});
  });
  if (!spawned && !request_id.is_nil()) {
    (void)outbound.send(ResponseMessage{
        .request_id = request_id,
        .outcome = ResponseOutcome::error("could not start daemon request worker: " + spawned.error().message())});
  }
}

}  // namespace orvo::daemon
