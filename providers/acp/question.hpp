#pragma once

// Questions agents put to the user through their own extensions: Cursor
// CLI's cursor/ask_question and Grok Build's ask_user_question, and Grok
// Build's notice that a prompt is complete.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "protocol/runtime_event.hpp"
#include "protocol/user_input_answer.hpp"
#include "providers/acp/client.hpp"
#include "providers/acp/connection.hpp"

namespace orvo::providers::acp {

// The style of a question method; nothing for any other method.
std::optional<AcpQuestionStyle> question_style(std::string_view method);

// Grok Build may wrap its question in an envelope naming the method again.
json::Value grok_question_data(const json::Value& params);

std::vector<protocol::UserInputQuestion> read_cursor_questions(const json::Value& data);
std::vector<protocol::UserInputQuestion> read_grok_questions(const json::Value& data);

json::Value build_cursor_question_answer(const json::Value& data, std::span<const protocol::UserInputAnswer> answers);
json::Value build_grok_question_answer(const json::Value& data, std::span<const protocol::UserInputAnswer> answers);
json::Value build_cancelled_question_answer(AcpQuestionStyle style);

// Takes the question methods (true) and leaves every other request.
bool handle_acp_extension_request(AcpClient& client, RpcRequest& request, ReplyHandle& reply);

// The user's answers to the waiting question `request_id`; nothing when
// none waits.
void answer_acp_question(AcpClient& client, const std::string& request_id,
                         std::span<const protocol::UserInputAnswer> answers);
// Answers every waiting question as cancelled.
void cancel_pending_questions(AcpClient& client);

// Grok Build's prompt-complete notice ends its prompt and may start the
// title thread; every other notification is taken and ignored.
void handle_acp_extension_notification(AcpClient& client, const AcpServices& services,
                                       const RpcNotification& notification);

}  // namespace orvo::providers::acp
