#include "messages/locale.hpp"

#include <atomic>

namespace orvo::messages {
namespace {

std::atomic<std::shared_ptr<const std::string>>& locale_cell() {
  // Never destroyed: detached threads may still read it at exit.
  static auto* cell = new std::atomic<std::shared_ptr<const std::string>>(std::make_shared<const std::string>("en"));
  return *cell;
}

}  // namespace

std::shared_ptr<const std::string> current_locale() { return locale_cell().load(); }

void set_current_locale(std::string name) {
  locale_cell().store(std::make_shared<const std::string>(std::move(name)));
}

}  // namespace orvo::messages
