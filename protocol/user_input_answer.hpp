#pragma once

// The user's answer to one question of an agent's user-input request, sent
// back with `respondUserInput`.

#include <string>
#include <vector>

#include "json/json.hpp"

namespace orvo::protocol {

struct UserInputAnswer {
  std::string question_id;  // the question's id as the agent gave it, unchecked
  std::vector<std::string> answers;
  friend bool operator==(const UserInputAnswer&, const UserInputAnswer&) = default;
};

}  // namespace orvo::protocol

template <>
struct orvo::json::Record<orvo::protocol::UserInputAnswer> {
  using T = orvo::protocol::UserInputAnswer;
  static constexpr std::string_view name = "UserInputAnswer";
  static inline const auto fields = std::tuple{
      json::field("questionId", &T::question_id),
      json::field("answers", &T::answers),
  };
};
