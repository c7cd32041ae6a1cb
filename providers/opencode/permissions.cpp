#include "providers/opencode/permissions.hpp"

namespace orvo::providers::opencode {

json::Value build_opencode_permission_rule(std::string_view permission, std::string_view action) {
  json::Value rule{json::Object{}};
  rule.insert("permission", permission);
  rule.insert("pattern", "*");
  rule.insert("action", action);
  return rule;
}

}  // namespace orvo::providers::opencode
