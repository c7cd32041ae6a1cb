// The control: the same record saying that it leaves the member out on
// purpose compiles, so the other files fail for their fault alone.
#include <string>

#include "json/define.hpp"

namespace planted {
struct Respond {
  std::string request_id;
  std::string option_id;
};

constexpr auto json_record(orvo::json::Of<Respond>) {
  return orvo::json::record("Respond", orvo::json::field("requestId", &Respond::request_id))
      .leaves_out(&Respond::option_id);
}
ORVO_JSON_DEFINE(Respond);
}  // namespace planted
