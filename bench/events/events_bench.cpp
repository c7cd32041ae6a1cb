// Events per second from a RuntimeEvent to the finished `event` message text,
// for three typical streams: short text deltas, rich activities carrying a
// 200-line diff, and background-work upserts. Beside each, in the same run:
//   - nlohmann::ordered_json building the same payload as a tree and writing
//     the whole message (the widely used baseline);
//   - our own value tree: the payload parsed into a json::Value and the
//     message written from it (what carrying a value rather than written
//     text in a WireEvent costs).
// Every variant copies the event first, since the conversion consumes it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/server_message.hpp"
#include "json/json.hpp"
#include "protocol/runtime_event.hpp"

namespace {

using namespace orvo;
namespace ev = protocol::runtime_event;
using ojson = nlohmann::ordered_json;

// Each id is parsed once at start-up and the result dereferenced unchecked, so the literals must
// stay well-formed UUIDs. The ways of writing a message share these three, which lets their texts
// be compared byte for byte.
const Uuid kSession = *Uuid::parse("0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11");
const Uuid kRuntime = *Uuid::parse("a1b2c3d4-0000-4000-8000-00000000000f");
const Uuid kEpoch = *Uuid::parse("11111111-2222-4333-8444-555555555555");

std::string diff_of(int lines) {
  std::string diff = "@@ -1,200 +1,200 @@\n";
  for (int i = 0; i < lines; ++i) {
    diff += (i % 3 == 0 ? "-" : "+");
    // The quotes, the tab and the line feed all need escaping in JSON, so each diff line makes the
    // writers do escape work as well as plain copying.
    diff += "    const auto value_" + std::to_string(i) + " = compute(\"input\", " + std::to_string(i) + ");\t// note\n";
  }
  return diff;
}

protocol::RuntimeEvent text_delta() { return ev::TextDelta{"Hello, wor"}; }

protocol::RuntimeEvent rich_activity() {
  // Built on the first call and kept, since both the comparison at start-up and the benchmark ask
  // for this event. The event still gets its own copy of the text.
  static const std::string diff = diff_of(200);
  return ev::RichActivity{protocol::ActivityItem{
      .id = kSession,
      .source_id = "toolu_01ABCDEF",
      .kind = protocol::ActivityKind::file_change,
      .title = "Edit src/main.cpp",
      .detail = "src/main.cpp",
      .output = "Applied",
      .complete = true,
      .file_changes = {{.path = "src/main.cpp",
                        .additions = 134,
                        .deletions = 66,
                        .status = protocol::FileChangeStatus::modified,
                        .diff = diff}}}};
}

// g++ 12 false positive (GCC bug 80635): it sees the vectors of the variant's inactive alternatives destroyed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
protocol::RuntimeEvent upsert() {
  // Several optional fields, such as the duration and the exit code, are left unset on purpose of
  // coverage: the message then holds nulls beside strings, numbers and booleans.
  return ev::BackgroundWork{protocol::BackgroundWorkItem{.key = {protocol::BackgroundWorkKind::process, "bg-17"},
                                                         .title = "npm run dev",
                                                         .command = "npm run dev -- --port 5173",
                                                         .cwd = "/home/u/project",
                                                         .output = "VITE v5.0 ready in 312 ms\n  Local: http://x/\n",
                                                         .started_at_ms = 1765700000000,
                                                         .updated_at_ms = 1765700004321,
                                                         .background = true,
                                                         .can_stop = true,
                                                         .control_id = "ctl-17",
                                                         .status = protocol::BackgroundWorkStatus::running}};
}
#pragma GCC diagnostic pop

// ---- nlohmann: the same payloads built as trees -------------------------

ojson optional_text(const std::optional<std::string>& text) { return text ? ojson(*text) : ojson(nullptr); }

// The string converts to a JSON string, so this payload is a bare value and not an object.
ojson nlohmann_payload(const ev::TextDelta& e) { return e.text; }

// ordered_json writes keys in the order they were first assigned, so the order of these statements
// is part of the result: swapping two of them changes the text and makes same_text() fail.
ojson nlohmann_payload(const ev::RichActivity& e) {
  const auto& item = e.item;
  // Starts as an explicit array so that an item without file changes gives [] and not null.
  ojson changes = ojson::array();
  for (const auto& change : item.file_changes) {
    ojson c;
    c["path"] = change.path;
    // An unset optional of a change leaves its key out, whereas source_id and detail below are
    // written as null when unset.
    if (change.additions) c["additions"] = *change.additions;
    if (change.deletions) c["deletions"] = *change.deletions;
    // The value is a constant that fits the one status rich_activity() uses; an event with another
    // status would need a real mapping here. The same goes for the kind below.
    if (change.status) c["status"] = "modified";
    if (change.diff) c["diff"] = *change.diff;
    changes.push_back(std::move(c));
  }
  ojson o;
  o["id"] = item.id.to_string();
  o["source_id"] = optional_text(item.source_id);
  o["kind"] = "fileChange";
  o["title"] = item.title;
  o["detail"] = optional_text(item.detail);
  if (item.output) o["output"] = *item.output;
  o["failed"] = item.failed;
  o["complete"] = item.complete;
  o["file_changes"] = std::move(changes);
  return o;
}

ojson nlohmann_payload(const ev::BackgroundWork& e) {
  // Throws std::bad_variant_access if the update holds another alternative, so this overload
  // serves upserts only.
  const auto& item = std::get<protocol::BackgroundWorkItem>(e.update);
  ojson o;
  o["type"] = "upsert";
  // A braced list whose elements are all pairs starting with a string becomes an object, here with
  // two keys.
  o["key"] = ojson{{"kind", "process"}, {"providerId", item.key.provider_id}};
  o["title"] = item.title;
  o["detail"] = optional_text(item.detail);
  o["command"] = optional_text(item.command);
  o["cwd"] = optional_text(item.cwd);
  o["output"] = optional_text(item.output);
  o["outputTruncated"] = item.output_truncated;
  o["startedAtMs"] = item.started_at_ms;
  o["updatedAtMs"] = item.updated_at_ms;
  // Both branches are wrapped in ojson because a number and nullptr have no common type for the
  // conditional operator.
  o["durationMs"] = item.duration_ms ? ojson(*item.duration_ms) : ojson(nullptr);
  o["exitCode"] = item.exit_code ? ojson(*item.exit_code) : ojson(nullptr);
  o["background"] = item.background;
  o["canStop"] = item.can_stop;
  o["controlId"] = optional_text(item.control_id);
  o["originActivityId"] = optional_text(item.origin_activity_id);
  o["role"] = optional_text(item.role);
  o["model"] = optional_text(item.model);
  o["parentId"] = optional_text(item.parent_id);
  o["status"] = "running";
  return o;
}

const char* kind_of(const ev::TextDelta&) { return "textDelta"; }
const char* kind_of(const ev::RichActivity&) { return "richActivity"; }
const char* kind_of(const ev::BackgroundWork&) { return "backgroundWork"; }

// The overloads of nlohmann_payload() and kind_of() are picked by E at compile time, so a new
// event type needs one of each.
template <class E>
std::string nlohmann_message(const E& event, std::uint64_t sequence) {
  ojson message;
  message["type"] = "event";
  message["sessionId"] = kSession.to_string();
  message["runtimeId"] = kRuntime.to_string();
  message["epoch"] = kEpoch.to_string();
  message["sequence"] = sequence;
  message["event"] = ojson{{"kind", kind_of(event)}, {"payload", nlohmann_payload(event)}};
  // dump() without an indent writes no spaces or line breaks between tokens, which the byte
  // comparison relies on.
  return message.dump();
}

// ---- the three ways ------------------------------------------------------

std::string ours(protocol::RuntimeEvent event, std::uint64_t sequence) {
  // The parameter is already the caller's copy, so it can be moved from. The event must be one
  // that converts, as the result is dereferenced unchecked.
  auto wire = protocol::convert_runtime_event(std::move(event));
  return daemon::event_message_text(kSession, kRuntime, kEpoch, sequence,
                                    daemon::event_body_text(wire->kind, wire->payload));
}

std::string ours_value_tree(protocol::RuntimeEvent event, std::uint64_t sequence) {
  auto wire = protocol::convert_runtime_event(std::move(event));
  // The conversion yields the payload as text, so this way pays for parsing it back before the
  // message is written.
  auto payload = json::parse(wire->payload);
  return *daemon::serialize_server_message(
      daemon::EventMessage{kSession, kRuntime, kEpoch, sequence, wire->kind, std::move(*payload)});
}

// The values are passed as benchmark arguments and show up in the benchmark names, as in
// BM_TextDelta/0, so renumbering them changes which results get compared.
enum Way { kOurs = 0, kOursValueTree = 1, kNlohmann = 2 };

template <class E>
void run(benchmark::State& state, protocol::RuntimeEvent (*make)()) {
  // Made outside the timed loop, so building the sample is not measured. E must be the alternative
  // that `make` returns, or std::get throws.
  const auto event = make();
  const auto& typed = std::get<E>(event);
  std::uint64_t sequence = 0;
  // Summed per message because the length varies with the sequence number: going from 9 to 10 adds
  // one byte.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    switch (state.range(0)) {
      case kOurs: text = ours(event, ++sequence); break;
      case kOursValueTree: text = ours_value_tree(event, ++sequence); break;
      default: {
        const E copy = typed;  // as ours copies the event it consumes
        text = nlohmann_message(copy, ++sequence);
      }
    }
    bytes += text.size();
    // Keeps the compiler from dropping the work, as nothing else reads the text itself.
    benchmark::DoNotOptimize(text);
  }
  // One iteration is one event, so the items per second reported are events per second; the bytes
  // are those of the finished messages, not of the input.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(state.range(0) == kOurs ? "ours" : state.range(0) == kOursValueTree ? "ours via value tree" : "nlohmann");
}

void BM_TextDelta(benchmark::State& state) { run<ev::TextDelta>(state, text_delta); }
void BM_RichActivityDiff200(benchmark::State& state) { run<ev::RichActivity>(state, rich_activity); }
void BM_BackgroundWorkUpsert(benchmark::State& state) { run<ev::BackgroundWork>(state, upsert); }

// The three ways produce the same message before anything is timed.
bool same_text() {
  // Every sample is checked with sequence 1, whichever benchmarks the command line selects.
  for (auto make : {text_delta, rich_activity, upsert}) {
    const auto event = make();
    const auto a = ours(event, 1);
    const auto b = ours_value_tree(event, 1);
    const auto c = std::visit(
        [](const auto& e) -> std::string {
          using E = std::decay_t<decltype(e)>;
          // The visitor has to compile for every alternative of the variant, but payload builders
          // exist for three. Any other event gives an empty string, which counts as a difference
          // when compared with a non-empty message.
          if constexpr (std::is_same_v<E, ev::TextDelta> || std::is_same_v<E, ev::RichActivity> ||
                        std::is_same_v<E, ev::BackgroundWork>)
            return nlohmann_message(e, 1);
          else
            return {};
        },
        event);
    // Comparing both others with `a` is enough, since equality with it makes them equal to each
    // other.
    if (a != b || a != c) {
      std::fprintf(stderr, "messages differ:\n%s\n%s\n%s\n", a.c_str(), b.c_str(), c.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

// Each Arg registers one run, so the three ways for a stream are reported next to each other.
BENCHMARK(BM_TextDelta)->Arg(kOurs)->Arg(kOursValueTree)->Arg(kNlohmann);
BENCHMARK(BM_RichActivityDiff200)->Arg(kOurs)->Arg(kOursValueTree)->Arg(kNlohmann);
BENCHMARK(BM_BackgroundWorkUpsert)->Arg(kOurs)->Arg(kOursValueTree)->Arg(kNlohmann);

int main(int argc, char** argv) {
  // Runs before the flags are read, so a mismatch ends the program with status 1 and no timings
  // are printed.
  if (!same_text()) return 1;
  benchmark::Initialize(&argc, argv);
  // Initialize() removes the flags it knows from argv; anything left over is reported and stops
  // the run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
