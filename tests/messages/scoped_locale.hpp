#pragma once

#include <memory>
#include <string>

#include "messages/locale.hpp"

namespace orvo::messages {

// Sets the process's current locale for one test and puts the old one back.
class ScopedLocale {
 public:
  explicit ScopedLocale(std::string name) : saved_(current_locale()) { set_current_locale(std::move(name)); }
  ~ScopedLocale() { set_current_locale(*saved_); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  std::shared_ptr<const std::string> saved_;
};

}  // namespace orvo::messages
