#pragma once

// The opening of a DeepSeek Harness session as far as the shared server
// and the session's subscription to its events.

#include <memory>
#include <string>

#include "base/error.hpp"
#include "providers/common/provider_transport.hpp"
#include "providers/deepseek/pool.hpp"

namespace orvo::providers::deepseek {

// The harness session a start opens: the cursor's, or a new id. Another
// provider's cursor, or one with an empty id, cannot be resumed here.
Result<std::string> deepseek_session_id(const std::optional<protocol::ProviderResumeCursor>& cursor);

// Opens session `session_id` (new or resumed) on `server`, reports it and
// starts its driver thread.
Result<std::shared_ptr<ProviderTransport>> open_deepseek_session_on(std::shared_ptr<PooledDeepSeekServer> server,
                                                                    std::string session_id, bool resumed,
                                                                    DriverStartOptions options,
                                                                    protocol::RuntimeEventSender events);

// The launcher table's DeepSeek Harness row. Owns `options` and `events`
// in every outcome; a failure leaves no subscriber and releases the server.
Result<std::shared_ptr<ProviderTransport>> open_deepseek_session(DriverStartOptions options,
                                                                 protocol::RuntimeEventSender events);

}  // namespace orvo::providers::deepseek
