/*
 * Builds the launcher table with a row for claude alone; the other rows stay unset, and
 * open_provider_session answers those with an error instead of calling them.
 */
#include "core/driver/launchers.hpp"

#include "core/driver/claude_driver.hpp"

namespace orvo::core::driver {

ProviderLaunchers production_launchers() {
  ProviderLaunchers launchers;
  launchers.rows[static_cast<std::size_t>(protocol::ProviderKind::claude)] =
      [](DriverStartOptions options,
         protocol::RuntimeEventSender events) -> Result<std::shared_ptr<ProviderTransport>> {
    auto handle = ORVO_TRY(launch_claude_code(std::move(options), std::move(events)));
    return std::shared_ptr<ProviderTransport>(std::move(handle));
  };
  return launchers;
}

}  // namespace orvo::core::driver
