/*
 * Fetches the model list from a Codex app server started for this one call, over line-based JSON
 * on its standard input and output. A detached thread parses the output and passes values through
 * a channel; the calling thread writes requests and waits for the answer with the matching id. The
 * initialize answer must arrive and the initialized notice be written before the first model/list
 * request. After that, pages are asked for one at a time, each with the cursor of the one before.
 * Whatever way the exchange ends after a successful start, control reaches the same clean-up, and
 * the models gathered so far are returned.
 */
#include "catalogs/codex_models.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "base/channel.hpp"
#include "catalogs/command_probe.hpp"
#include "catalogs/model_readers.hpp"
#include "platform/process.hpp"
#include "providers/common/command_env.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/json_lines.hpp"

namespace orvo::catalogs {

namespace {

// Without an id the message is a notification, for which no answer is awaited.
json::Value codex_listing_message(std::string_view method, std::optional<std::uint64_t> id, json::Value params) {
  json::Value message{json::Object{}};
  message.insert("method", json::Value(method));
  if (id) message.insert("id", json::Value(*id));
  message.insert("params", std::move(params));
  return message;
}

// Uses id 0; the pages use their own number from 1 up, so an answer to the handshake cannot be
// taken for a page.
json::Value codex_listing_initialize() {
  json::Value client{json::Object{}};
  client.insert("name", "orvo");
  client.insert("title", "Orvo");
  client.insert("version", "0.1.0");
  json::Value capabilities{json::Object{}};
  capabilities.insert("experimentalApi", true);
  json::Value params{json::Object{}};
  params.insert("clientInfo", std::move(client));
  params.insert("capabilities", std::move(capabilities));
  return codex_listing_message("initialize", 0, std::move(params));
}

}  // namespace

std::vector<protocol::ProviderModel> list_codex_models(const std::filesystem::path& program,
                                                       std::chrono::milliseconds answer_wait,
                                                       const platform::EnvLookup& env) {
  auto command = providers::new_child_command(program, env);
  command.args = {"app-server", "--stdio"};
  command.stdin_mode = command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::null;
  // Tells the detached reader to stop once the app server is gone, even
  // when something it left behind still holds the pipe.
  auto stop = std::make_shared<platform::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Checked before the spawn, so that a failure here leaves no process to clean up.
  if (!*stop) return {};
  auto spawned = platform::spawn(command);
  if (!spawned) return {};
  platform::Process server = std::move(*spawned);
  platform::UniqueFd input = server.take_stdin();
  auto [sender, receiver] = channel<json::Value>();
  // Held in an optional so that the receiving end can be dropped at a chosen point of the
  // clean-up.
  std::optional<Receiver<json::Value>> answers(std::move(receiver));
  // The thread shares ownership of the stop descriptor. Being detached, it may outlive this call,
  // and the descriptor must not be closed and its number reused while the thread still polls it.
  std::thread([output = server.take_stdout(), stop, sender = std::move(sender)]() mutable {
    providers::read_json_lines_until_stopped(std::move(output), stop->get(), std::move(sender));
  }).detach();

  std::vector<protocol::ProviderModel> models;
  const auto send = [&](const json::Value& message) { return providers::write_json_line(input.get(), message).has_value(); };
  // The && chain keeps the protocol's order: initialized is sent only once answer 0 has come.
  if (send(codex_listing_initialize()) && wait_for_rpc_response(*answers, 0, answer_wait) &&
      send(codex_listing_message("initialized", std::nullopt, json::Object{}))) {
    std::optional<std::string> cursor;
    // The bound ends the loop even if the server hands out a further cursor each time: after page
    // 32 nothing more is asked.
    for (int page = 1; page <= kCodexModelPages; ++page) {
      json::Value params{json::Object{}};
      if (cursor) params.insert("cursor", *cursor);
      if (!send(codex_listing_message("model/list", static_cast<std::uint64_t>(page), std::move(params)))) break;
      auto answer = wait_for_rpc_response(*answers, static_cast<std::uint64_t>(page), answer_wait);
      // A page that fails or comes too late ends the listing but keeps the models of earlier
      // pages.
      if (!answer) break;
      // An answer without a data array adds no models, yet its cursor is still followed.
      if (const json::Value* data = providers::member_at(&*answer, "/result/data"); data && data->is_array()) {
        auto found = read_codex_models(data);
        models.insert(models.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
      }
      const std::string* next = providers::string_at(&*answer, "/result/nextCursor");
      if (!next) break;
      // Copied, because next points into the answer, which is gone by the next round.
      cursor = *next;
    }
  }
  // The npm codex is a wrapper: its app server is a grandchild, so the
  // whole group goes. Reaped first, then the reader is released.
  (void)server.kill_group();
  (void)server.wait();
  input.reset();
  // An eventfd counter above zero makes the descriptor readable, which is what the reader's wait
  // looks for.
  const std::uint64_t one = 1;
  (void)!::write(stop->get(), &one, sizeof one);
  answers.reset();
  return models;
}

}  // namespace orvo::catalogs
