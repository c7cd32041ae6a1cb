#include "store/blob_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
#include "store/stored_file.hpp"

namespace orvo::store {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kInlineLimit = 8192;

enum class Existing { absent, same, different };

// Whether the open file holds exactly `bytes`.
Result<bool> holds_bytes(int fd, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> buffer(256 * 1024);
  std::size_t offset = 0;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) return offset == bytes.size();
    auto count = static_cast<std::size_t>(n);
    if (count > bytes.size() - offset || std::memcmp(buffer.data(), bytes.data() + offset, count) != 0) return false;
    offset += count;
  }
}

// Looks for the blob already in place. Same bytes: its mtime is renewed. A
// file that cannot be read or renewed counts as absent, and is rewritten.
Existing check_existing(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // A link planted in its place is neither compared nor renewed.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Existing::absent;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Existing::absent;
  if (static_cast<std::uint64_t>(st.st_size) != bytes.size()) return Existing::absent;
  auto same = holds_bytes(fd.get(), bytes);
  if (!same) return Existing::absent;
  if (!*same) return Existing::different;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::futimens(fd.get(), times) != 0) return Existing::absent;
  return Existing::same;
}

std::string random_suffix() {
  std::array<std::uint8_t, 8> random{};
  if (!fill_random(random)) {
    // No random source: the address and the time still keep concurrent
    // writers apart in practice.
    auto mix = reinterpret_cast<std::uintptr_t>(&random) ^ static_cast<std::uintptr_t>(::getpid()) ^
               static_cast<std::uintptr_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(random.data(), &mix, std::min(sizeof mix, random.size()));
  }
  std::string out;
  for (auto b : random) out += fmt::format("{:02x}", b);
  return out;
}

bool name_starts_with_drive_prefix(std::string_view name) {
  return name.size() >= 2 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')) &&
         name[1] == ':';
}

}  // namespace

std::uint64_t blob_key(std::span<const std::uint8_t> bytes) {
  // Through a pointer: blobs run to megabytes, and an unoptimised build would
  // otherwise call the span's iterator functions for every byte.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* const end = at + bytes.size();
  for (; at != end; ++at) {
    hash ^= *at;
    hash *= 0x100000001b3ULL;
  }
  return hash ^ (static_cast<std::uint64_t>(bytes.size()) * 0x9e3779b97f4a7c15ULL);
}

std::string_view blob_extension(std::string_view mime_type) {
  struct Row {
    std::string_view type;
    std::string_view extension;
  };
  static constexpr Row kTable[] = {
      {"image/png", "png"},   {"image/jpeg", "jpg"},   {"image/jpg", "jpg"},         {"image/gif", "gif"},
      {"image/webp", "webp"}, {"image/bmp", "bmp"},    {"image/svg+xml", "svg"},     {"image/ico", "ico"},
      {"image/tiff", "tiff"}, {"image/tif", "tiff"},   {"image/x-portable-anymap", "pnm"},
  };
  for (const auto& row : kTable) {
    if (row.type == mime_type) return row.extension;
  }
  return "bin";
}

std::string blob_name(std::string_view mime_type, std::span<const std::uint8_t> bytes) {
  return fmt::format("{:016x}.{}", blob_key(bytes), blob_extension(mime_type));
}

Result<std::string> store_blob(const BlobStore& store, std::string_view mime_type,
                               std::span<const std::uint8_t> bytes) {
  const std::string name = blob_name(mime_type, bytes);
  const fs::path folder = store.root() / name.substr(0, 2);
  const fs::path path = folder / name;
  std::string reference = std::string(kBlobReferencePrefix) + name;

  switch (check_existing(path, bytes)) {
    case Existing::same:
      return reference;
    case Existing::different:
      // Another content with the same key: replacing it would hand its
      // records our bytes, so keep it and keep ours inline.
      return fail("blob name collision");
    case Existing::absent:
      break;
  }

  ORVO_TRY_VOID(platform::create_private_dirs(folder));
  // A name of our own: two stores of one content each rename a complete
  // file into place, and the sweep clears leftovers of a crash.
  const fs::path temporary = folder / (name.substr(0, 16) + "." + random_suffix() + ".tmp");
  auto written = platform::replace_file_durably(
      path, temporary, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(written.error()));
  }
  return reference;
}

std::optional<fs::path> resolve_blob_reference(const BlobStore& store, std::string_view reference) {
  if (!reference.starts_with(kBlobReferencePrefix)) return std::nullopt;
  std::string_view name = reference.substr(kBlobReferencePrefix.size());
  if (name.empty()) return std::nullopt;
  // A NUL would cut the path short of what the reference says.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return std::nullopt;
  if (name.find("..") != std::string_view::npos) return std::nullopt;
  if (name.size() < 2) return std::nullopt;
  // The sub-folder must not split a UTF-8 sequence.
  if (name.size() > 2 && (static_cast<unsigned char>(name[2]) & 0xC0) == 0x80) return std::nullopt;
  if (name_starts_with_drive_prefix(name)) return std::nullopt;
  return store.root() / std::string(name.substr(0, 2)) / std::string(name);
}

Result<std::string> read_blob_file(const BlobStore& store, const fs::path& path) {
  return read_stored_file(store.root(), path.lexically_relative(store.root()), kBlobReadLimit,
                          [](std::uint64_t size) { return Error(fmt::format("blob is too large to send ({} bytes)", size)); });
}

std::string externalize_data_uri(const BlobStore& store, std::string_view text) {
  if (text.starts_with(kBlobReferencePrefix)) return std::string(text);
  std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::string(text);
  std::string_view before = text.substr(0, comma);
  if (before.size() < 5 || !before.starts_with("data:")) return std::string(text);
  std::string_view header = before.substr(5);
  if (header.find(";base64") == std::string_view::npos) return std::string(text);
  std::string_view mime_type = header.substr(0, header.find(';'));
  auto bytes = base64_decode(text.substr(comma + 1));
  if (!bytes || bytes->size() < kInlineLimit) return std::string(text);
  auto reference = store_blob(store, mime_type, *bytes);
  if (!reference) return std::string(text);
  return std::move(*reference);
}

}  // namespace orvo::store
