// The names made from a client's prompt (worktree and projectless task
// folders) and the lexical tests on stored project paths. The first byte
// picks the target; the rest is its input. Each checks what its callers
// rely on: a name is one safe path component, never an option to git, and
// a path inside the root is never taken for an older layout.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "workspace/projectless.hpp"
#include "workspace/projectless_root.hpp"
#include "workspace/worktree.hpp"

using namespace orvo;
using namespace orvo::workspace;
namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_name(const std::string& name, std::size_t max_bytes) {
  check(!name.empty() && name.size() <= max_bytes);
  check(name.front() != '-');
  for (char c : name) check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  check(name.find("--") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_name(projectless_base_name(input), 80);
      break;
    case 1:
      check_name(worktree_name_from_prompt(input), 48);
      break;
    default: {
      const fs::path root = "/home/u/.tindlewharf/projects";
      const fs::path path{std::string(input)};
      const auto below = names_below(path, root);
      if (is_legacy_projectless_path(path, root)) check(!below);
      check(names_below(path, path).has_value() && names_below(path, path)->empty());
      if (below) check(is_dated_path_under(path, root) == (below->empty() || has_day_folder_shape(below->front())));
      break;
    }
  }
  return 0;
}
