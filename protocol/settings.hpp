#pragma once

// What the daemon and the desktop application keep between runs outside the
// task database: the daemon's settings (settings.json, also sent whole by the
// settings commands), the application's settings (app.json) and its UI state
// (state.json), with the model choices they remember.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "json/declare.hpp"
#include "json/value.hpp"
#include "protocol/provider.hpp"

namespace orvo::protocol {

// An application that Computer Use may always drive.
struct ComputerAppGrant {
  std::string bundle_id;
  std::string app_name;
  friend bool operator==(const ComputerAppGrant&, const ComputerAppGrant&) = default;
};

struct DaemonSettings {
  bool computer_use_enabled = false;
  std::vector<ComputerAppGrant> computer_use_allowed_apps;
  std::vector<ProviderKind> disabled_providers;  // in the user's order, repeats kept
  // The program to run for a provider instead of searching for it.
  std::map<ProviderKind, std::string> provider_binary_overrides;
  // Top-level keys of other versions, kept so that a rewrite loses nothing.
  std::map<std::string, json::Value> other_keys;
  friend bool operator==(const DaemonSettings&, const DaemonSettings&) = default;
};

enum class UiTheme : std::uint8_t { system, light, dark };
enum class UiLanguage : std::uint8_t { system, english, simplified_chinese, japanese };

struct FavoriteModel {
  ProviderKind provider = ProviderKind::codex;
  std::string model;  // the catalogue's id, opaque
  friend bool operator==(const FavoriteModel&, const FavoriteModel&) = default;
};

struct AppSettings {
  bool analytics_enabled = true;
  std::vector<FavoriteModel> favorite_models;
  UiTheme theme = UiTheme::system;
  UiLanguage language = UiLanguage::system;
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The options last chosen for one model.
struct RememberedModelTraits {
  ProviderKind provider = ProviderKind::codex;
  std::string model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::optional<std::string> context_window;  // a choice's text, not a number
  friend bool operator==(const RememberedModelTraits&, const RememberedModelTraits&) = default;
};

// The state version this daemon writes; a state.json of any other version is
// discarded when the task state loads.
inline constexpr std::uint32_t app_state_version = 1;

struct AppState {
  std::uint32_t app_state_version = protocol::app_state_version;
  Uuid analytics_id;
  std::optional<Uuid> selected_project;
  std::optional<Uuid> selected_session;
  ProviderKind last_provider = ProviderKind::codex;
  std::optional<std::string> last_model;
  std::optional<std::string> last_reasoning_effort;
  std::optional<std::string> last_service_tier;
  std::optional<std::string> last_context_window;
  std::vector<RememberedModelTraits> remembered_model_traits;
  bool sidebar_visible = true;
  bool right_panel_visible = false;
  float sidebar_width = 252.0f;
  float right_panel_width = 460.0f;
  friend bool operator==(const AppState&, const AppState&) = default;
};

// The UI state of a first start: every value at its default and a fresh
// analytics id.
AppState new_app_state();

// One selectable value of a catalogue model: a reasoning effort, service tier
// or context window.
struct ProviderModelOption {
  std::string id;
  std::string label;
  std::optional<std::string> description;
  friend bool operator==(const ProviderModelOption&, const ProviderModelOption&) = default;
};

ORVO_JSON_DECLARE(ComputerAppGrant);
ORVO_JSON_DECLARE(DaemonSettings);
ORVO_JSON_DECLARE(UiTheme);
ORVO_JSON_DECLARE(UiLanguage);
ORVO_JSON_DECLARE(FavoriteModel);
ORVO_JSON_DECLARE(AppSettings);
ORVO_JSON_DECLARE(RememberedModelTraits);
ORVO_JSON_DECLARE(AppState);
ORVO_JSON_DECLARE(ProviderModelOption);

}  // namespace orvo::protocol
