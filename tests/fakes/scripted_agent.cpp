// A stand-in agent program for tests of the daemon core.
//
//   scripted_agent --log FILE [--open-delay-ms N] [--start JSON]
//
// (FILE may come from ORVO_SCRIPTED_AGENT_LOG instead.) On start it appends
// {"open":JSON,"pid":ITS PID} to FILE, sleeps N ms and writes {"event":"ready"}. It then
// reads one JSON object per line on standard input, each naming its
// operation under "call", and appends every such line to FILE unchanged, so
// a test can check the exact arguments a transport passed on. A prompt is
// answered with turnStarted, one textDelta echoing the prompt and a
// successful turnFinished; a steer with steerAccepted. "fork" and
// "rollback" are answered with a textDelta event and then {"reply":NAME};
// while the file named by ORVO_SCRIPTED_AGENT_HOLD exists the answer waits,
// and when ORVO_SCRIPTED_AGENT_REFUSE is set the reply carries it as
// "error". "shutdown" or the end of standard input ends the program with
// exit code 0.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <filesystem>
#include <string_view>
#include <thread>

#include "json/json.hpp"

namespace {

using orvo::json::Object;
using orvo::json::Value;

std::FILE* log_file = nullptr;

void log_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  // One write per line: fakes that share a log never split each other's lines.
  (void)std::fwrite(text.data(), 1, text.size(), log_file);
  (void)std::fflush(log_file);
}

void emit(Value event) {
  std::string text = orvo::json::to_string(event);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Value event(std::string kind) {
  Value v{Object{}};
  v.insert("event", std::move(kind));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::string log_path;
  if (const char* from_env = std::getenv("ORVO_SCRIPTED_AGENT_LOG")) log_path = from_env;
  long open_delay_ms = 0;
  std::string start = "{}";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--log") {
      log_path = argv[i + 1];
    } else if (flag == "--open-delay-ms") {
      open_delay_ms = std::strtol(argv[i + 1], nullptr, 10);
    } else if (flag == "--start") {
      start = argv[i + 1];
    } else {
      std::fprintf(stderr, "scripted_agent: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (log_path.empty()) {
    std::fprintf(stderr, "scripted_agent: no log file (--log or ORVO_SCRIPTED_AGENT_LOG)\n");
    return 2;
  }
  log_file = std::fopen(log_path.c_str(), "a");
  if (log_file == nullptr) {
    std::perror("scripted_agent: log file");
    return 2;
  }
  log_line("{\"open\":" + start + ",\"pid\":" + std::to_string(::getpid()) + "}");
  if (open_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(open_delay_ms));
  emit(event("ready"));

  std::string line;
  while (std::getline(std::cin, line)) {
    auto call = orvo::json::parse(line);
    if (!call || !call->is_object()) {
      std::fprintf(stderr, "scripted_agent: not a JSON object: %s\n", line.c_str());
      continue;
    }
    const Value* name = call->find("call");
    if (name == nullptr || !name->is_string()) {
      std::fprintf(stderr, "scripted_agent: no call name: %s\n", line.c_str());
      continue;
    }
    log_line(line);
    const std::string& op = name->as_string();
    const Value* text = call->find("text");
    std::string text_value = text != nullptr && text->is_string() ? text->as_string() : std::string();
    if (op == "shutdown") break;
    if (op == "prompt") {
      emit(event("turnStarted"));
      Value delta = event("textDelta");
      delta.insert("text", text_value);
      emit(std::move(delta));
      Value finished = event("turnFinished");
      finished.insert("success", true);
      emit(std::move(finished));
    } else if (op == "fork" || op == "rollback") {
      if (const char* hold = std::getenv("ORVO_SCRIPTED_AGENT_HOLD")) {
        std::error_code ignored;
        while (std::filesystem::exists(hold, ignored)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      Value delta = event("textDelta");
      delta.insert("text", op);
      emit(std::move(delta));
      Value reply{Object{}};
      reply.insert("reply", op);
      if (const char* refusal = std::getenv("ORVO_SCRIPTED_AGENT_REFUSE")) reply.insert("error", std::string(refusal));
      emit(std::move(reply));
    } else if (op == "steer") {
      Value accepted = event("steerAccepted");
      accepted.insert("message", text_value);
      emit(std::move(accepted));
    }
  }
  std::fclose(log_file);
  return 0;
}
