// The records that commands carry inside their bodies.

#include "protocol/command_records.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

// No field is marked defaulted(), so the zero that Project gives created_at is only the C++
// starting value and does not stand in for an absent key.
constexpr auto json_record(json::Of<Project>) {
  return json::record("Project",
                      json::field("id", &Project::id),
                      json::field("name", &Project::name),
                      json::field("path", &Project::path),
                      json::field("created_at", &Project::created_at));
}
ORVO_JSON_DEFINE(Project);

// These keys are camelCase, while File below spells the same kind of content data_base64. The
// strings are the wire format, so making them uniform would break the peer.
constexpr auto json_record(json::Of<AttachmentUploadEntry>) {
  return json::record("AttachmentUploadEntry",
                      json::field("relativePath", &AttachmentUploadEntry::relative_path),
                      json::field("dataBase64", &AttachmentUploadEntry::data_base64));
}
ORVO_JSON_DEFINE(AttachmentUploadEntry);

namespace attachment_upload {

constexpr auto json_record(json::Of<File>) {
  return json::record("File", json::field("data_base64", &File::data_base64));
}
constexpr auto json_record(json::Of<Directory>) {
  return json::record("Directory", json::field("entries", &Directory::entries));
}

// The tag sits beside the body's own keys, as in {"kind":"file","data_base64":"..."}.
constexpr auto json_union(json::Of<AttachmentUpload>) {
  return json::union_of("AttachmentUpload", json::internally_tagged("kind"),
                        json::struct_variant<File>("file"),
                        json::struct_variant<Directory>("directory"));
}
ORVO_JSON_DEFINE(AttachmentUpload);

}  // namespace attachment_upload

}  // namespace orvo::protocol

namespace orvo::json {

// A range's count is the whole value of its variant.
template <class W, std::uint32_t W::*Member>
struct CountCodec {
  // Both read overloads end here. A failed count passes its error on unchanged; a good one is
  // stored through the member pointer, so one template serves each counted range.
  static ReadResult<W> wrap(ReadResult<std::uint32_t> v) {
    if (!v) return std::unexpected(std::move(v.error()));
    W w;
    w.*Member = *v;
    return w;
  }
  static ReadResult<W> read(TextReader& r) { return wrap(Codec<std::uint32_t>::read(r)); }
  static ReadResult<W> read(ValueIn in) { return wrap(Codec<std::uint32_t>::read(in)); }
  static void write(Writer& w, const W& v) { w.u64(v.*Member); }
};

// These specializations must come before the union's definition below, which needs the codecs of
// its variants; a specialization declared after its first use is ill-formed.
template <>
struct Codec<protocol::usage_range::TrailingDays>
    : CountCodec<protocol::usage_range::TrailingDays, &protocol::usage_range::TrailingDays::days> {};
template <>
struct Codec<protocol::usage_range::Months>
    : CountCodec<protocol::usage_range::Months, &protocol::usage_range::Months::months> {};

}  // namespace orvo::json

namespace orvo::protocol::usage_range {

// The variant's name is the key and the bare count its value: TrailingDays with days = 7 is
// {"trailingDays":7}, with no inner "days" key. The two unit variants carry no value and so need
// no codec above.
constexpr auto json_union(json::Of<UsageHistoryRange>) {
  return json::union_of("UsageHistoryRange", json::externally_tagged(),
                        json::newtype_variant<TrailingDays>("trailingDays"),
                        json::newtype_variant<Months>("months"),
                        json::unit_variant<ThisMonth>("thisMonth"),
                        json::unit_variant<LastMonth>("lastMonth"));
}
ORVO_JSON_DEFINE(UsageHistoryRange);

}  // namespace orvo::protocol::usage_range
