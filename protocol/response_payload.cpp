#include "protocol/response_payload.hpp"

#include "json/json.hpp"

namespace orvo::protocol {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

void write_response_payload(json::Writer& out, const ResponsePayload& payload) {
  out.begin_object();
  out.key("type");
  std::visit(Overloaded{
                 [&](const AckPayload&) { out.string("ack"); },
                 [&](const SessionRuntimePayload& runtime) {
                   out.string("sessionRuntime");
                   out.key("runtimeId");
                   json::write(out, runtime.runtime_id);
                   out.key("supportsSteer");
                   out.boolean(runtime.supports_steer);
                 },
                 [&](const StartedPayload& started) {
                   out.string("started");
                   out.key("supportsSteer");
                   out.boolean(started.supports_steer);
                 },
                 [&](const TaskStatePayload& state) {
                   out.string("taskState");
                   out.key("projects");
                   json::write(out, state.projects);
                   out.key("sessions");
                   json::write(out, state.sessions);
                   out.key("defaultCwd");
                   out.path(state.default_cwd);
                   out.key("projectlessRoot");
                   json::write(out, state.projectless_root);
                 },
                 [&](const TaskStateSavedPayload& saved) {
                   out.string("taskStateSaved");
                   out.key("sessions");
                   json::write(out, saved.sessions);
                 },
             },
             payload);
  out.end_object();
}

}  // namespace orvo::protocol
