// Feeds arbitrary bytes to the JSON reader: as a tree, as a client message
// (the record engine, the tag dispatch and the buffered bodies), and back
// through the writer, as a stored task and its conversation records, as the
// settings, UI-state and draft files, as a Computer Use preview target, as a workspace operation and as the
// model cache file. A document that reads must write and read back equal,
// and a client message read from text must equal the one read from its tree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"
#include "protocol/agent_session.hpp"
#include "protocol/agent_turn.hpp"
#include "protocol/client_message.hpp"
#include "protocol/composer_draft.hpp"
#include "protocol/computer_permissions.hpp"
#include "protocol/conversation.hpp"
#include "protocol/provider_model.hpp"
#include "protocol/settings.hpp"
#include "protocol/transcript.hpp"
#include "protocol/workspace_operation.hpp"

using namespace orvo;

namespace {

// Read from text and from a buffered tree; what reads must write and read
// back as the same records (a reasoning block's fresh item id is written, so
// the second read keeps it).
template <class T>
void read_back(std::string_view text) {
  if (auto value = json::parse(text)) (void)json::read_buffered<T>(std::move(*value));
  auto records = json::read<T>(text);
  if (!records) return;
  auto written = json::to_string(*records);
  if (!written) return;  // a path that is not UTF-8
  auto again = json::read<T>(*written);
  if (!again || !(*again == *records)) std::abort();
}

// A task reads back equal from its response text, and without its messages
// from its stored text; the legacy session id is never written.
void task_read_back(std::string_view text) {
  if (auto value = json::parse(text)) (void)json::read_buffered<protocol::AgentSession>(std::move(*value));
  auto task = json::read<protocol::AgentSession>(text);
  if (!task) return;
  task->provider_session_id.reset();
  auto response = json::to_string(*task);
  auto stored = protocol::write_stored_agent_session(*task);
  if (response.has_value() != stored.has_value() && task->messages.empty()) std::abort();
  if (response) {
    auto again = json::read<protocol::AgentSession>(*response);
    if (!again || !(*again == *task)) std::abort();
  }
  if (stored) {
    task->messages.clear();
    auto again = json::read<protocol::AgentSession>(*stored);
    if (!again || !(*again == *task)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto value = json::parse(text)) {
    std::string written = json::to_string(*value);
    auto again = json::parse(written);
    if (!again || !(*again == *value)) std::abort();
    std::string pretty = json::to_string(*value, json::Style::pretty);
    auto pretty_again = json::parse(pretty);
    if (!pretty_again || !(*pretty_again == *value)) std::abort();

    (void)json::read_value<protocol::ClientMessage>(*value);
    (void)json::read_buffered<protocol::Command>(std::move(*value));
  } else if (value.error().message().find(" at line ") == std::string::npos) {
    std::abort();  // every syntax error carries its position
  }

  if (auto message = protocol::parse_client_message_text(text)) {
    // Read straight from the text or from its buffered tree, a message must
    // read the same.
    auto tree = json::parse(text);
    if (!tree) std::abort();
    auto buffered = json::read_buffered<protocol::ClientMessage>(std::move(*tree));
    if (!buffered || !(*buffered == *message)) std::abort();
  }
  (void)json::read<protocol::ComputerPermissions>(text);
  read_back<protocol::ComputerTarget>(text);
  (void)json::read<std::vector<std::optional<float>>>(text);
  read_back<std::vector<protocol::Message>>(text);
  read_back<std::vector<protocol::QueuedMessage>>(text);
  read_back<std::vector<protocol::TranscriptBlock>>(text);
  read_back<std::vector<protocol::AgentTurn>>(text);
  read_back<protocol::DaemonSettings>(text);
  read_back<protocol::AppSettings>(text);
  read_back<protocol::AppState>(text);
  read_back<protocol::ComposerDrafts>(text);
  read_back<std::vector<protocol::ComposerDraftChange>>(text);
  read_back<protocol::WorkspaceOperation>(text);
  read_back<std::vector<protocol::ProviderModel>>(text);
  task_read_back(text);
  return 0;
}
