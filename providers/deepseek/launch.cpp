#include "providers/deepseek/launch.hpp"

#include "base/uuid.hpp"
#include "providers/common/driver_factory.hpp"
#include "providers/deepseek/pool.hpp"
#include "providers/deepseek/router.hpp"

namespace orvo::providers::deepseek {

Result<std::string> deepseek_session_id(const std::optional<protocol::ProviderResumeCursor>& cursor) {
  if (!cursor) return Uuid::new_v4().to_string();
  const auto* own = std::get_if<protocol::DeepSeekResumeCursor>(&*cursor);
  if (own == nullptr || own->session_id.empty())
    return fail("cannot resume DeepSeek Harness from a " + std::string(cursor_display_name(*cursor)) + " cursor");
  return own->session_id;
}

Result<std::shared_ptr<ProviderTransport>> open_deepseek_session(DriverStartOptions options,
                                                                 protocol::RuntimeEventSender events) {
  (void)events;
  const auto session_id = ORVO_TRY(deepseek_session_id(options.provider_cursor));
  auto server = ORVO_TRY(acquire_deepseek_server(options.binary));
  // Subscribed before the session exists, so none of its events is missed.
  auto subscription = subscribe_deepseek_events(server->router(), session_id);
  // The session itself is not opened yet: the subscription leaves the
  // router and the server is released on the way out.
  return fail("DeepSeek Harness driver is not built yet");
}

}  // namespace orvo::providers::deepseek
