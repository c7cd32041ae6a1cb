// The store's readers of outside text: blob references, data URIs,
// attachment names, entry paths and references, uploaded Base64, and the
// reference scan of stored records. The first byte picks the reader; the
// rest is its input. Each checks the property its callers rely on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "store/attachment_store.hpp"
#include "store/blob_store.hpp"
#include "store/blob_sweep.hpp"
#include "store/task_database.hpp"

using namespace orvo;
using namespace orvo::store;
namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_plain_component(const fs::path& part) {
  const std::string& text = part.native();
  return !text.empty() && text != "." && text != ".." && text.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Nothing here may write: payloads under 8192 decoded bytes stay inline.
  static const BlobStore store("/nonexistent/orvo-fuzz/blobs");
  static const fs::path attachments("/nonexistent/orvo-fuzz/attachments");

  switch (data[0] % 8) {
    case 0: {
      if (auto path = resolve_blob_reference(store, input)) {
        check(path->parent_path().parent_path() == store.root());
        check(is_plain_component(path->filename()) && is_plain_component(path->parent_path().filename()));
      }
      break;
    }
    case 1:
      check(input.size() >= 8192 * 4 / 3 || externalize_data_uri(store, input) == input);
      break;
    case 2:
      if (auto name = check_attachment_name(input)) check(is_plain_component(*name));
      break;
    case 3:
      if (auto path = check_attachment_entry_path(input)) {
        check(!path->empty());
        for (const auto& part : *path) check(is_plain_component(part));
      }
      break;
    case 4:
      if (auto folder = resolve_attachment_folder(attachments, input)) {
        check(folder->parent_path() == attachments && folder->filename().native().size() == 36);
      }
      break;
    case 5: {
      const std::size_t split = input.find('\n');
      const std::string_view reference = input.substr(0, split);
      const std::string_view path = split == std::string_view::npos ? "" : input.substr(split + 1);
      auto bytes = resolve_attachment_reference(attachments, reference, path);
      check(!bytes);  // nothing exists under the fake folder
      break;
    }
    case 6: {
      auto decoded = base64_decode(input);
      if (decoded) check(base64_encode(*decoded) == input);
      break;
    }
    case 7: {
      // A stored record as the sweep scans it: the query must see what a
      // direct scan of the same text sees.
      auto connection = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      check(connection.has_value());
      check(apply_database_migrations(*connection).has_value());
      auto insert = connection->prepare("INSERT INTO session_details VALUES('s', ?1)");
      check(insert.has_value());
      check(insert->bind_text(1, input).has_value());
      check(insert->run().has_value());
      for (std::string_view prefix : {kBlobReferencePrefix, kAttachmentReferencePrefix}) {
        auto stored = collect_stored_blob_references(*connection, prefix);
        ReferenceSet direct;
        collect_quoted_references(input, prefix, direct);
        for (const auto& reference : direct) check(reference.starts_with(prefix) && reference.find('"') == std::string::npos);
        if (stored) check(*stored == direct);
      }
      break;
    }
  }
  return 0;
}
