#pragma once

// Records that travel only inside commands: the projects of the task state
// and of the skills catalogue, the period of the usage history, and the
// uploads of importAttachment. Each is read from the buffered command.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "json/declare.hpp"

namespace orvo::protocol {

// A project of the front end's task list. Every key is required, the
// creation time too: the front end always sends it.
struct Project {
  Uuid id;
  std::string name;
  std::filesystem::path path;
  std::uint64_t created_at = 0;
  friend bool operator==(const Project&, const Project&) = default;
};

// A project whose own skill folders the catalogue scans: its name, then its
// folder. Sent as a two-element array.
using SkillProject = std::pair<std::string, std::filesystem::path>;

// The period a usage history covers. A bare name for the two calendar
// months, else an object whose one key names the range and holds its count.
namespace usage_range {
struct TrailingDays {
  std::uint32_t days = 0;
  friend bool operator==(const TrailingDays&, const TrailingDays&) = default;
};
struct Months {
  std::uint32_t months = 0;
  friend bool operator==(const Months&, const Months&) = default;
};
struct ThisMonth {
  friend bool operator==(const ThisMonth&, const ThisMonth&) = default;
};
struct LastMonth {
  friend bool operator==(const LastMonth&, const LastMonth&) = default;
};
}  // namespace usage_range

using UsageHistoryRange =
    std::variant<usage_range::TrailingDays, usage_range::Months, usage_range::ThisMonth, usage_range::LastMonth>;

// One file of an uploaded folder. The base64 text is kept as sent: the
// import decodes it, and refuses it there.
struct AttachmentUploadEntry {
  std::filesystem::path relative_path;
  std::string data_base64;
  friend bool operator==(const AttachmentUploadEntry&, const AttachmentUploadEntry&) = default;
};

namespace attachment_upload {
struct File {
  std::string data_base64;
  friend bool operator==(const File&, const File&) = default;
};
struct Directory {
  std::vector<AttachmentUploadEntry> entries;
  friend bool operator==(const Directory&, const Directory&) = default;
};
}  // namespace attachment_upload

// Internally tagged by `kind`.
using AttachmentUpload = std::variant<attachment_upload::File, attachment_upload::Directory>;

ORVO_JSON_DECLARE(Project);
ORVO_JSON_DECLARE(AttachmentUploadEntry);

namespace usage_range {
ORVO_JSON_DECLARE(UsageHistoryRange);
}
namespace attachment_upload {
ORVO_JSON_DECLARE(AttachmentUpload);
}

}  // namespace orvo::protocol
