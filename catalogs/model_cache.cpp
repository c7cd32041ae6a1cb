/*
 * Stores each provider's models as a JSON file below the data folder and reads them back strictly.
 * A read goes from the data folder through a size-capped file read to the JSON parser, then
 * through one reader per level: list, model, option. The first breach at any level becomes an
 * empty optional that is handed up, so one bad member drops the whole list. Writing serializes the
 * models and replaces the file, reporting nothing to its caller. Both directions build the
 * location with the same helper, so they agree on the file.
 */
#include "catalogs/model_cache.hpp"

#include <array>
#include <set>

#include "json/json.hpp"
#include "platform/files.hpp"

namespace orvo::catalogs {

namespace fs = std::filesystem;
using protocol::ProviderKind;
using protocol::ProviderModel;
using protocol::ProviderModelOption;

namespace {

// Far above any program's list of models (a few hundred KB at most).
constexpr std::uint64_t kModelCacheCap = std::uint64_t{16} << 20;

// Relative on purpose: the file functions take the data folder and the path below it as separate
// arguments. For codex this gives models/codex.json.
fs::path model_cache_relative_path(ProviderKind provider) {
  return fs::path("models") / (std::string(model_cache_name(provider)) + ".json");
}

// The members of an object, or nothing when one is repeated.
std::optional<std::set<std::string_view>> cached_member_names(const json::Value& object) {
  // The set holds views of the object's own keys, so it is usable only while `object` lives. The
  // callers here only test whether a set came back.
  std::set<std::string_view> names;
  for (const auto& member : object.as_object())
    if (!names.insert(member.key).second) return std::nullopt;
  return names;
}

// An optional text member: a string, or null for absent.
bool read_cached_text(const json::Value& value, std::optional<std::string>& out) {
  // Null leaves `out` untouched, which means absent because callers pass a field of a freshly
  // built value.
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.as_string();
  return true;
}

std::optional<std::vector<ProviderModelOption>> read_cached_options(const json::Value& list) {
  // An empty array passes and gives an empty list of options.
  if (!list.is_array()) return std::nullopt;  // null included
  std::vector<ProviderModelOption> options;
  for (const auto& element : list.as_array()) {
    if (!element.is_object() || !cached_member_names(element)) return std::nullopt;
    const json::Value* id = element.find("id");
    const json::Value* label = element.find("label");
    // Both texts must be present as strings, though an empty string is accepted.
    if (!id || !id->is_string() || !label || !label->is_string()) return std::nullopt;
    ProviderModelOption option{id->as_string(), label->as_string(), std::nullopt};
    if (const json::Value* description = element.find("description");
        description && !read_cached_text(*description, option.description))
      return std::nullopt;
    options.push_back(std::move(option));
  }
  return options;
}

// Only id and name are required. Any other known member may be missing and then keeps the default
// of ProviderModel, but once present it must have the right type.
std::optional<ProviderModel> read_cached_model(const json::Value& element) {
  if (!element.is_object() || !cached_member_names(element)) return std::nullopt;
  const json::Value* id = element.find("id");
  const json::Value* name = element.find("name");
  if (!id || !id->is_string() || !name || !name->is_string()) return std::nullopt;
  ProviderModel model;
  model.id = id->as_string();
  model.name = name->as_string();
  if (const json::Value* flag = element.find("is_default")) {
    // Unlike the text members below, a null flag is refused, since null is not a boolean.
    if (!flag->is_bool()) return std::nullopt;
    model.is_default = flag->as_bool();
  }
  // The tables pair each key with a pointer into the local `model`, so they must not be used after
  // it is returned.
  const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
      {"sub_provider", &model.sub_provider},
      {"default_reasoning_effort", &model.default_reasoning_effort},
      {"default_service_tier", &model.default_service_tier},
      {"default_context_window", &model.default_context_window},
  };
  for (const auto& [key, field] : texts)
    if (const json::Value* value = element.find(key); value && !read_cached_text(*value, *field)) return std::nullopt;
  const std::pair<std::string_view, std::vector<ProviderModelOption>*> lists[] = {
      {"reasoning_efforts", &model.reasoning_efforts},
      {"service_tiers", &model.service_tiers},
      {"context_windows", &model.context_windows},
  };
  for (const auto& [key, field] : lists) {
    const json::Value* value = element.find(key);
    // Missing leaves the list empty, whereas a member that is present but null reaches
    // read_cached_options and refuses the model.
    if (!value) continue;
    auto options = read_cached_options(*value);
    if (!options) return std::nullopt;
    *field = std::move(*options);
  }
  return model;
}

}  // namespace

std::string_view model_cache_name(ProviderKind provider) {
  // The position in this array is the numeric value of the kind, so the order must follow
  // ProviderKind. A kind added in the middle of the enum needs its name at the same place, or
  // providers would use each other's files. A value of 11 or more makes at() throw
  // std::out_of_range.
  static constexpr std::array<std::string_view, 11> kNames{"amp",  "claude",   "codex", "cursor", "deepseek", "fx",
                                                           "opencode", "grok", "kimi", "ohmypi", "pi"};
  return kNames.at(static_cast<std::size_t>(provider));
}

std::optional<fs::path> model_cache_path(ProviderKind provider, const platform::EnvLookup& env) {
  auto data = platform::data_dir(env);
  if (!data) return std::nullopt;
  return *data / model_cache_relative_path(provider);
}

std::optional<std::vector<ProviderModel>> parse_cached_models(std::string_view text) {
  // The reader refuses a byte-order mark and anything but blanks after the value.
  auto root = json::parse(text);
  if (!root || !root->is_array() || root->as_array().empty()) return std::nullopt;
  std::vector<ProviderModel> models;
  models.reserve(root->as_array().size());
  for (const auto& element : root->as_array()) {
    auto model = read_cached_model(element);
    // Models already read are discarded too; a partial list is never returned.
    if (!model) return std::nullopt;
    models.push_back(std::move(*model));
  }
  return models;
}

std::optional<std::vector<ProviderModel>> read_cached_models(ProviderKind provider, const platform::EnvLookup& env) {
  auto data = platform::data_dir(env);
  if (!data) return std::nullopt;
  // Another program may have put a FIFO, a device or a link there: it is
  // refused at once, never followed or waited for.
  auto text = platform::read_regular_file_below(*data, model_cache_relative_path(provider), kModelCacheCap);
  if (!text) return std::nullopt;
  return parse_cached_models(*text);
}

void write_cached_models(ProviderKind provider, const std::vector<ProviderModel>& models,
                         const platform::EnvLookup& env) {
  // The data folder has to exist before the file can be placed below it, so it is created first.
  // An empty list is not filtered out here; probe_model_catalog calls this only when it has
  // models.
  auto data = platform::data_dir(env);
  if (!data || !platform::create_private_dirs(*data)) return;
  auto text = json::to_string(models);
  if (!text) return;
  // A link planted for "models" refuses the write; one in the file's place
  // is replaced by the file.
  (void)platform::replace_file_below(*data, model_cache_relative_path(provider), *text);
}

}  // namespace orvo::catalogs
