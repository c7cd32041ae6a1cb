#pragma once

// The replay cursor of a reconnecting client's hello: its own header, as the
// event hub needs it without the rest of the client messages.

#include <cstdint>

#include "base/uuid.hpp"
#include "json/declare.hpp"

namespace orvo::protocol {

// The last event a client has seen of one session runtime.
struct ReplayCursor {
  Uuid session_id;
  Uuid runtime_id;
  Uuid epoch;
  std::uint64_t sequence = 0;
  friend bool operator==(const ReplayCursor&, const ReplayCursor&) = default;
};

ORVO_JSON_DECLARE(ReplayCursor);

}  // namespace orvo::protocol
