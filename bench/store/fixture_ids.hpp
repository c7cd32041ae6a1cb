#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvo::bench {

// A UUID-shaped id, distinct for each (kind, i): fixtures fill tables with
// thousands of them.
inline std::string id_of(unsigned kind, int i) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", kind, static_cast<unsigned>(i));
  return text;
}

// A fixture that cannot be built makes every figure meaningless: stop.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

}  // namespace orvo::bench
