#pragma once

// Readers of the small, loosely typed pieces of the app-server's messages:
// fork and rollback answers, a thread's turn ids, tool-result content,
// input images, questions, background terminals and sub-agent states. Each
// is pure and never fails: a piece of the wrong shape is skipped or read as
// its default. The walkers return every result of their walk, in order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "protocol/background_work.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/codex/driver.hpp"

namespace orvo::providers::codex {

// No error text gives success.
RollbackReply build_rollback_reply(const std::optional<std::string>& error);

// The error text; else the string at /result/thread/id (empty included);
// else "Codex returned no forked thread ID.".
ForkReply build_fork_reply(const std::optional<std::string>& error, const json::Value& answer);

// The string "id" of each element of each array that is one, in order;
// elements without one are skipped, an empty id is kept.
std::vector<std::string> next_item_id(std::initializer_list<const json::Value*> arrays);

// One text per content block: a text block's text, nothing for images,
// anything else as indented JSON (trimmed, cut to the output limit, left
// out when empty).
std::vector<std::string> next_content_text(const json::Value* content);

// The image references of a turn's input: the first present of "imageUrl",
// "image_url" and "url" when it is a string, else a data URL from "data".
std::vector<std::string> next_input_image_url(const json::Value* input);

// The questions of a "questions" array; an element without question text
// is skipped but still counts for the positions that name id-less ones.
std::vector<protocol::UserInputQuestion> next_user_input_question(const json::Value* questions);

// One running background process of a terminal list, or nothing when the
// element lacks its provider id or its process id.
std::optional<protocol::BackgroundWorkItem> background_terminal_item(const json::Value& element);
std::vector<protocol::BackgroundWorkItem> collect_background_terminals(
    std::initializer_list<const json::Value*> arrays);

// What a collaboration tool call says of the sub-agents it lists.
struct SubagentCallDescription {
  std::string title;
  std::optional<std::string> origin_activity_id;
  std::optional<std::string> role;
  std::optional<std::string> model;
  std::optional<std::string> parent_id;
};

// One sub-agent item per entry of an "agentsStates" object; none when it is
// not an object.
std::vector<protocol::BackgroundWorkItem> subagent_state_item(const json::Value* agents_states,
                                                              const SubagentCallDescription& call);

protocol::BackgroundWorkItem new_process_work_item(std::string provider_id, std::string title,
                                                   protocol::BackgroundWorkStatus status);

}  // namespace orvo::providers::codex
