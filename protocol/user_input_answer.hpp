#pragma once

// The user's answer to one question of an agent's user-input request, sent
// back with `respondUserInput`.

#include <string>
#include <vector>

#include "json/declare.hpp"

namespace orvo::protocol {

struct UserInputAnswer {
  std::string question_id;  // the question's id as the agent gave it, unchecked
  std::vector<std::string> answers;
  friend bool operator==(const UserInputAnswer&, const UserInputAnswer&) = default;
};

ORVO_JSON_DECLARE(UserInputAnswer);

}  // namespace orvo::protocol
