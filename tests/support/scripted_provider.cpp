/*
 * Runs a scripted agent program as a child process and drives it through the provider transport
 * interface. Each operation becomes one JSON line on the child's standard input. A reader thread
 * splits the child's output into lines and sorts them into three channels: start waits on the
 * ready signal, ask waits on the replies, and runtime events go to the sender the caller passed
 * in. The destructor and the reader share a flag that tells an expected end of output from a
 * crash. Further helpers read the log file back and stand in for the native fork services.
 */
#include "tests/support/scripted_provider.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include "base/channel.hpp"
#include "base/thread.hpp"
#include "providers/common/driver_teardown.hpp"
#include "json/json.hpp"
#include "platform/signals.hpp"
#include "protocol/background_work.hpp"
#include "protocol/computer_tool_request.hpp"
#include "protocol/provider.hpp"
#include "protocol/task_values.hpp"
#include "protocol/thread_goal.hpp"
#include "protocol/user_input_answer.hpp"

namespace orvo::test_support {

namespace {

using json::Object;
using json::Value;

// How long a start may take beyond the fake's scripted delay before the
// launcher gives up on it.
constexpr std::chrono::seconds ready_grace{30};
// How long the teardown lets the fake leave on its own after shutdown.
constexpr std::chrono::seconds shutdown_grace{5};

// A record that can't be turned into JSON becomes a default Value instead of an error, so the line
// is still sent and the gap shows up in the log.
template <class T>
Value record_value(const T& record) {
  auto value = json::to_value(record);
  return value ? std::move(*value) : Value();
}

// An absent option still yields a Value, so its key is written to the line either way and a test
// can look it up without first asking whether it was set.
template <class T>
Value optional_value(const std::optional<T>& value) {
  return value ? Value(*value) : Value();
}

// Starts the object for one operation. The "call" key matters beyond the child: scripted_calls
// picks its log lines by it.
Value call(std::string name) {
  Value v{Object{}};
  v.insert("call", std::move(name));
  return v;
}

// The options a start and apply_options share, which carry the same names.
template <class Options>
void insert_session_options(Value& v, const Options& options) {
  v.insert("mode", record_value(options.mode));
  v.insert("interactionMode", record_value(options.interaction_mode));
  v.insert("model", optional_value(options.model));
  v.insert("reasoningEffort", optional_value(options.reasoning_effort));
  v.insert("serviceTier", optional_value(options.service_tier));
  v.insert("contextWindow", optional_value(options.context_window));
}

// Builds the JSON passed to the child as its --start argument. The shared session options sit at
// the top level here, while apply_options nests the same keys under "options".
Value start_record(const providers::DriverStartOptions& options) {
  Value v{Object{}};
  v.insert("cursor", options.provider_cursor ? record_value(*options.provider_cursor) : Value());
  v.insert("binary", options.binary.string());
  v.insert("cwd", options.cwd.string());
  insert_session_options(v, options);
  v.insert("agentPreset", optional_value(options.agent_preset));
  v.insert("computerUseEnabled", options.computer_use_enabled);
  return v;
}

// Turns one line of output into a runtime event. An unknown event name gives nullopt, and the
// reader then drops the line without ending the stream.
std::optional<protocol::RuntimeEvent> runtime_event_of(const Value& line) {
  const Value* kind = line.find("event");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  // A missing or non-string member reads as an empty string, so an incomplete line still produces
  // its event.
  auto text = [&](std::string_view key) {
    const Value* v = line.find(key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
  };
  const std::string& name = kind->as_string();
  if (name == "turnStarted") return protocol::runtime_event::TurnStarted{};
  if (name == "textDelta") return protocol::runtime_event::TextDelta{text("text")};
  if (name == "steerAccepted") return protocol::runtime_event::SteerAccepted{text("message")};
  if (name == "turnFinished") {
    // Only a literal true counts as success; a missing member or one of another type makes the
    // turn a failed one.
    const Value* success = line.find("success");
    return protocol::runtime_event::TurnFinished{success != nullptr && success->is_bool() && success->as_bool(),
                                                 std::nullopt};
  }
  return std::nullopt;
}

// Reads the fake's output until it ends: the ready line goes to `ready`,
// everything else becomes runtime events.
void read_agent_output(platform::UniqueFd output, Sender<bool> ready, protocol::RuntimeEventSender events,
                       Sender<Value> replies, std::shared_ptr<std::atomic<bool>> shutting_down) {
  // Holds the bytes after the last newline between reads, since a read can stop anywhere in a
  // line. If "a\nb" arrives, "a" is handled, start becomes 2, and "b" stays here until the rest of
  // its line comes.
  std::string pending;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(output.get(), buffer, sizeof buffer);
    // A signal can interrupt the read without any output being lost, so it is tried again. Zero
    // (end of output) or another error ends the loop, and an unterminated last line is dropped
    // with it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      auto line = json::parse(std::string_view(pending).substr(start, end - start));
      // Output that isn't JSON is skipped, so stray text from the child doesn't stop the reader.
      if (!line) continue;
      // The ready line must be caught before runtime_event_of sees it, which doesn't know that
      // name and would drop it, leaving start to wait out its whole time limit.
      if (const Value* kind = line->find("event"); kind != nullptr && kind->is_string() && kind->as_string() == "ready") {
        (void)ready.send(true);
      } else if (line->find("reply") != nullptr) {
        (void)replies.send(std::move(*line));
      } else if (auto event = runtime_event_of(*line)) {
        (void)events.send(std::move(*event));
      }
    }
    // Done once per read, after all complete lines are handled: start is then just past the last
    // newline, or 0 if there was none, in which case nothing is removed.
    pending.erase(0, start);
  }
  // During a teardown the end of output is expected, so the exit is reported only if nobody has
  // set the flag. The senders go when this function returns, which also ends a wait in ask.
  if (!shutting_down->load()) (void)events.send(protocol::runtime_event::ProcessExited{});
}

// Returns the log's lines that hold the given key, in file order. One log mixes calls, opens and
// native forks, so the key does the sorting. Lines that don't parse are skipped, and a log that
// can't be opened gives an empty list.
std::vector<Value> logged_lines(const std::filesystem::path& log, std::string_view key) {
  std::vector<Value> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto value = json::parse(line);
    if (value && value->find(key) != nullptr) out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace

// Spawns the child, builds the transport, starts the reader and then waits for ready. A transport
// is handed out only after the child has reported, so callers never see one that is still opening.
Result<std::shared_ptr<ScriptedTransport>> ScriptedTransport::start(const std::filesystem::path& agent_program,
                                                                     const std::filesystem::path& log,
                                                                     const ScriptedAgentOptions& agent_options,
                                                                     providers::DriverStartOptions options,
                                                                     protocol::RuntimeEventSender events) {
  // A fake that died leaves a closed pipe; the write must fail, not kill the test.
  platform::ignore_sigpipe();
  // The start options travel as one JSON argument on the command line, so the child has them
  // before it reads any input.
  platform::ProcessCommand command(agent_program);
  command.args = {"--log", log.string(), "--open-delay-ms", std::to_string(agent_options.open_delay.count()),
                  "--start", json::to_string(start_record(options))};
  command.stdin_mode = platform::Stdio::pipe;
  command.stdout_mode = platform::Stdio::pipe;
  auto process = platform::spawn(command);
  // The cause is part of the answer's text: a test tells a want of
  // descriptors from a slow start by it.
  if (!process) return fail("could not start the scripted agent: " + process.error().diagnostic());
  // Both pipe ends are taken out before the process is moved into the transport: the transport
  // keeps the input for its calls and the reader thread gets the output.
  platform::UniqueFd input = process->take_stdin();
  platform::UniqueFd output = process->take_stdout();
  auto shutting_down = std::make_shared<std::atomic<bool>>(false);
  auto [reply_sender, reply_receiver] = channel<Value>();
  // The transport exists before the reader is started, so each failure below runs its destructor,
  // which shuts the child down and waits for it.
  std::shared_ptr<ScriptedTransport> transport(new ScriptedTransport(std::move(*process), std::move(input),
                                                                     agent_options, shutting_down,
                                                                     options.provider_cursor, std::move(reply_receiver)));

  auto [ready_sender, ready_receiver] = channel<bool>();
  auto reader = spawn_thread("orvo-scripted-agent-reader",
                             [output = std::make_shared<platform::UniqueFd>(std::move(output)),
                              ready = std::move(ready_sender), events = std::move(events),
                              replies = std::move(reply_sender), shutting_down]() mutable {
                               read_agent_output(std::move(*output), std::move(ready), std::move(events),
                                                 std::move(replies), std::move(shutting_down));
                             });
  if (!reader) return std::unexpected(std::move(reader.error()));
  // The scripted delay is added to the grace, so a long delay doesn't use it up: with an open
  // delay of 2000 ms the limit is 32 seconds.
  auto ready = ready_receiver.recv_for(agent_options.open_delay + ready_grace);
  if (!ready) {
    // Set before the transport is torn down, so the child's exit during that teardown isn't
    // reported as ProcessExited on top of the failure returned here.
    shutting_down->store(true);
    return fail("the scripted agent did not report ready");
  }
  return transport;
}

// The initialisers follow the order in which the members are declared. pid_ has to come after
// process_, because it reads the member and not the parameter, which has been moved from by then.
ScriptedTransport::ScriptedTransport(platform::Process process, platform::UniqueFd input,
                                     const ScriptedAgentOptions& agent_options,
                                     std::shared_ptr<std::atomic<bool>> shutting_down,
                                     std::optional<protocol::ProviderResumeCursor> cursor,
                                     Receiver<Value> replies)
    : process_(std::move(process)),
      pid_(process_.pid()),
      apply_options_result_(agent_options.apply_options_result),
      native_fork_(agent_options.native_fork),
      cursor_(std::move(cursor)),
      replies_(std::move(replies)),
      shutting_down_(std::move(shutting_down)),
      input_(std::move(input)) {}

// The order matters. The flag goes first, so the reader treats the end of output as expected; then
// the shutdown line is sent, and only then is the input closed, since send_call drops anything
// written after that.
ScriptedTransport::~ScriptedTransport() {
  shutting_down_->store(true);
  send_call(call("shutdown"));
  {
    // Closing the pipe gives the child an end of input as a second sign to leave, in case the
    // shutdown line didn't reach it.
    std::lock_guard lock(input_mutex_);
    input_ = platform::UniqueFd();
  }
  (void)process_.wait_for(shutdown_grace);
  // Runs whether or not the wait above saw the child leave in its five seconds.
  providers::wait_for_child_exit(process_);
}

// Writes one call as one line. The lock is held over the whole loop, because a pipe may take only
// part of a long line and a second caller's bytes could otherwise land in the middle of it.
void ScriptedTransport::send_call(Value value) {
  std::string line = json::to_string(value);
  line += '\n';
  std::lock_guard lock(input_mutex_);
  // The destructor empties input_ under the same lock, so a call that comes after that is dropped
  // here.
  if (!input_) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(input_.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the fake is gone: the call is dropped, as a driver's would be
    // Moves past what was accepted: if 100 of 250 bytes went out, the next write starts at byte
    // 100.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ScriptedTransport::prompt(std::string text) {
  Value v = call("prompt");
  v.insert("text", std::move(text));
  send_call(std::move(v));
}

void ScriptedTransport::steer(std::string text) {
  Value v = call("steer");
  v.insert("text", std::move(text));
  send_call(std::move(v));
}

// These calls have no arguments, so the name alone is the whole line. They return once it is
// written and don't wait for the child to act.
void ScriptedTransport::cancel() { send_call(call("cancel")); }
void ScriptedTransport::cancel_computer_use() { send_call(call("cancel_computer_use")); }
void ScriptedTransport::refresh_background_work() { send_call(call("refresh_background_work")); }

void ScriptedTransport::stop_background_work(protocol::BackgroundWorkKey key, std::string control_id) {
  Value v = call("stop_background_work");
  v.insert("key", record_value(key));
  v.insert("controlId", std::move(control_id));
  send_call(std::move(v));
}

void ScriptedTransport::respond(std::string request_id, std::string option_id) {
  Value v = call("respond");
  v.insert("requestId", std::move(request_id));
  v.insert("optionId", std::move(option_id));
  send_call(std::move(v));
}

void ScriptedTransport::respond_user_input(std::string request_id, std::vector<protocol::UserInputAnswer> answers) {
  Value v = call("respond_user_input");
  v.insert("requestId", std::move(request_id));
  v.insert("answers", record_value(answers));
  send_call(std::move(v));
}

void ScriptedTransport::goal(protocol::GoalOperation operation) {
  Value v = call("goal");
  v.insert("operation", record_value(operation));
  send_call(std::move(v));
}

void ScriptedTransport::run_computer_tool(protocol::WireComputerToolRequest request) {
  Value v = call("run_computer_tool");
  v.insert("request", record_value(request));
  send_call(std::move(v));
}

void ScriptedTransport::reject_computer_tool(protocol::WireComputerToolRequest request, std::string reason) {
  Value v = call("reject_computer_tool");
  v.insert("request", record_value(request));
  v.insert("reason", std::move(reason));
  send_call(std::move(v));
}

// The answer is the one fixed in ScriptedAgentOptions, not something the child says: the line is
// sent for the log and no reply is awaited.
bool ScriptedTransport::apply_options(providers::SessionOptions options) {
  Value fields{Object{}};
  insert_session_options(fields, options);
  Value v = call("apply_options");
  v.insert("options", std::move(fields));
  send_call(std::move(v));
  return apply_options_result_;
}

// The lock is held from sending to receiving. Replies are matched to questions by order alone, so
// two questions under way at once could take each other's answers.
Result<Value> ScriptedTransport::ask(Value question) {
  std::lock_guard lock(ask_mutex_);
  send_call(std::move(question));
  // No time limit: a test may hold the fake's answer as long as it likes.
  auto reply = replies_.recv();
  if (!reply) return fail("the scripted agent ended without answering");
  // A reply with a string under "error" is a scripted refusal, and its text becomes the error's
  // text.
  if (const Value* refusal = reply->find("error"); refusal != nullptr && refusal->is_string()) {
    return fail(refusal->as_string());
  }
  return std::move(*reply);
}

// Works on a copy and leaves cursor_ alone, so suffixes don't pile up: with a start id of "s1", a
// rollback by 1 and then by 2 give "s1-rollback-1" and "s1-rollback-2". Without a start cursor the
// base id is "scripted".
protocol::ProviderResumeCursor ScriptedTransport::derived_cursor(std::string_view suffix) const {
  protocol::ProviderResumeCursor cursor = cursor_.value_or(protocol::CodexResumeCursor{"scripted"});
  std::visit(
      [&](auto& c) {
        // Resume cursors name their id either thread_id or session_id. A new cursor type with
        // neither fails to compile here.
        if constexpr (requires { c.thread_id; }) c.thread_id += suffix;
        else c.session_id += suffix;
      },
      cursor);
  return cursor;
}

// The child only has to agree; the content of its reply is ignored and the new cursor is worked
// out here. A refusal or a child that ended is returned as the error.
Result<std::optional<protocol::ProviderResumeCursor>> ScriptedTransport::rollback(std::uint64_t turns) {
  if (!native_fork_) return providers::ProviderTransport::rollback(turns);
  Value v = call("rollback");
  v.insert("turns", turns);
  (void)ORVO_TRY(ask(std::move(v)));
  return std::optional(derived_cursor("-rollback-" + std::to_string(turns)));
}

// Follows the same path as rollback, but a fork always yields a cursor, so the result isn't
// optional.
Result<protocol::ProviderResumeCursor> ScriptedTransport::fork(std::uint64_t turns_to_remove) {
  if (!native_fork_) return providers::ProviderTransport::fork(turns_to_remove);
  Value v = call("fork");
  v.insert("turns", turns_to_remove);
  (void)ORVO_TRY(ask(std::move(v)));
  return derived_cursor("-fork-" + std::to_string(turns_to_remove));
}

std::filesystem::path scripted_agent_program() { return ORVO_SCRIPTED_AGENT_PROGRAM; }

providers::ProviderLauncher scripted_launcher(std::filesystem::path agent_program, std::filesystem::path log,
                                         ScriptedAgentOptions agent_options) {
  // The paths are captured by value, because the launcher is kept and may be called many times
  // after this function has returned. Each call starts a child of its own.
  return [agent_program = std::move(agent_program), log = std::move(log), agent_options](
             providers::DriverStartOptions options,
             protocol::RuntimeEventSender events) -> Result<std::shared_ptr<providers::ProviderTransport>> {
    auto transport = ScriptedTransport::start(agent_program, log, agent_options, std::move(options), std::move(events));
    if (!transport) return std::unexpected(std::move(transport.error()));
    return std::shared_ptr<providers::ProviderTransport>(std::move(*transport));
  };
}

providers::ProviderLaunchers scripted_launchers(std::filesystem::path agent_program, std::filesystem::path log) {
  return scripted_launchers(std::move(agent_program), std::move(log), ScriptedAgentOptions{});
}

providers::ProviderLaunchers scripted_launchers(std::filesystem::path agent_program, std::filesystem::path log,
                                           ScriptedAgentOptions agent_options) {
  providers::ProviderLaunchers launchers;
  // Each row gets its own copies but the same log path, so the calls of different providers end up
  // in one file.
  for (auto& row : launchers.rows) row = scripted_launcher(agent_program, log, agent_options);
  return launchers;
}

providers::NativeForkServices scripted_native_forks(std::filesystem::path log) {
  using Fork = protocol::ProviderSessionForkResult;
  // Shared first step of the services below. The stream is a temporary, so the line is flushed and
  // the file closed before the refusal is looked up, and a refused request is logged too.
  auto logged = [log](protocol::ProviderSessionForkRequest request) -> Result<void> {
    Value line{Object{}};
    line.insert("nativeFork", record_value(request));
    std::ofstream(log, std::ios::app) << json::to_string(line) << '\n';
    // Read at each request, so a test can switch refusals on and off between forks. Any set value
    // refuses.
    if (const char* refusal = std::getenv("ORVO_SCRIPTED_FORK_REFUSE")) return fail(refusal);
    return {};
  };
  namespace fr = protocol::fork_request;
  providers::NativeForkServices services;
  services.claude = [logged](fr::Claude request) -> Result<Fork> {
    ORVO_TRY_VOID(logged(request));
    // Without a resume point the cut is made from the turn count: for 3 turns it is "r3", and the
    // new cursor then resumes at "copy-r3".
    const std::string cut = request.resume_at.value_or("r" + std::to_string(request.turn_count));
    Fork fork{.cursor = protocol::ClaudeResumeCursor{request.session_id + "-copy", "copy-" + cut},
              .message_ids = {{cut, "copy-" + cut}},
              .source_resume_at = cut};
    // emplace leaves an existing key alone, so a cut such as "r3" keeps the entry made above,
    // which holds the same value.
    for (int i = 1; i <= 9; ++i) fork.message_ids.emplace("r" + std::to_string(i), "copy-r" + std::to_string(i));
    return fork;
  };
  services.amp = [logged](fr::Amp request) -> Result<Fork> {
    ORVO_TRY_VOID(logged(request));
    return Fork{.cursor = protocol::AmpResumeCursor{request.thread_id + "-copy", request.fork_context}};
  };
  services.cursor = [logged](fr::Cursor request) -> Result<Fork> {
    // Read first, because the request is moved into the log call on the next line.
    const std::uint64_t turns = request.turn_count;
    ORVO_TRY_VOID(logged(std::move(request)));
    return Fork{.cursor = protocol::CursorResumeCursor{"", "context of " + std::to_string(turns) + " turns"}};
  };
  services.open_code = [logged](fr::OpenCode request) -> Result<Fork> {
    ORVO_TRY_VOID(logged(request));
    return Fork{.cursor = protocol::OpenCodeResumeCursor{request.session_id + "-copy"}};
  };
  services.grok = [logged](fr::Grok request) -> Result<Fork> {
    ORVO_TRY_VOID(logged(request));
    return Fork{.cursor = protocol::GrokResumeCursor{request.session_id + "-copy"}};
  };
  return services;
}

// Unwraps the requests from their log lines. The find can't give null here, since logged_lines
// kept only lines with this key; scripted_calls and scripted_opens return whole lines instead.
std::vector<Value> scripted_native_fork_requests(const std::filesystem::path& log) {
  std::vector<Value> requests;
  for (auto& line : logged_lines(log, "nativeFork")) requests.push_back(*line.find("nativeFork"));
  return requests;
}

std::vector<Value> scripted_calls(const std::filesystem::path& log) { return logged_lines(log, "call"); }
std::vector<Value> scripted_opens(const std::filesystem::path& log) { return logged_lines(log, "open"); }

}  // namespace orvo::test_support
