#pragma once

// The Grok plan: its billing period, asked of the grok program itself over
// the agent protocol (`grok agent stdio`): initialize, then the vendor's
// billing method.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "json/value.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/usage.hpp"

namespace orvo::usage {

inline constexpr std::string_view kGrokBillingMethod = "_x.ai/billing";
inline constexpr std::chrono::milliseconds kGrokAnswerLimit = std::chrono::seconds(10);

// Starts `grok` and asks it; the child is killed and reaped before this
// returns. Each answer is waited for at most `answer_limit` (tests shorten
// it).
Result<protocol::PlanUsage> probe_grok_plan_usage(const std::filesystem::path& grok,
                                                  std::chrono::milliseconds answer_limit = kGrokAnswerLimit);

// One JSON-RPC 2.0 request line: "jsonrpc", "id", "method", "params" in
// this order, compact, then "\n" in a write of its own.
Result<void> write_jsonrpc_request(int fd, std::uint64_t id, std::string_view method, const json::Value& params);

// The "result" of the answer to `id`; other lines are passed over. Grok's
// error message fails it ("Grok answered: …"); so do the limit and the end
// of Grok's output.
Result<json::Value> wait_for_grok_response(Receiver<json::Value>& answers, std::uint64_t id,
                                           std::chrono::milliseconds limit = kGrokAnswerLimit);

// The reader thread's body: every line of `output` that parses as JSON goes
// to `answers`, until the end of the output, a read error, a line that is
// not UTF-8 or a receiver that is gone.
void read_grok_probe_output(platform::UniqueFd output, Sender<json::Value> answers);

// The plan and its one window from the billing method's result.
Result<protocol::PlanUsage> read_grok_billing(const json::Value& result);

}  // namespace orvo::usage
