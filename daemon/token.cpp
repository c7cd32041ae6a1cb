#include "daemon/token.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/unicode.hpp"

extern char** environ;

namespace orvo::daemon {

Result<std::string> take_daemon_token() {
  const std::string prefix = std::string(kTokenVariable) + "=";
  // Every entry of the variable: an environment may carry it twice, and
  // getenv reads the first.
  std::vector<char*> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, prefix.data(), prefix.size()) == 0) entries.push_back(*entry);
  }
  std::optional<std::string> token;
  if (!entries.empty()) token = std::string(entries.front() + prefix.size());

  ::unsetenv(std::string(kTokenVariable).c_str());
  // unsetenv only drops the pointers; the strings stay where they were (the
  // initial block on the stack, or glibc's never-freed setenv copies).
  for (char* entry : entries) ::explicit_bzero(entry, std::strlen(entry));

  if (!token || !is_valid_utf8(*token)) return fail("Orvo daemon authentication token is missing");
  return std::move(*token);
}

bool check_daemon_token(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(expected[i] ^ given[i]);
    // Keeps the compiler from turning the loop into an early-exit compare.
    asm volatile("" : "+r"(difference));
  }
  return difference == 0;
}

}  // namespace orvo::daemon
