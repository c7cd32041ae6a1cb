/*
 * Asks a Pi or Oh My Pi program for its models and turns the answer into ProviderModel values; a
 * listing that fails gives an empty list.
 */
#include "catalogs/pi_models.hpp"

#include "catalogs/model_readers.hpp"
#include "providers/pi/models.hpp"

namespace orvo::catalogs {

std::vector<protocol::ProviderModel> ask_pi_models(const std::filesystem::path& program, bool oh_my_pi,
                                                   std::chrono::milliseconds answer_wait) {
  auto listing = providers::pi::list_pi_models(program, oh_my_pi, answer_wait);
  if (!listing) return {};
  const json::Value entries{std::move(listing->models)};
  return read_pi_available_models(&entries, listing->default_model, oh_my_pi, listing->thinking_level);
}

}  // namespace orvo::catalogs
