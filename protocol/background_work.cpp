/*
 * Describes background work to the json library: the status names, the key and item records, and
 * the tagged union that carries an update. A key recurs inside items, output deltas and failed
 * stops, and stands as a whole update for a stop request, so its two names reach nearly every
 * message. The bodies in the inner namespace have no define of their own and are reached through
 * the union at the end.
 */
#include "protocol/background_work.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

constexpr auto json_enum(json::Of<BackgroundWorkStatus>) {
  using E = BackgroundWorkStatus;
  // The quoted texts are what travels: an enumerator can be renamed without effect on the JSON,
  // while a changed text alters it.
  return json::enumeration("BackgroundWorkStatus", json::enum_value(E::starting, "starting"),
                           json::enum_value(E::running, "running"), json::enum_value(E::monitoring, "monitoring"),
                           json::enum_value(E::stopping, "stopping"), json::enum_value(E::completed, "completed"),
                           json::enum_value(E::failed, "failed"), json::enum_value(E::stopped, "stopped"),
                           json::enum_value(E::lost, "lost"));
}
ORVO_JSON_DEFINE(BackgroundWorkStatus);

constexpr auto json_record(json::Of<BackgroundWorkKey>) {
  return json::record("BackgroundWorkKey",
                      json::field("kind", &BackgroundWorkKey::kind),
                      json::field("providerId", &BackgroundWorkKey::provider_id));
}
ORVO_JSON_DEFINE(BackgroundWorkKey);

constexpr auto json_record(json::Of<BackgroundWorkItem>) {
  using T = BackgroundWorkItem;
  // No field here is marked omit_empty(), which is what keeps an absent value such as `exitCode`
  // in the JSON as null; adding the mark to one would drop its key.
  return json::record("BackgroundWorkItem",
                      json::field("key", &T::key),
                      json::field("title", &T::title),
                      json::field("detail", &T::detail),
                      json::field("command", &T::command),
                      json::field("cwd", &T::cwd),
                      json::field("output", &T::output),
                      json::field("outputTruncated", &T::output_truncated),
                      json::field("startedAtMs", &T::started_at_ms),
                      json::field("updatedAtMs", &T::updated_at_ms),
                      json::field("durationMs", &T::duration_ms),
                      json::field("exitCode", &T::exit_code),
                      json::field("background", &T::background),
                      json::field("canStop", &T::can_stop),
                      json::field("controlId", &T::control_id),
                      json::field("originActivityId", &T::origin_activity_id),
                      json::field("role", &T::role),
                      json::field("model", &T::model),
                      json::field("parentId", &T::parent_id),
                      json::field("status", &T::status));
}
ORVO_JSON_DEFINE(BackgroundWorkItem);

namespace background_work {

// This overload stands in the namespace of its type, where argument-dependent lookup on the
// json::Of argument can find it; the same goes for the three below.
constexpr auto json_record(json::Of<OutputDelta>) {
  return json::record("OutputDelta", json::field("key", &OutputDelta::key), json::field("delta", &OutputDelta::delta));
}
constexpr auto json_record(json::Of<ReconcileProcesses>) {
  return json::record("ReconcileProcesses", json::field("items", &ReconcileProcesses::items));
}
constexpr auto json_record(json::Of<ReconcileLive>) {
  return json::record("ReconcileLive", json::field("items", &ReconcileLive::items));
}
constexpr auto json_record(json::Of<StopFailed>) {
  return json::record("StopFailed", json::field("key", &StopFailed::key),
                      json::field("message", &StopFailed::message));
}

}  // namespace background_work

constexpr auto json_union(json::Of<BackgroundWorkUpdate>) {
  using namespace background_work;
  // The alternatives follow the order of the std::variant. The two reconcile bodies have the same
  // shape, so the tag alone tells them apart: an empty live list is
  // {"type":"reconcileLive","items":[]}.
  return json::union_of("BackgroundWorkUpdate", json::internally_tagged("type"),
                        json::struct_variant<BackgroundWorkItem>("upsert"),
                        json::struct_variant<OutputDelta>("outputDelta"),
                        json::struct_variant<ReconcileProcesses>("reconcileProcesses"),
                        json::struct_variant<ReconcileLive>("reconcileLive"),
                        json::struct_variant<BackgroundWorkKey>("stopRequested"),
                        json::struct_variant<StopFailed>("stopFailed"));
}
ORVO_JSON_DEFINE(BackgroundWorkUpdate);

}  // namespace orvo::protocol
