#pragma once

// The fork of a Grok session: Grok's own ACP server copies the session,
// then the copy's history is cut after the kept user turns and its summary
// brought up to date. The source session is never written.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "json/value.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/provider.hpp"
#include "protocol/provider_fork_request.hpp"

namespace orvo::providers::grok {

// A running Grok ACP server of one fork. Dropping it kills the server,
// closes its input and waits for it to end, however long that takes.
struct GrokForkServer {
  platform::Process process;
  platform::UniqueFd input;
  Receiver<json::Value> output;
  // The longest wait for the next message from the server.
  std::chrono::milliseconds message_limit = std::chrono::seconds(30);

  GrokForkServer(platform::Process process, platform::UniqueFd input, Receiver<json::Value> output)
      : process(std::move(process)), input(std::move(input)), output(std::move(output)) {}
  GrokForkServer(const GrokForkServer&) = delete;
  GrokForkServer& operator=(const GrokForkServer&) = delete;
  ~GrokForkServer();
};

// Writes one JSON-RPC request and waits for the answer with its id. Grok's
// notifications and answers with other ids are dropped, and its requests
// are answered "method not found", each restarting the wait. An answer
// with an `error` member, even null, fails the call.
Result<json::Value> request_grok_rpc(GrokForkServer& server, std::uint64_t id, std::string_view method,
                                     json::Value params);

// A JSON Lines file, one value a line; an empty line or a line that is not
// one JSON value fails the whole read.
Result<std::vector<json::Value>> read_grok_history(const std::filesystem::path& path);
// The same for text already read.
Result<std::vector<json::Value>> parse_grok_history(std::string_view text);
// Replace the target through a ".orvo-UUID.tmp" beside it, flushed to disk
// and renamed: the values as compact JSON lines, or one value indented.
Result<void> write_grok_history(const std::filesystem::path& target, const std::vector<json::Value>& values);
Result<void> write_grok_summary(const std::filesystem::path& target, const json::Value& value);

// Keeps the records before the user turn numbered `turn_count` (from 0);
// all of them when there are exactly that many user turns. Fails when
// there are fewer.
enum class GrokHistoryFile { chat_history, updates };
Result<std::vector<json::Value>> cut_grok_history(std::vector<json::Value> records, GrokHistoryFile file,
                                                  std::uint64_t turn_count);

struct GrokForkOptions {
  platform::EnvLookup env = platform::process_env();
  std::chrono::milliseconds message_limit = std::chrono::seconds(30);
};

// Forks the session through Grok's server and cuts the copy at
// `turn_count` user turns; the new session's cursor.
Result<protocol::GrokResumeCursor> fork_grok_session(const protocol::fork_request::Grok& request,
                                                     const GrokForkOptions& options = {});

}  // namespace orvo::providers::grok
