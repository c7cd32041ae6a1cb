/*
 * Gives a provider's model its JSON form, with defaults that let a sparse entry be read and a
 * fuller one be written back.
 */
#include "protocol/provider_model.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

// Absent texts are left out, while the option lists are always written.
constexpr auto json_record(json::Of<ProviderModel>) {
  using T = ProviderModel;
  // {"id":"m","name":"M"} reads as a model that is not the default and has empty lists. Written
  // again, it gains "is_default" and the three lists, while the four absent texts stay out.
  return json::record("ProviderModel",
                      json::field("id", &T::id),
                      json::field("name", &T::name),
                      json::field("sub_provider", &T::sub_provider).defaulted().omit_empty(),
                      json::field("is_default", &T::is_default).defaulted(),
                      json::field("reasoning_efforts", &T::reasoning_efforts).defaulted(),
                      json::field("default_reasoning_effort", &T::default_reasoning_effort).defaulted().omit_empty(),
                      json::field("service_tiers", &T::service_tiers).defaulted(),
                      json::field("default_service_tier", &T::default_service_tier).defaulted().omit_empty(),
                      json::field("context_windows", &T::context_windows).defaulted(),
                      json::field("default_context_window", &T::default_context_window).defaulted().omit_empty());
}
ORVO_JSON_DEFINE(ProviderModel);

}  // namespace orvo::protocol
