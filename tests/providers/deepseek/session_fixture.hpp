#pragma once

// A fake `dsh web` server of a private pool, the harness calls it logged,
// and the runtime events a piece of the driver sent.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json/writer.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/deepseek/pool.hpp"
#include "tests/providers/deepseek/fixture.hpp"
#include "tests/support/event_text.hpp"

namespace orvo::providers::deepseek {

// JSON text in one canonical compact form, so that tests compare texts.
inline std::string compact(const std::string& text) { return json::to_string(parsed(text)); }

// A "server-response" script answer that fails with `message`.
inline std::string failing_answer(const std::string& message) {
  return R"({"body": {"type": "server-response", "rpcId": "$rpcId", "result": {"ok": false, "error": {"code": "x", "message": ")" +
         message + R"("}}}})";
}
// One that carries `value` (JSON text).
inline std::string value_answer(const std::string& value) {
  return R"({"body": {"type": "server-response", "rpcId": "$rpcId", "result": {"ok": true, "value": )" + value + "}}}";
}

class DeepSeekSessionFixture : public DeepSeekFixture {
 protected:
  // Starts the fake with `script_json` (or none) and keeps its server.
  std::shared_ptr<PooledDeepSeekServer> serve(const std::string& script_json = {}) {
    if (!script_json.empty()) script(script_json);
    auto acquired = pool_.acquire(binary());
    EXPECT_TRUE(acquired) << (acquired ? "" : acquired.error().message());
    server_ = acquired ? std::move(*acquired) : nullptr;
    return server_;
  }
  // For one case of a table: an empty log, and a fresh server unless this
  // case and the one before both run without a script (the fake counts
  // scripted answers over its life).
  void serve_case(const std::string& script_json) {
    std::filesystem::remove(log_path());
    if (server_ && script_json.empty() && last_case_script_.empty()) return;
    server_.reset();
    last_case_script_ = script_json;
    serve(script_json.empty() ? "{}" : script_json);
  }
  std::uint16_t port() const { return server_->port(); }

  // The harness calls logged so far, "method {payload}" each, in order;
  // answers to server requests as "respond {result}".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& entry : logged("request")) {
      const auto path = text_at(entry, "path");
      const auto* body = entry.find("body");
      const auto method = path.starts_with("/api/") ? path.substr(5) : path;
      const auto* shown = member(body, method == "respond" ? "result" : "payload");
      if (method == "respond")
        out.push_back("respond " + text_at(*body, "rpcId") + " " + (shown ? json::to_string(*shown) : "-"));
      else
        out.push_back(method + " " + (shown ? json::to_string(*shown) : "-"));
    }
    return out;
  }
  // The methods alone.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& call : calls()) out.push_back(call.substr(0, call.find(' ')));
    return out;
  }

  // Events already sent, described as clients see them.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto event = events_.try_recv()) out.push_back(test_support::describe(*event));
    return out;
  }

  std::string last_case_script_ = "none";
  DeepSeekServerPool pool_{quick()};
  std::shared_ptr<PooledDeepSeekServer> server_;
  // Declared before the two ends taken from it.
  std::pair<protocol::RuntimeEventSender, protocol::RuntimeEventReceiver> channel_ = channel<protocol::RuntimeEvent>();
  protocol::RuntimeEventSender event_sender_ = channel_.first;
  protocol::RuntimeEventReceiver events_ = std::move(channel_.second);
};

}  // namespace orvo::providers::deepseek
