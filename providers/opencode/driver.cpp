/*
 * Turns queued commands into POST requests to the OpenCode server, at most one for each command.
 * The loop in run hands a command to the matching `on`, which waits for the reply before the next
 * command is taken. Failed requests become events and do not stop the loop. The turn flag is
 * shared with the event reader: a prompt sets it before posting, and the side that takes it sends
 * the turn's end.
 */
#include "providers/opencode/driver.hpp"

#include <chrono>

#include "messages/lookup.hpp"
#include "providers/common/local_http.hpp"
#include "providers/opencode/ids.hpp"

namespace orvo::providers::opencode {

namespace {

namespace rt = protocol::runtime_event;
namespace cmd = opencode_command;

// Given to each request. While one waits, the commands behind it wait too, a Cancel among them.
constexpr std::chrono::seconds kRequestLimit{10};

std::string driver_text(std::string_view key, std::string_view error = {}) {
  return messages::message_text(key, {{"provider", "OpenCode"}, {"error", error}});
}

class Driver {
 public:
  // The id is encoded once here, so a "/" in it cannot split the request path.
  explicit Driver(OpenCodeDriverContext context)
      : context_(std::move(context)), session_path_("/session/" + percent_encode_path_segment(context_.session_id)) {}

  void run() {
    while (auto command = context_.commands.recv()) {
      // Commands queued behind a Shutdown are not served.
      if (std::holds_alternative<cmd::Shutdown>(*command)) return;
      std::visit([this](auto& c) { on(c); }, *command);
    }
  }

 private:
  void send(protocol::RuntimeEvent event) { (void)context_.events.send(std::move(event)); }

  Result<json::Value> post(const std::string& path, const json::Value* body) {
    return context_.server->request("POST", path, body, kRequestLimit);
  }

  Result<json::Value> post_prompt(std::string_view text) {
    const auto body = build_opencode_prompt_body(text, context_.model, context_.agent);
    return post(session_path_ + "/prompt_async", &body);
  }

  void on(cmd::Prompt& c) {
    // Set and announced before the post, since the event reader may see the turn's events before
    // the post returns.
    context_.turn_flag->set();
    send(rt::TurnStarted{});
    auto posted = post_prompt(c.text);
    if (posted) return;
    send(rt::Error{driver_text("errors.provider_rejected_prompt_detail", posted.error().message())});
    // The event reader may have ended the turn meanwhile; only the side whose take() returns true
    // reports it, so the turn finishes once.
    if (context_.turn_flag->take())
      send(rt::TurnFinished{false, driver_text("errors.provider_start_turn")});
  }

  void on(cmd::Steer& c) {
    if (!context_.turn_flag->running()) {
      send(rt::SteerRejected{std::move(c.text), driver_text("errors.provider_no_active_turn")});
      return;
    }
    // Posted like a prompt but without set(), so the running turn keeps its received mark and its
    // first error.
    auto posted = post_prompt(c.text);
    if (posted) send(rt::SteerAccepted{std::move(c.text)});
    else send(rt::SteerRejected{std::move(c.text), driver_text("errors.provider_rejected_steer", posted.error().message())});
  }

  // The flag stays set: the turn ends when OpenCode reports session.idle, not when the abort is
  // accepted.
  void on(cmd::Cancel&) {
    if (auto posted = post(session_path_ + "/abort", nullptr); !posted)
      send(rt::Error{driver_text("errors.stop_provider", posted.error().message())});
  }

  void on(cmd::Respond& c) {
    // An id of the wrong form is answered with an error event and no request is sent.
    if (!is_opencode_id(c.request_id, "per")) {
      send(rt::Error{driver_text("errors.answer_provider_permission", "invalid request ID")});
      return;
    }
    json::Value body{json::Object{}};
    body.insert("reply", c.reply);
    if (auto posted = post("/permission/" + percent_encode_path_segment(c.request_id) + "/reply", &body); !posted)
      send(rt::Error{driver_text("errors.answer_provider_permission", posted.error().message())});
  }

  void on(cmd::RespondUserInput& c) {
    if (!is_opencode_id(c.request_id, "que")) {
      send(rt::Error{driver_text("errors.answer_provider_question", "invalid request ID")});
      return;
    }
    const auto body = build_opencode_question_reply(c.answers);
    if (auto posted = post("/question/" + percent_encode_path_segment(c.request_id) + "/reply", &body); !posted)
      send(rt::Error{driver_text("errors.answer_provider_question", posted.error().message())});
  }

  // Not reached, as run returns first, but std::visit needs an overload for each alternative.
  void on(cmd::Shutdown&) {}

  OpenCodeDriverContext context_;
  std::string session_path_;
};

}  // namespace

json::Value build_opencode_prompt_body(std::string_view text, const std::optional<std::string>& model,
                                       std::string_view agent) {
  json::Value body{json::Object{}};
  body.insert("agent", agent);
  json::Value part{json::Object{}};
  part.insert("type", "text");
  part.insert("text", text);
  body.insert("parts", json::Value(json::Array{std::move(part)}));
  if (model) {
    // Splits at the first slash: "p/a/b" gives provider "p" and model "a/b". Without a slash no
    // model is sent.
    if (const auto slash = model->find('/'); slash != std::string::npos) {
      json::Value chosen{json::Object{}};
      chosen.insert("providerID", model->substr(0, slash));
      chosen.insert("modelID", model->substr(slash + 1));
      body.insert("model", std::move(chosen));
    }
  }
  return body;
}

json::Value build_opencode_question_reply(const std::vector<protocol::UserInputAnswer>& answers) {
  json::Array lists;
  for (const auto& answer : answers) {
    json::Array texts;
    // An answer without texts still adds an empty list, so later answers keep their positions.
    for (const auto& text : answer.answers) texts.emplace_back(text);
    lists.emplace_back(std::move(texts));
  }
  json::Value body{json::Object{}};
  body.insert("answers", json::Value(std::move(lists)));
  return body;
}

void run_opencode_driver(OpenCodeDriverContext context) { Driver(std::move(context)).run(); }

}  // namespace orvo::providers::opencode
