/*
 * Opens a provider session by handing the start options and the event sender to the launcher in
 * the table row for that provider.
 */
#include "core/provider_transport.hpp"

namespace orvo::core {

Result<std::shared_ptr<ProviderTransport>> open_provider_session(const ProviderLaunchers& launchers,
                                                                 protocol::ProviderKind kind,
                                                                 DriverStartOptions options,
                                                                 protocol::RuntimeEventSender events) {
  // The kind's numeric value is the row index, so the table needs a row for every kind, even one
  // without a launcher.
  const auto& launcher = launchers.rows[static_cast<std::size_t>(kind)];
  if (!launcher) return fail("driver is not built yet");
  return launcher(std::move(options), std::move(events));
}

Result<std::filesystem::path> resolve_provider_binary(const protocol::DaemonSettings&, protocol::ProviderKind) {
  return fail("not built yet");
}

}  // namespace orvo::core
