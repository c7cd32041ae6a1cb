// Feeds arbitrary bytes, as git's output or a client's relative path, to
// the readers of the workspace operations: the branch listing, the numstat
// totals, the untracked line count, the file list's folder derivation and
// the workspace-relative path check.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "workspace/git_branches.hpp"
#include "workspace/project_files.hpp"
#include "workspace/operations.hpp"

using namespace orvo::workspace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string_view rest = text;
  std::size_t entries = 0;
  while (auto entry = next_branch_entry(rest, "/repo")) {
    if (entry->name.empty()) std::abort();
    if (++entries > size) std::abort();
  }
  auto [added, deleted] = numstat_totals(text);
  (void)added;
  (void)deleted;
  if (text_line_count(text) > size) std::abort();

  std::vector<std::string> files;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) files.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::uint64_t cap = size % 17;
  auto list = project_file_entries(files, cap);
  if (list.size() > cap) std::abort();

  if (auto parts = workspace_relative_components(text)) {
    for (const auto& part : *parts) {
      if (part.empty() || part == ".." || part.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        std::abort();
      }
    }
  }
  return 0;
}
