// The title child of a new task and the exchange held with it.

#include "providers/codex/title.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "base/thread.hpp"
#include "json/text_reader.hpp"
#include "providers/codex/probe.hpp"
#include "providers/codex/requests.hpp"
#include "providers/codex/texts.hpp"
#include "providers/common/command_env.hpp"
#include "providers/common/driver_teardown.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/json_lines.hpp"
#include "providers/common/pipe_lines.hpp"

namespace orvo::providers::codex {

namespace {

// A message of the title thread: one naming another thread is not ours;
// one naming none counts only while our thread id is still unknown.
bool of_title_thread(const json::Value& message, const std::optional<std::string>& title_thread) {
  const auto* thread_id = string_at(&message, "/params/threadId");
  if (!thread_id) return !title_thread;
  return title_thread && *title_thread == *thread_id;
}

// The title thread counts as a driver child from before it is started
// until its child is reaped, so that shutdown's wait for driver children
// also covers a child about to be started.
class CountedTitleThread {
 public:
  CountedTitleThread() { note_driver_child_started(); }
  ~CountedTitleThread() { note_driver_child_ended(); }
  CountedTitleThread(const CountedTitleThread&) = delete;
  CountedTitleThread& operator=(const CountedTitleThread&) = delete;
};

}  // namespace

Result<std::string> generate_codex_title(CodexTitleRequest request, std::chrono::milliseconds budget) {
  ORVO_TRY_VOID(write_json_line(request.stdin_fd, codex_title_initialize_request()));
  ORVO_TRY_VOID(write_json_line(request.stdin_fd, codex_initialized_notification()));
  ORVO_TRY_VOID(write_json_line(request.stdin_fd, codex_title_thread_start(request.cwd.string())));
  const auto deadline = std::chrono::steady_clock::now() + budget;

  std::optional<std::string> title_thread;
  std::optional<std::string> answer;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("Codex title generation timed out");
    auto next = request.messages.recv_for(deadline - now);
    if (!next) {
      const char* reason = next.error() == RecvError::disconnected ? "the title server's output ended"
                                                                    : "no message before the deadline";
      return fail(Error(reason).context("Codex title generation stopped before completion"));
    }
    const json::Value& message = *next;
    if (!message.is_object()) continue;
    const auto* method = member(&message, "method");
    if (const auto* id = member(&message, "id"); !method && id && id->is_u64() && id->as_u64() == 1) {
      if (const auto* error = string_at(&message, "/error/message"))
        return fail("Codex could not open a title thread: " + *error);
      const auto* thread_id = string_at(&message, "/result/thread/id");
      if (!thread_id) return fail("Codex returned no title thread ID");
      title_thread = *thread_id;
      ORVO_TRY_VOID(write_json_line(request.stdin_fd, codex_title_turn_start(*title_thread, request.text)));
      continue;
    }
    if (const auto* id = member(&message, "id"); !method && id && id->is_u64() && id->as_u64() == 2) {
      // The title turn refused: no turn will complete.
      if (const auto* error = string_at(&message, "/error/message"))
        return fail("Codex refused the title turn: " + *error);
      continue;
    }
    if (!method || !method->is_string()) continue;
    const auto& name = method->as_string();
    if (name == "item/completed" && of_title_thread(message, title_thread)) {
      const auto* type = string_at(&message, "/params/item/type");
      const auto* text = string_at(&message, "/params/item/text");
      if (type && *type == "agentMessage" && text) answer = *text;
    } else if (name == "turn/completed" && of_title_thread(message, title_thread)) {
      const auto* status = string_at(&message, "/params/turn/status");
      if (status && *status == "completed") {
        auto title = answer ? clean_codex_title(*answer) : std::nullopt;
        if (!title) return fail("Codex returned an empty task title");
        return std::move(*title);
      }
      const auto* error = string_at(&message, "/params/turn/error/message");
      return fail("Codex title generation failed: " + (error ? *error : std::string("the title turn did not complete")));
    }
  }
}

namespace {

// The members of a message that the exchange reads; every other member is
// checked as json::parse checks it, and dropped unbuilt. The title child
// streams its whole turn, deltas and tool output included, and the exchange
// looks at a handful of fields of a few messages.
using json::TextReader;
using Kept = json::ReadResult<json::Value>;

Kept keep_whole(TextReader& r) { return r.parse_value(); }
Kept keep_error(TextReader& r) {
  return r.parse_kept({+[](std::string_view key) { return key == "message" ? &keep_whole : nullptr; }});
}
Kept keep_thread(TextReader& r) {
  return r.parse_kept({+[](std::string_view key) { return key == "id" ? &keep_whole : nullptr; }});
}
Kept keep_result(TextReader& r) {
  return r.parse_kept({+[](std::string_view key) { return key == "thread" ? &keep_thread : nullptr; }});
}
Kept keep_item(TextReader& r) {
  return r.parse_kept({+[](std::string_view key) { return key == "type" || key == "text" ? &keep_whole : nullptr; }});
}
Kept keep_turn(TextReader& r) {
  return r.parse_kept({+[](std::string_view key) -> TextReader::ValueReader {
    if (key == "status") return &keep_whole;
    return key == "error" ? &keep_error : nullptr;
  }});
}
Kept keep_params(TextReader& r) {
  return r.parse_kept({+[](std::string_view key) -> TextReader::ValueReader {
    if (key == "threadId") return &keep_whole;
    if (key == "item") return &keep_item;
    return key == "turn" ? &keep_turn : nullptr;
  }});
}
TextReader::ValueReader kept_message_member(std::string_view key) {
  if (key == "method" || key == "id") return &keep_whole;
  if (key == "error") return &keep_error;
  if (key == "result") return &keep_result;
  return key == "params" ? &keep_params : nullptr;
}

// Whether the exchange does anything with `message`: the answers to the
// thread and turn starts, and the completions of items and turns.
bool title_exchange_reads(const json::Value& message) {
  if (!message.is_object()) return false;
  const auto* method = member(&message, "method");
  if (!method) {
    const auto* id = member(&message, "id");
    return id && id->is_u64() && (id->as_u64() == 1 || id->as_u64() == 2);
  }
  return method->is_string() && (method->as_string() == "item/completed" || method->as_string() == "turn/completed");
}

}  // namespace

void read_title_stdout(platform::UniqueFd output, Sender<json::Value> messages, std::size_t max_line_bytes) {
  // A line past the limit ends the output, and with it the attempt.
  for_each_pipe_line(
      output.get(), max_line_bytes,
      [&](std::string_view line) {
        TextReader reader(line);
        auto value = reader.parse_kept({&kept_message_member});
        if (!value || !reader.end()) return;
        if (title_exchange_reads(*value)) (void)messages.send(std::move(*value));
      },
      nullptr);
}

namespace {

// The title thread's place in its task's title control: registered while
// the exchange runs, and done, with the waiting teardown told, at the end.
class TitleRegistration {
 public:
  explicit TitleRegistration(CodexTitleChild* control) : control_(control) {}
  ~TitleRegistration() {
    if (!control_) return;
    std::lock_guard lock(control_->mutex);
    control_->input_fd = -1;
    control_->child.reset();
    control_->running = false;
    control_->changed.notify_all();
  }
  TitleRegistration(const TitleRegistration&) = delete;
  TitleRegistration& operator=(const TitleRegistration&) = delete;

  // False when the task closed before the child was registered.
  bool enter(const std::shared_ptr<platform::Process>& child, int input_fd) {
    if (!control_) return true;
    std::lock_guard lock(control_->mutex);
    if (control_->closing) return false;
    control_->child = child;
    control_->input_fd = input_fd;
    return true;
  }
  // Before the input is closed: the teardown must not touch its number.
  void leave_input() {
    if (!control_) return;
    std::lock_guard lock(control_->mutex);
    control_->input_fd = -1;
  }

 private:
  CodexTitleChild* control_;
};

void run_title_child(CodexTitleInputs inputs) {
  TitleRegistration registration(inputs.control.get());
  auto command = new_child_command(inputs.executable);
  prepend_tool_dirs_to_path(command);
  command.args = codex_app_server_args(inputs.executable, inputs.timings.probe_bound);
  for (auto& argument : codex_config_overrides()) command.args.push_back(std::move(argument));
  command.working_dir = inputs.cwd;
  command.stdin_mode = command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::null;
  auto spawned = platform::spawn(command);
  if (!spawned) return;
  auto shared_child = std::make_shared<platform::Process>(std::move(*spawned));
  platform::Process& child = *shared_child;

  std::optional<std::string> title;
  auto input = child.take_stdin();
  auto output = child.take_stdout();
  if (input && output && registration.enter(shared_child, input.get())) {
    auto [sender, receiver] = channel<json::Value>();
    auto output_fd = std::make_shared<platform::UniqueFd>(std::move(output));
    auto reader = spawn_joinable_thread("orvo-codex-title-reader",
                                        [output_fd, sender = std::move(sender), max = inputs.timings.max_line_bytes]() mutable {
                                          read_title_stdout(std::move(*output_fd), std::move(sender), max);
                                        });
    if (reader) {
      auto generated = generate_codex_title(
          {input.get(), inputs.cwd, std::move(receiver), std::move(inputs.seed)}, inputs.timings.title_budget);
      if (generated) title = std::move(*generated);
    }
    // Codex ends once its input closes; the signals to its group are the
    // backstop, for a script that keeps the real program as its child.
    registration.leave_input();
    input.reset();
    stop_codex_child(child, inputs.timings);
    (void)child.wait();
    if (reader) reader->join();
  } else {
    input.reset();
    stop_codex_child(child, inputs.timings);
    (void)child.wait();
  }
  if (title) (void)inputs.commands.send(codex_command::TitleGenerated{std::move(*title)});
}

}  // namespace

void run_codex_title_process(CodexTitleInputs inputs) {
  CountedTitleThread counted;
  if (inputs.control) {
    std::lock_guard lock(inputs.control->mutex);
    if (inputs.control->closing) return;
    inputs.control->running = true;
  }
  run_title_child(std::move(inputs));
}

bool is_own_turn_start(const json::Value& message, CodexShared& shared) {
  if (!message.is_object()) return false;
  const auto* method = string_at(&message, "method");
  if (!method || *method != "turn/started") return false;
  const auto* thread_id = string_at(&message, "/params/threadId");
  std::lock_guard lock(shared.thread_id_mutex);
  return thread_id && shared.thread_id && *shared.thread_id == *thread_id;
}

void start_codex_title_once(const CodexReaderContext& context) {
  std::optional<std::string> seed;
  {
    std::lock_guard lock(context.shared->title_mutex);
    auto& title = context.shared->title_request;
    if (!title.wanted || title.started) return;
    seed = std::exchange(title.seed, std::nullopt);
    title.seed_request.reset();
    title.started = seed.has_value();
  }
  if (!seed) return;
  // The control lives in the shared cells, which the thread keeps alive.
  std::shared_ptr<CodexTitleChild> control(context.shared, &context.shared->title_child);
  {
    std::lock_guard lock(control->mutex);
    if (control->closing) return;
    control->running = true;
  }
  auto inputs = std::make_shared<CodexTitleInputs>(CodexTitleInputs{
      context.commands, context.executable, context.cwd, std::move(*seed), context.timings, control});
  auto counted = std::make_shared<CountedTitleThread>();
  auto started = spawn_thread("orvo-codex-title", [inputs, counted]() mutable {
    run_title_child(std::move(*inputs));
    counted.reset();
  });
  if (!started) {
    std::lock_guard lock(control->mutex);
    control->running = false;
    control->changed.notify_all();
  }
}

void stop_codex_title_child(CodexTitleChild& title, const CodexTimings& timings) {
  std::shared_ptr<platform::Process> child;
  {
    std::lock_guard lock(title.mutex);
    title.closing = true;
    if (!title.running) return;
    // The number stays the title thread's to close: only the pipe behind it
    // goes, so that the child sees its input end even while a write of the
    // title thread still holds the pipe.
    if (title.input_fd >= 0) {
      platform::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      if (null) (void)::dup3(null.get(), title.input_fd, O_CLOEXEC);
    }
    child = title.child;
  }
  if (child) stop_codex_child(*child, timings);
  std::unique_lock lock(title.mutex);
  title.changed.wait_for(lock, timings.term_after + timings.kill_after + std::chrono::seconds(2),
                         [&] { return !title.running; });
}

}  // namespace orvo::providers::codex
