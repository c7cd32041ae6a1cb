// Two fields of one record under one key. Must not compile.
#include <string>

#include "json/define.hpp"

namespace planted {
struct Respond {
  std::string request_id;
  std::string option_id;
};

constexpr auto json_record(orvo::json::Of<Respond>) {
  return orvo::json::record("Respond", orvo::json::field("requestId", &Respond::request_id),
                            orvo::json::field("requestId", &Respond::option_id));
}
ORVO_JSON_DEFINE(Respond);
}  // namespace planted
