#include "providers/pi/session_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "json/text_reader.hpp"
#include "platform/unique_fd.hpp"
#include "providers/common/json_access.hpp"

namespace orvo::providers::pi {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kSessionHeadBytes = std::size_t{1} << 20;
}  // namespace

bool is_readable_pi_session(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (is_blank(line)) continue;
    // Pi skips the lines it cannot parse; the first it can must be the header.
    auto parsed = json::parse(line);
    if (!parsed) continue;
    const auto* type = string_at(&*parsed, "type");
    return parsed->is_object() && type && *type == "session" && string_at(&*parsed, "id");
  }
  return false;
}

Result<std::optional<fs::path>> keep_unreadable_pi_session(const fs::path& file) {
  // Without waiting for a FIFO's writer; only a regular file is a session
  // Pi could have written.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<fs::path>{};
    return fail_errno("could not open the session file " + file.string());
  }
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return fail_errno("could not inspect the session file " + file.string());
  if (!S_ISREG(info.st_mode)) return std::optional<fs::path>{};
  // The header stands on the first line: the head is enough to judge.
  std::string head(kSessionHeadBytes, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const auto n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno("could not read the session file " + file.string());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  if (is_readable_pi_session(head)) return std::optional<fs::path>{};
  std::string digits = Uuid::new_v4().to_string();
  std::erase(digits, '-');
  fs::path kept = file;
  kept += ".corrupt-" + digits;
  std::error_code code;
  if (!fs::copy_file(file, kept, fs::copy_options::none, code))
    return fail("could not keep a copy of the damaged session file " + file.string() + ": " + code.message());
  return std::optional<fs::path>{std::move(kept)};
}

}  // namespace orvo::providers::pi
