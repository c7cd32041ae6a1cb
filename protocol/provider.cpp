#include "protocol/provider.hpp"

#include "protocol/protocol_enum.hpp"

namespace orvo::protocol {

Result<ProviderKind> parse_provider_kind(std::string_view text) { return parse_protocol_enum<ProviderKind>(text); }

const std::string& get_resume_cursor_id(const ProviderResumeCursor& cursor) {
  return std::visit(
      [](const auto& c) -> const std::string& {
        if constexpr (requires { c.thread_id; }) return c.thread_id;
        else return c.session_id;
      },
      cursor);
}

Result<std::optional<ProviderResumeCursor>> read_start_provider_cursor(const json::Value* value) {
  if (value == nullptr || value->is_null()) return std::optional<ProviderResumeCursor>();
  auto cursor = json::read_value<ProviderResumeCursor>(*value);
  if (!cursor) return std::unexpected(std::move(cursor.error()).context("daemon received an invalid provider cursor"));
  return std::optional<ProviderResumeCursor>(std::move(*cursor));
}

}  // namespace orvo::protocol
