// Feeds arbitrary bytes, as an agent's answer or a commit message, to the
// subject sanitiser, and as `git status --porcelain` output to the flag
// reader of the commit inspection.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.hpp"
#include "workspace/git_commit.hpp"

using namespace orvo;
using namespace orvo::workspace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string lossy = utf8_lossy(text);
  if (auto subject = sanitize_commit_message(lossy)) {
    // One non-empty line of at most 200 characters, still valid UTF-8;
    // trimmed unless the cut made its end. (A period can stay last: "a. ."
    // loses only the periods after the space.)
    if (subject->empty() || subject->find('\n') != std::string::npos) std::abort();
    const std::size_t chars = utf8_char_count(*subject);
    if (!is_valid_utf8(*subject) || chars > kCommitSubjectChars) std::abort();
    if (chars < kCommitSubjectChars && trim_white_space(*subject) != *subject) {
      std::abort();
    }
  }

  const PorcelainFlags flags = porcelain_flags(text);
  if (size < 2 && (flags.has_staged || flags.has_unstaged)) std::abort();
  return 0;
}
