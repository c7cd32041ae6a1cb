// Feeds arbitrary bytes, as a DeepSeek Harness session's events, job lists
// and question requests, through the event translation, the jobs reader and
// the question reader. An array is taken as a run of events; any other
// value as one event, one "session/jobs" body and one "questions" array.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "json/text_reader.hpp"
#include "providers/deepseek/approvals.hpp"
#include "providers/deepseek/events.hpp"
#include "providers/deepseek/tools.hpp"

using namespace orvo;
using namespace orvo::providers::deepseek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!value) return 0;

  auto [events, receiver] = channel<protocol::RuntimeEvent>();
  DeepSeekDriverState state;
  state.turn_end_seqs = std::make_shared<DeepSeekTurnEnds>();
  state.turn_active = (data[0] & 1) != 0;
  const std::size_t initially_running = state.turn_active ? 1 : 0;
  const std::vector<json::Value> single{*value};
  const auto& run = value->is_array() ? value->as_array() : single;
  for (const auto& event : run) {
    const auto before = state.last_seq;
    const auto* view = event.is_object() ? event.find("view") : nullptr;
    translate_deepseek_event(event, view, events, state);
    // The last seq only grows, and a tool call is remembered per event at most.
    if (state.last_seq < before || state.tool_calls.size() > run.size()) std::abort();
  }
  std::size_t started = 0, finished = 0;
  while (auto event = receiver.try_recv()) {
    started += std::holds_alternative<protocol::runtime_event::TurnStarted>(*event);
    finished += std::holds_alternative<protocol::runtime_event::TurnFinished>(*event);
  }
  // Every finished turn was running.
  if (finished > started + initially_running) std::abort();

  const auto jobs = read_deepseek_jobs(*value, 42);
  for (const auto& item : jobs.items)
    if (!item.background || item.can_stop || (item.duration_ms && item.updated_at_ms < item.started_at_ms &&
                                              *item.duration_ms != 0))
      std::abort();

  if (const auto* questions = value->is_object() ? value->find("questions") : nullptr;
      questions && questions->is_array()) {
    std::vector<PendingDeepSeekQuestionAnswer> answers;
    std::size_t position = 0, shown = 0;
    while (auto question = next_deepseek_question(questions->as_array(), position, answers)) {
      ++shown;
      if (question->id.empty() || question->header.empty() || question->question.empty()) std::abort();
    }
    if (answers.size() != shown) std::abort();
  }
  return 0;
}
