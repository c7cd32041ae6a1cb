/*
 * Describes to the JSON layer how the settings, UI state and model choices are read and written.
 * Each type has a constexpr description, chosen by its json::Of tag, that pairs texts with members
 * or enumerators; the ORVO_JSON_DEFINE after it ties that description to the type. Element types
 * such as FavoriteModel come before the records that hold them. A field without defaulted() must
 * be present on reading, while omit_empty() concerns writing. The texts are the stored format: a
 * member can be renamed, its text cannot without losing old files.
 */
#include "protocol/settings.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

// Both keys are required, and they are in camel case, unlike the snake_case keys of the settings
// object that holds the grants.
constexpr auto json_record(json::Of<ComputerAppGrant>) {
  return json::record("ComputerAppGrant",
                      json::field("bundleId", &ComputerAppGrant::bundle_id),
                      json::field("appName", &ComputerAppGrant::app_name));
}
ORVO_JSON_DEFINE(ComputerAppGrant);

// The overrides are left out when there are none; keys of other versions
// follow the four known ones.
constexpr auto json_record(json::Of<DaemonSettings>) {
  using S = DaemonSettings;
  // The first three keys are written even when false or empty. object_only() refuses the array
  // form of a record, which has no key names to keep in other_keys.
  return json::record("DaemonSettings",
                      json::field("computer_use_enabled", &S::computer_use_enabled).defaulted(),
                      json::field("computer_use_allowed_apps", &S::computer_use_allowed_apps).defaulted(),
                      json::field("disabled_providers", &S::disabled_providers).defaulted(),
                      json::field("provider_binary_overrides", &S::provider_binary_overrides).defaulted().omit_empty())
      .object_only()
      .keeps_other_keys(&S::other_keys);
}
ORVO_JSON_DEFINE(DaemonSettings);

constexpr auto json_enum(json::Of<UiTheme>) {
  using E = UiTheme;
  return json::enumeration("UiTheme",
                           json::enum_value(E::system, "system"),
                           json::enum_value(E::light, "light"),
                           json::enum_value(E::dark, "dark"));
}
ORVO_JSON_DEFINE(UiTheme);

// The texts are spelled out, not derived from the enumerators: simplified_chinese is stored with a
// hyphen.
constexpr auto json_enum(json::Of<UiLanguage>) {
  using E = UiLanguage;
  return json::enumeration("UiLanguage",
                           json::enum_value(E::system, "system"),
                           json::enum_value(E::english, "english"),
                           json::enum_value(E::simplified_chinese, "simplified-chinese"),
                           json::enum_value(E::japanese, "japanese"));
}
ORVO_JSON_DEFINE(UiLanguage);

// A missing provider fails the read; the codex initializer in the struct does not stand in for it.
constexpr auto json_record(json::Of<FavoriteModel>) {
  return json::record("FavoriteModel",
                      json::field("provider", &FavoriteModel::provider),
                      json::field("model", &FavoriteModel::model));
}
ORVO_JSON_DEFINE(FavoriteModel);

// Every key may be missing. Theme and language are defaulted rather than
// optional: null is no name, so it fails like any other non-string.
constexpr auto json_record(json::Of<AppSettings>) {
  // The true here has to match the initializer in the header, so that an empty object reads as the
  // same settings a fresh AppSettings holds.
  return json::record("AppSettings",
                      json::field("analytics_enabled", &AppSettings::analytics_enabled).defaulted(true),
                      json::field("favorite_models", &AppSettings::favorite_models).defaulted(),
                      json::field("theme", &AppSettings::theme).defaulted(),
                      json::field("language", &AppSettings::language).defaulted());
}
ORVO_JSON_DEFINE(AppSettings);

// Choices that are not set are left out: a codex entry with only a reasoning effort is written
// with three keys, provider, model and reasoning_effort.
constexpr auto json_record(json::Of<RememberedModelTraits>) {
  using T = RememberedModelTraits;
  return json::record("RememberedModelTraits",
                      json::field("provider", &T::provider),
                      json::field("model", &T::model),
                      json::field("reasoning_effort", &T::reasoning_effort).defaulted().omit_empty(),
                      json::field("service_tier", &T::service_tier).defaulted().omit_empty(),
                      json::field("context_window", &T::context_window).defaulted().omit_empty());
}
ORVO_JSON_DEFINE(RememberedModelTraits);

// Only the version is required. A state without an analytics id gets a new
// one on every read, kept once the state is written back.
constexpr auto json_record(json::Of<AppState>) {
  using S = AppState;
  // These defaults repeat the initializers of AppState: codex, true, false, 252 and 460.
  // new_app_state takes the header's values and a read takes these, so change both together. The
  // two selected ids have no omit_empty(), so their keys are written even when nothing is
  // selected.
  return json::record("AppState",
                      json::field("app_state_version", &S::app_state_version),
                      json::field("analytics_id", &S::analytics_id).defaulted([] { return Uuid::new_v4(); }),
                      json::field("selected_project", &S::selected_project).defaulted(),
                      json::field("selected_session", &S::selected_session).defaulted(),
                      json::field("last_provider", &S::last_provider).defaulted(ProviderKind::codex),
                      json::field("last_model", &S::last_model).defaulted().omit_empty(),
                      json::field("last_reasoning_effort", &S::last_reasoning_effort).defaulted().omit_empty(),
                      json::field("last_service_tier", &S::last_service_tier).defaulted().omit_empty(),
                      json::field("last_context_window", &S::last_context_window).defaulted().omit_empty(),
                      json::field("remembered_model_traits", &S::remembered_model_traits).defaulted().omit_empty(),
                      json::field("sidebar_visible", &S::sidebar_visible).defaulted(true),
                      json::field("right_panel_visible", &S::right_panel_visible).defaulted(false),
                      json::field("sidebar_width", &S::sidebar_width).defaulted(252.0f),
                      json::field("right_panel_width", &S::right_panel_width).defaulted(460.0f));
}
ORVO_JSON_DEFINE(AppState);

AppState new_app_state() {
  AppState state;
  // The other members, the version among them, come from their initializers; only the id needs a
  // call.
  state.analytics_id = Uuid::new_v4();
  return state;
}

constexpr auto json_record(json::Of<ProviderModelOption>) {
  return json::record("ProviderModelOption",
                      json::field("id", &ProviderModelOption::id),
                      json::field("label", &ProviderModelOption::label),
                      json::field("description", &ProviderModelOption::description).defaulted().omit_empty());
}
ORVO_JSON_DEFINE(ProviderModelOption);

}  // namespace orvo::protocol
