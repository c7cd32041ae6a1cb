#include "providers/pi/driver.hpp"

#include <atomic>
#include <memory>

#include "base/unicode.hpp"
#include "messages/lookup.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/json_lines.hpp"
#include "providers/pi/session_copy.hpp"
#include "providers/pi/session_file.hpp"

namespace orvo::providers::pi {

namespace rt = protocol::runtime_event;

namespace {

std::optional<std::uint64_t> whole_number(const json::Value* value) {
  if (value && value->is_u64()) return value->as_u64();
  return std::nullopt;
}

class PiDriver {
 public:
  explicit PiDriver(PiDriverContext& context)
      : context_(context),
        rpc_{context.input.get(), context.pending.get(), &counter_, context.timings.rpc_timeout},
        model_(context.model),
        thinking_level_(context.reasoning_effort) {}

  // False when the start-up failed and the driver must end.
  bool start() {
    if (context_.variant.oh_my_pi) {
      auto command = rpc_command("negotiate_protocol");
      command.insert("protocolVersion", json::Value(std::uint64_t{2}));
      if (auto reply = call(std::move(command)); !reply) return initialisation_failed(reply.error());
    }
    if (auto reply = call(rpc_command("get_state")); !reply) return initialisation_failed(reply.error());
    std::optional<std::filesystem::path> kept;
    // Pi writes a session's file only once the session has an answer: a
    // resume without a file has nothing to lose and opens a new session.
    bool resumes_a_file = false;
    if (context_.resume_session_file) {
      std::error_code ignored;
      resumes_a_file = std::filesystem::exists(*context_.resume_session_file, ignored);
      // Pi writes a new session over a file it cannot read: the user's
      // bytes are copied aside before it sees the file.
      auto aside = keep_unreadable_pi_session(*context_.resume_session_file);
      if (!aside) return initialisation_failed(aside.error().diagnostic());
      kept = std::move(*aside);
      auto command = rpc_command("switch_session");
      command.insert("sessionPath", json::Value(context_.resume_session_file->string()));
      auto reply = call(std::move(command));
      if (!reply) return initialisation_failed(reply.error());
      if (is_true(member_at(&*reply, "/data/cancelled")))
        return initialisation_failed(std::string(name()) + " session switch was cancelled");
    }
    if (context_.model) {
      auto split = split_pi_model_id(*context_.model);
      if (!split) return initialisation_failed(split.error());
      if (auto reply = call(set_model_command(*split)); !reply) return initialisation_failed(reply.error());
    }
    if (context_.reasoning_effort) {
      if (auto reply = call(thinking_command(*context_.reasoning_effort)); !reply)
        return initialisation_failed(reply.error());
    }
    auto state = call(rpc_command("get_state"));
    if (!state) return initialisation_failed(state.error());
    auto cursor = read_pi_session_cursor(*state, context_.variant);
    if (!cursor) {
      send(rt::Error{text("errors.provider_no_session_id")});
      send(rt::TurnFinished{false, text("errors.provider_initialize_session")});
      return false;
    }
    cursor_ = std::move(*cursor);
    if (resumes_a_file && context_.resume_session_id) {
      // A session Pi could not open comes back as a new one under another id.
      const auto& opened = protocol::get_resume_cursor_id(cursor_);
      if (opened != *context_.resume_session_id) {
        std::string error = std::string(name()) + " opened session " + opened + " instead of " +
                            *context_.resume_session_id;
        if (kept) error += "; the damaged session file was copied to " + kept->string();
        return initialisation_failed(error);
      }
    }
    context_.turns->open_session(protocol::get_resume_cursor_id(cursor_), resumes_a_file);

    auto stats = call(rpc_command("get_session_stats"));
    const json::Value* usage = stats ? member_at(&*stats, "/data/contextUsage") : nullptr;
    const auto model_window = whole_number(member_at(&*state, "/data/model/contextWindow"));
    auto tokens = whole_number(member(usage, "tokens"));
    auto window = whole_number(member(usage, "contextWindow"));
    if (!window) window = model_window;
    if (window == 0u) window.reset();
    // A reported window of 0 gives way to the model's own only when no
    // tokens came with it.
    if (!tokens && !window && model_window && *model_window != 0) window = model_window;

    send(rt::Connected{cursor_});
    if (tokens || window) send(rt::UsageUpdated{tokens, window});
    if (const auto* session_name = string_at(&*state, "/data/sessionName"); session_name && !is_blank(*session_name))
      send(rt::AutoTitleUpdated{*session_name});
    return true;
  }

  // False once the driver must end.
  bool handle(PiDriverCommand& command) {
    return std::visit([this](auto& c) { return on(c); }, command);
  }

 private:
  bool on(pi_command::Prompt& c) {
    // Taken before Pi sees the prompt: whether a turn runs, and how many
    // began so far.
    const auto idle = context_.turns->idle_mark();
    auto command = rpc_command("prompt");
    command.insert("message", json::Value(std::move(c.text)));
    // Pi refuses a prompt during a turn unless told how to queue it; queued
    // this way it is answered inside the running turn, which ends once
    // after it. An idle Pi runs the prompt at once whatever this says.
    command.insert("streamingBehavior", json::Value("followUp"));
    if (auto reply = call(std::move(command)); !reply) {
      send(rt::Error{text("errors.provider_rejected_prompt_detail", reply.error())});
      // A turn the reader holds open ends by itself.
      if (!context_.turns->turn_open()) send(rt::TurnFinished{false, text("errors.provider_rejected_prompt")});
    } else if (idle && !context_.variant.oh_my_pi) {
      end_turn_without_run(*idle);
    }
    return true;
  }

  // An extension command runs before Pi answers its prompt and may start
  // no run; then no event of Pi's would ever end the task's turn. Pi
  // answers a prompt that does start a run just before the run's first
  // event, so the answer alone does not tell. A get_state sent now is
  // answered once a run the prompt started has begun (unless an extension
  // holds the run back on purpose; that run then becomes a turn of its
  // own): its agent_start came first, or Pi says it streams. The answer is
  // judged where it stands in Pi's output, ahead of every later event.
  void end_turn_without_run(std::uint64_t idle) {
    auto judge = [events = context_.events, turns = context_.turns, idle](const PiRpcReply& reply) {
      if (turns->idle_mark() != idle) return;
      if (reply && is_true(member_at(&*reply, "/data/isStreaming"))) return;
      (void)events.send(rt::TurnFinished{true, std::nullopt});
    };
    (void)call_pi_rpc(rpc_, rpc_command("get_state"), judge);
  }

  bool on(pi_command::Steer& c) {
    auto command = rpc_command("steer");
    command.insert("message", json::Value(c.text));
    // Pi's answer is told where it stands in Pi's output: sent from this
    // thread once the call returns, it could follow the end of the very
    // turn it steered. A call that fails without an answer is told here;
    // whichever side comes first tells it.
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto tell = [events = context_.events, text = c.text, told](const PiRpcReply& reply) {
      if (told->exchange(true)) return;
      if (reply) (void)events.send(rt::SteerAccepted{text});
      else (void)events.send(rt::SteerRejected{text, reply.error()});
    };
    tell(call_pi_rpc(rpc_, std::move(command), tell));
    return true;
  }

  bool on(pi_command::Cancel&) {
    if (auto reply = call(rpc_command("abort")); !reply) send(rt::Error{text("errors.stop_provider", reply.error())});
    return true;
  }

  bool on(pi_command::ApplyOptions& c) {
    apply_model(c.options.model);
    apply_thinking_level(c.options.reasoning_effort);
    return true;
  }

  bool on(pi_command::Rollback& c) {
    auto copied = copy(c.turns, false);
    if (copied) {
      cursor_ = *copied;
      context_.turns->roll_back(protocol::get_resume_cursor_id(cursor_), c.turns);
    }
    (void)c.reply.send(std::move(copied));
    return true;
  }

  bool on(pi_command::Fork& c) {
    auto copied = copy(c.turns, true);
    // Written before the answer: a task on the copy may start at once.
    if (copied) context_.turns->record_copy(protocol::get_resume_cursor_id(*copied), c.turns);
    (void)c.reply.send(std::move(copied));
    return true;
  }

  bool on(pi_command::Shutdown&) { return false; }

  PiCopyReply copy(std::uint64_t turns, bool return_to_source) {
    return copy_oh_my_pi_session(PiSessionCopy{.variant = context_.variant,
                                               .rpc = rpc_,
                                               .program = context_.program,
                                               .cwd = context_.cwd,
                                               .source = cursor_,
                                               .fork_points_to_remove = context_.turns->fork_points_of_last(turns),
                                               .return_to_source = return_to_source,
                                               .clone_timeout = context_.timings.clone_timeout});
  }

  void apply_model(const std::optional<std::string>& wanted) {
    if (!wanted) {
      model_.reset();
      return;
    }
    if (wanted == model_) return;
    // Recorded whatever the outcome, so the same request is not repeated.
    model_ = wanted;
    auto split = split_pi_model_id(*wanted);
    if (!split) {
      send(rt::Error{split.error()});
      return;
    }
    auto reply = call(set_model_command(*split));
    if (!reply) {
      send(rt::Error{text("errors.switch_provider_model", reply.error())});
      return;
    }
    if (auto window = whole_number(member_at(&*reply, "/data/contextWindow")); window && *window != 0)
      send(rt::UsageUpdated{std::nullopt, *window});
  }

  void apply_thinking_level(const std::optional<std::string>& wanted) {
    if (!wanted) {
      thinking_level_.reset();
      return;
    }
    if (wanted == thinking_level_) return;
    thinking_level_ = wanted;
    if (auto reply = call(thinking_command(*wanted)); !reply)
      send(rt::Error{text("errors.change_provider_thinking", reply.error())});
  }

  static json::Value set_model_command(const std::pair<std::string, std::string>& split) {
    auto command = rpc_command("set_model");
    command.insert("provider", json::Value(split.first));
    command.insert("modelId", json::Value(split.second));
    return command;
  }

  static json::Value thinking_command(const std::string& level) {
    auto command = rpc_command("set_thinking_level");
    command.insert("level", json::Value(level));
    return command;
  }

  bool initialisation_failed(const std::string& error) {
    send(rt::Error{text("errors.initialize_provider", error)});
    send(rt::TurnFinished{false, text("errors.provider_initialize_session")});
    return false;
  }

  PiRpcReply call(json::Value command) { return call_pi_rpc(rpc_, std::move(command)); }
  void send(protocol::RuntimeEvent event) { (void)context_.events.send(std::move(event)); }
  std::string_view name() const { return context_.variant.display_name(); }
  std::string text(std::string_view key, std::string_view error = {}) const {
    return messages::message_text(key, {{"provider", name()}, {"error", error}});
  }

  PiDriverContext& context_;
  std::uint64_t counter_ = 0;
  PiRpcChannel rpc_;
  std::optional<std::string> model_;
  std::optional<std::string> thinking_level_;
  protocol::ProviderResumeCursor cursor_;
};

}  // namespace

void stop_pi_bounded(platform::Process& child, const PiTimings& timings) {
  if (auto ended = child.wait_for(timings.term_after); !ended || *ended) return;
  (void)child.terminate_group();
  if (auto ended = child.wait_for(timings.kill_after); !ended || *ended) return;
  (void)child.kill_group();
}

void run_pi_driver(PiDriverContext context) {
  // Whatever way the thread leaves, input is closed once here, and an
  // agent that does not end on its own is stopped.
  struct Closer {
    PiDriverContext& context;
    ~Closer() {
      context.input->close();
      { auto dropped = std::move(context.commands); }
      if (context.child) stop_pi_bounded(*context.child, context.timings);
    }
  } closer{context};
  PiDriver driver(context);
  if (!driver.start()) return;
  while (auto command = context.commands.recv()) {
    if (!driver.handle(*command)) return;
  }
}

}  // namespace orvo::providers::pi
