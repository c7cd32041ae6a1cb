/*
 * Starts a provider's command line program for a short time, asks it for its slash commands and
 * converts the answer. Two kinds of run share the file. One-shot programs get no input, and their
 * whole output is parsed once they have exited successfully; the others exchange JSON lines
 * through ProbeChild, whose reader thread feeds a channel that the caller searches for the awaited
 * message. In both, the calling thread watches the deadline and the child's exit, and signals an
 * eventfd so that the reader stops even when a grandchild keeps the pipe open. The group is killed
 * and the child reaped before the reader is joined.
 */
#include "catalogs/command_probe.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <thread>

#include "base/unicode.hpp"
#include "catalogs/reported_commands.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "providers/common/command_env.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/json_lines.hpp"

namespace orvo::catalogs {

namespace fs = std::filesystem;
using protocol::ProviderKind;
using protocol::SlashCommand;
using SteadyClock = std::chrono::steady_clock;

namespace {

// How often a wait looks whether the child has ended meanwhile.
constexpr std::chrono::milliseconds kExitCheck{20};

// Looks without waiting. A negative descriptor counts as not readable, so a process without an
// exit descriptor is never reported as ended here.
bool readable_now(int fd) {
  if (fd < 0) return false;
  pollfd entry{fd, POLLIN, 0};
  int ready;
  do ready = ::poll(&entry, 1, 0);
  while (ready < 0 && errno == EINTR);
  // Also true when poll reports a hang-up or an error, not just data.
  return ready > 0;
}

// Receives until a message satisfies wanted, dropping the others for good. Yields nothing once the
// deadline passes or the channel is closed.
std::optional<json::Value> receive_matching(Receiver<json::Value>& messages, SteadyClock::time_point deadline,
                                            const std::function<bool(const json::Value&)>& wanted,
                                            const std::function<void()>& on_idle) {
  while (true) {
    const auto now = SteadyClock::now();
    // Checked before each receive, so that a steady flow of unwanted messages cannot stretch the
    // wait past the deadline.
    if (now >= deadline) return std::nullopt;
    auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    // With an idle hook the wait is cut into slices of at most 20 ms, so that the hook runs
    // regularly; with 5 ms left the slice is 5 ms. Without a hook one slice covers all the time
    // left.
    if (on_idle) slice = std::min<std::chrono::nanoseconds>(slice, kExitCheck);
    auto message = messages.recv_for(slice);
    if (message) {
      if (wanted(*message)) return std::move(*message);
      continue;
    }
    // Other errors mean that the slice ran out: the hook gets its turn and the loop goes on.
    if (message.error() == RecvError::disconnected) return std::nullopt;
    if (on_idle) on_idle();
  }
}

// One started program with its output reader. The reader stops once the
// stop descriptor is signalled, which happens as soon as the child is seen
// to have ended: the wait for an answer then ends with the output already
// written, however long a grandchild keeps the pipe.
class ProbeChild {
 public:
  // Sets the three standard streams itself, whatever the command held before. Yields null when the
  // stop descriptor or the process cannot be made, with no thread started by then.
  static std::unique_ptr<ProbeChild> start(platform::ProcessCommand command) {
    command.stdin_mode = platform::Stdio::pipe;
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::null;
    platform::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) return nullptr;
    auto process = platform::spawn(command);
    if (!process) return nullptr;
    // Plain new, because the constructor is private and make_unique could not reach it.
    return std::unique_ptr<ProbeChild>(new ProbeChild(std::move(*process), std::move(stop)));
  }

  ProbeChild(const ProbeChild&) = delete;
  ProbeChild& operator=(const ProbeChild&) = delete;
  // Lets callers return early at any step: the child is killed and the reader joined on every way
  // out.
  ~ProbeChild() { finish(); }

  Result<void> write(std::string_view bytes) { return platform::write_all(input_.get(), bytes); }
  Result<void> write_line(const json::Value& value) { return providers::write_json_line(input_.get(), value); }
  // The child then sees the end of its standard input; nothing can be written afterwards.
  void close_input() { input_.reset(); }

  // Takes an absolute deadline. Messages passed over here are gone, so a later call cannot find
  // them.
  std::optional<json::Value> await(SteadyClock::time_point deadline,
                                   const std::function<bool(const json::Value&)>& wanted) {
    if (!values_) return std::nullopt;
    return receive_matching(*values_, deadline, wanted, [this] {
      // Runs between slices. Once the child has exited, the reader is signalled a single time;
      // when the reader then drops its sender, the wait ends as disconnected, well before the
      // deadline.
      if (!stopped_ && readable_now(process_->exit_fd())) stop_reader();
    });
  }

  // Kills the group (the leader is not reaped before, so the kill cannot
  // reach a stranger), reaps the child, stops and joins the reader.
  void finish() {
    // An empty process_ marks a finished child, which makes a second call, such as the
    // destructor's after an explicit one, do nothing.
    if (!process_) return;
    (void)process_->kill_group();
    (void)process_->wait();
    input_.reset();
    stop_reader();
    values_.reset();
    // The reader polls the stop descriptor by its bare number, so it must be joined before stop_
    // is closed. Destroying a thread that is still joinable would also end the program.
    if (reader_.joinable()) reader_.join();
    process_.reset();
  }

 private:
  // The thread starts in the body, when every member has been initialised.
  ProbeChild(platform::Process process, platform::UniqueFd stop)
      : process_(std::move(process)), stop_(std::move(stop)) {
    input_ = process_->take_stdin();
    auto [sender, receiver] = channel<json::Value>();
    values_.emplace(std::move(receiver));
    // The thread owns the output pipe and the sender, so both are released when the reading
    // function returns.
    reader_ = std::thread(providers::read_json_lines_until_stopped, process_->take_stdout(), stop_.get(),
                          std::move(sender));
  }

  void stop_reader() {
    stopped_ = true;
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }

  // Set from construction until finish(); its presence also tells whether clean-up is still due.
  std::optional<platform::Process> process_;
  platform::UniqueFd stop_;
  platform::UniqueFd input_;
  // Emptied by finish(), after which await() returns nothing at once.
  std::optional<Receiver<json::Value>> values_;
  std::thread reader_;
  // Touched by the calling thread alone, so it needs no lock.
  bool stopped_ = false;
};

// The program runs in the project folder, so that what it looks up relative to its working
// directory is the project's.
platform::ProcessCommand probe_command(const fs::path& program, std::vector<std::string> args, const fs::path& folder,
                                       const platform::EnvLookup& env) {
  auto command = providers::new_child_command(program, env);
  command.args = std::move(args);
  command.working_dir = folder;
  return command;
}

// Claude Code, Pi and Oh My Pi: one request on standard input, closed, then
// the awaited value within the deadline.
struct StdioExchange {
  std::vector<std::string> args;
  // One extra variable for the child; without a value the environment is left as probe_command
  // made it.
  std::optional<std::pair<std::string, std::string>> env;
  std::string request;
  std::chrono::milliseconds deadline;
  // Recognises the answer among the other output lines.
  std::function<bool(const json::Value&)> awaited;
  // Converts the matched message, and is called after the child has ended.
  std::function<std::vector<SlashCommand>(const json::Value&)> read;
};

// Runs one exchange from start to clean-up. Nothing is returned when the program does not start,
// does not take the request or gives no matching answer; an empty list means that it answered
// without commands.
std::optional<std::vector<SlashCommand>> run_stdio_exchange(const StdioExchange& exchange, const fs::path& program,
                                                            const fs::path& folder, const platform::EnvLookup& env) {
  auto command = probe_command(program, exchange.args, folder, env);
  if (exchange.env) command.set_env(exchange.env->first, exchange.env->second);
  auto child = ProbeChild::start(std::move(command));
  if (!child) return std::nullopt;
  // On a failed write the unique_ptr's destructor kills and reaps the child.
  if (!child->write(exchange.request)) return std::nullopt;
  child->close_input();
  // The time starts when the request has been written and the input closed, not when the program
  // was started.
  auto answer = child->await(SteadyClock::now() + exchange.deadline, exchange.awaited);
  // Ends the child before the answer is converted; the answer is a value of its own and does not
  // depend on it.
  child->finish();
  if (!answer) return std::nullopt;
  return exchange.read(*answer);
}

std::string compact_line(const json::Value& value) { return json::to_string(value) + "\n"; }

// The members are copied in, because the elements of an initializer list are const and cannot be
// moved from.
json::Value object_of(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value object{json::Object{}};
  for (const auto& [key, value] : members) object.insert(key, value);
  return object;
}

// False both when the text differs and when the path holds no text.
bool has_text(const json::Value& value, std::string_view path, std::string_view text) {
  const std::string* found = providers::string_at(&value, path);
  return found && *found == text;
}

std::optional<std::vector<SlashCommand>> list_claude_commands(const fs::path& program, const fs::path& folder,
                                                              const ProbeDeadlines& deadlines,
                                                              const platform::EnvLookup& env) {
  StdioExchange exchange;
  exchange.args = {"--output-format",    "stream-json", "--verbose",           "--input-format",
                   "stream-json",        "--no-session-persistence", "--mcp-config", R"({"mcpServers":{}})",
                   "--strict-mcp-config", "--setting-sources=user,project,local"};
  exchange.env = {"ENABLE_CLAUDEAI_MCP_SERVERS", "false"};
  exchange.request = compact_line(object_of({{"type", "control_request"},
                                             {"request_id", command_catalog_request_id},
                                             {"request", object_of({{"subtype", "initialize"}})}}));
  exchange.deadline = deadlines.claude;
  // Both the type and the request id must match, so that a control response to something else is
  // passed over.
  exchange.awaited = [](const json::Value& value) {
    return has_text(value, "type", "control_response") &&
           has_text(value, "/response/request_id", command_catalog_request_id);
  };
  exchange.read = [](const json::Value& answer) {
    const json::Value* commands = providers::member_at(&answer, "/response/response/commands");
    // Falls back to a top-level member when the nested path is absent.
    if (!commands) commands = providers::member_at(&answer, "commands");
    return read_claude_reported_commands(commands);
  };
  return run_stdio_exchange(exchange, program, folder, env);
}

std::optional<std::vector<SlashCommand>> list_pi_commands(bool oh_my_pi, const fs::path& program,
                                                          const fs::path& folder, const ProbeDeadlines& deadlines,
                                                          const platform::EnvLookup& env) {
  StdioExchange exchange;
  exchange.deadline = deadlines.pi;
  if (oh_my_pi) {
    exchange.args = {"--mode", "rpc", "--no-session"};
    // The input is a lone line feed that asks for nothing by name. The answer is therefore known
    // by its type alone, with no request id to compare.
    exchange.request.assign(1, '\n');
    exchange.awaited = [](const json::Value& value) { return has_text(value, "type", "available_commands_update"); };
    exchange.read = [](const json::Value& answer) {
      return read_oh_my_pi_reported_commands(providers::member_at(&answer, "commands"));
    };
  } else {
    exchange.args = {"--mode", "rpc", "--no-session", "--offline"};
    exchange.env = {"PI_SKIP_VERSION_CHECK", "1"};
    exchange.request = compact_line(object_of({{"id", command_catalog_request_id}, {"type", "get_commands"}}));
    // An answer with this id but without a true success member does not match, so the wait goes on
    // until the output ends or time runs out.
    exchange.awaited = [](const json::Value& value) {
      return has_text(value, "id", command_catalog_request_id) &&
             providers::is_true(providers::member_at(&value, "success"));
    };
    exchange.read = [](const json::Value& answer) {
      return read_pi_reported_commands(providers::member_at(&answer, "/data/commands"));
    };
  }
  return run_stdio_exchange(exchange, program, folder, env);
}

// Amp and OpenCode: the member of a one-shot answer that lists commands.
std::optional<std::vector<SlashCommand>> list_one_shot_commands(
    const fs::path& program, std::vector<std::string> args, std::string_view member, const fs::path& folder,
    const std::function<std::vector<SlashCommand>(const json::Value*)>& read, const ProbeDeadlines& deadlines,
    const platform::EnvLookup& env) {
  auto answer = run_provider_json_command(program, args, folder, deadlines, env);
  if (!answer) return std::nullopt;
  // Passes a pointer into answer, which lives until the conversion is done.
  return read(providers::member(&*answer, member));
}

// Notifications carry no id and so never match; the type is checked first, so an id sent as text,
// such as "1", does not match 1.
bool answers_id(const json::Value& message, std::uint64_t id) {
  const json::Value* found = providers::member(&message, "id");
  return found && found->is_u64() && found->as_u64() == id;
}

}  // namespace

// Gives no idle hook, so the end of the program is noticed only through the channel closing.
// Messages with other ids are consumed on the way, which means that callers must await their
// answers in the order they want them.
std::optional<json::Value> wait_for_rpc_response(Receiver<json::Value>& messages, std::uint64_t id,
                                                 std::chrono::milliseconds limit) {
  return receive_matching(
      messages, SteadyClock::now() + limit, [id](const json::Value& message) { return answers_id(message, id); },
      {});
}

// Reads to the end of the output, or until stop_fd is readable and the pipe has nothing left. A
// negative stop_fd leaves out the poll and reads with plain blocking calls. Output over the cap
// gives nothing, not a shortened text.
std::optional<std::string> read_pipe_capped(platform::UniqueFd fd, int stop_fd) {
  std::string buffer;
  bool too_long = false;
  char chunk[8192];
  while (true) {
    if (stop_fd >= 0) {
      pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::nullopt;
      // Output is looked at before the stop signal: while the pipe has data or a hang-up to
      // report, the loop reads on, so what the child had already written is not lost.
      if (fds[0].revents == 0) break;  // stopped, and nothing left to read
    }
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    // Cannot underflow, since the append below never lets the buffer grow past the cap.
    const std::size_t room = max_probe_output_bytes - buffer.size();
    const std::size_t size = static_cast<std::size_t>(got);
    // With room for 100 bytes and 8192 read, 100 are kept and the flag is set. Reading continues
    // after that, so that a child with much to say is not held up on a full pipe.
    buffer.append(chunk, std::min(room, size));
    if (size > room) too_long = true;
  }
  if (too_long) return std::nullopt;
  return buffer;
}

// Runs the program to its end and parses its output. Only a run that ended by itself within the
// deadline, with a successful status and one complete JSON value, gives a result.
std::optional<json::Value> run_provider_json_command(const fs::path& program, const std::vector<std::string>& args,
                                                     const fs::path& folder, const ProbeDeadlines& deadlines,
                                                     const platform::EnvLookup& env) {
  auto command = probe_command(program, args, folder, env);
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::null;
  platform::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return std::nullopt;
  auto process = platform::spawn(command);
  if (!process) return std::nullopt;
  std::optional<std::string> output;
  // Reading on a second thread keeps the pipe flowing while this one watches the exit. The thread
  // alone writes output until the join, after which it may be read here.
  std::thread reader([&output, fd = process->take_stdout(), stop_fd = stop.get()]() mutable {
    output = read_pipe_capped(std::move(fd), stop_fd);
  });
  const auto deadline = SteadyClock::now() + deadlines.one_shot;
  bool ended = false;
  while (true) {
    // The poll on this entry uses a zero timeout, a mere look; the sleep at the end of the loop
    // sets the pace.
    pollfd entry{process->exit_fd(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (entry.fd < 0) {
      // No pidfd: look at the child by reaping it.
      auto status = process->try_wait();
      if (!status || *status) {
        // An error while looking leaves ended false, so that the run counts as failed; a status in
        // hand means that the child has exited.
        ended = status.has_value();
        break;
      }
    } else if (::poll(&entry, 1, 0) > 0) {
      ended = true;
      break;
    }
    // Comes after the look at the child, so an exit is still noticed in the round in which the
    // time runs out.
    if (left.count() <= 0) break;
    // Sleeps no longer than the time left: with 3 ms left and a longer poll interval it sleeps 3
    // ms.
    std::this_thread::sleep_for(std::min(left, deadlines.one_shot_poll));
  }
  // Whatever the outcome, the group goes; then the reader may stop waiting
  // for an end of output that a grandchild could withhold.
  (void)process->kill_group();
  auto status = process->wait();
  const std::uint64_t one = 1;
  (void)!::write(stop.get(), &one, sizeof one);
  // Must come before output is read and before stop is closed, since the thread uses both.
  reader.join();
  // A program killed at the deadline is refused through ended, even if its output looks complete.
  if (!ended || !status || !status->success() || !output) return std::nullopt;
  return parse_probe_output(*output);
}

// The output has to be one JSON value and nothing after it; a valid value followed by more text is
// refused as a whole.
std::optional<json::Value> parse_probe_output(std::string_view output) {
  json::TextReader text(output);
  auto value = text.parse_value();
  if (!value || !text.end()) return std::nullopt;
  return std::move(*value);
}

// A failed start or handshake gives nothing. After the handshake the two listings stand on their
// own: if one fails, the commands of the other are still returned.
std::optional<std::vector<SlashCommand>> list_codex_commands(const fs::path& program, const fs::path& folder,
                                                             const ProbeDeadlines& deadlines,
                                                             const platform::EnvLookup& env) {
  auto child = ProbeChild::start(probe_command(program, {"app-server", "--stdio"}, folder, env));
  if (!child) return std::nullopt;
  // Each wait has a fresh deadline counted from its own start, with a separate limit for the
  // handshake answer, id 0.
  const auto answer = [&](std::uint64_t id) {
    return child->await(SteadyClock::now() + (id == 0 ? deadlines.codex_start : deadlines.codex_answer),
                        [id](const json::Value& message) { return answers_id(message, id); });
  };
  // An absent id makes a notification. The result says whether the line was written, not whether
  // the server accepted it.
  const auto request = [&](const char* method, std::optional<std::uint64_t> id, json::Value params) {
    json::Value message{json::Object{}};
    message.insert("method", method);
    if (id) message.insert("id", *id);
    message.insert("params", std::move(params));
    return child->write_line(message).has_value();
  };
  // A path may hold bytes that are not UTF-8, which JSON text cannot carry. The same converted
  // text goes into the request and to the reader of the answer, so the two agree.
  const std::string folder_text = utf8_lossy(folder.native());
  if (!request("initialize", 0,
               object_of({{"clientInfo", object_of({{"name", "orvo"}, {"title", "Orvo"}, {"version", "0.1.0"}})},
                          {"capabilities", object_of({{"experimentalApi", true}})}})) ||
      !answer(0) || !request("initialized", std::nullopt, json::Object{}))
    return std::nullopt;
  std::vector<SlashCommand> commands;
  // Requests go out one after the other, each awaited before the next, because waiting for one id
  // drops messages with another.
  if (request("experimentalFeature/list", 1,
              object_of({{"cursor", nullptr}, {"limit", 500}, {"threadId", nullptr}})))
    if (auto features = answer(1)) commands = read_codex_feature_commands(*features);
  if (request("skills/list", 2, object_of({{"cwds", json::Array{folder_text}}})))
    if (auto skills = answer(2)) {
      auto found = read_codex_skill_commands(*skills, folder_text);
      // Skills follow the feature commands; names that occur in both lists are not merged here.
      commands.insert(commands.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
  child->finish();
  return commands;
}

// Picks the way to ask by provider. The kinds at the end are not asked and give nothing, which a
// caller cannot tell apart from a failed probe; an empty list, by contrast, is an answer.
std::optional<std::vector<SlashCommand>> list_cli_slash_commands(ProviderKind provider, const fs::path& program,
                                                                 const fs::path& project_root,
                                                                 const ProbeDeadlines& deadlines,
                                                                 const platform::EnvLookup& env) {
  switch (provider) {
    case ProviderKind::amp:
      return list_one_shot_commands(
          program, {"skill", "list", "--json"}, "skills", project_root,
          [](const json::Value* skills) { return read_amp_skill_commands(skills); }, deadlines, env);
    case ProviderKind::open_code:
      return list_one_shot_commands(
          program, {"debug", "config"}, "command", project_root,
          [](const json::Value* commands) { return read_opencode_config_commands(commands); }, deadlines, env);
    case ProviderKind::claude:
      return list_claude_commands(program, project_root, deadlines, env);
    case ProviderKind::codex:
      return list_codex_commands(program, project_root, deadlines, env);
    case ProviderKind::pi:
      return list_pi_commands(false, program, project_root, deadlines, env);
    case ProviderKind::oh_my_pi:
      return list_pi_commands(true, program, project_root, deadlines, env);
    case ProviderKind::cursor:
    case ProviderKind::deep_seek:
    case ProviderKind::fx:
    case ProviderKind::grok:
    case ProviderKind::kimi:
      break;
  }
  return std::nullopt;
}

}  // namespace orvo::catalogs
