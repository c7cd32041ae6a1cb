// The one reading and writing loop behind every record (see record.hpp).

#include "json/record.hpp"

#include <bitset>

namespace orvo::json::detail {

namespace {

using Seen = std::bitset<max_fields>;

// `obj` must be the record type the table was built from, since the offset is applied to raw bytes
// and the field's ops cast the result back to the member type.
void* member_at(void* obj, const FieldEntry& f) { return static_cast<char*>(obj) + f.offset; }
const void* member_at(const void* obj, const FieldEntry& f) { return static_cast<const char*>(obj) + f.offset; }

// Call only when t.keeps_other is set; otherwise other_offset is just 0 and names no OtherKeys
// member.
OtherKeys& other_keys(const RecordTable& t, void* obj) {
  return *reinterpret_cast<OtherKeys*>(static_cast<char*>(obj) + t.other_offset);
}
const OtherKeys& other_keys(const RecordTable& t, const void* obj) {
  return *reinterpret_cast<const OtherKeys*>(static_cast<const char*>(obj) + t.other_offset);
}

// The field named `key`, or t.size. Members mostly come in the declared
// order, so the field after the last one found is tried first.
// Keys of one length often differ in their first byte ("sessionId",
// "requestId", "runtimeId"): that byte is looked at before a byte compare.
inline bool same_key(std::string_view field, std::string_view key) {
  // The empty test guards field[0] and key[0]; with equal sizes it covers both strings.
  return field.size() == key.size() && (key.empty() || (field[0] == key[0] && field == key));
}

std::size_t index_of(const RecordTable& t, std::string_view key, std::size_t hint) {
  // After the last field the hint equals t.size, hence the bound check. A wrong hint costs only
  // the full scan below.
  if (hint < t.size && same_key(t.fields[hint].key, key)) return hint;
  for (std::size_t i = 0; i < t.size; ++i)
    if (same_key(t.fields[i].key, key)) return i;
  return t.size;
}

// Fields whose keys never came: a default, absent, or the first one missing.
ReadResult<void> finish(const RecordTable& t, void* obj, const Seen& seen) {
  // Going in table order makes the error name the first declared field that is missing, whatever
  // order the keys came in. A default is tried before `optional`, so an optional field with a
  // default receives that default.
  for (std::size_t i = 0; i < t.size; ++i) {
    if (seen[i]) continue;
    const FieldEntry& f = t.fields[i];
    if (f.fill_default) f.fill_default(member_at(obj, f));
    else if (!f.optional) return std::unexpected(missing_field(f.key));
  }
  return {};
}

// Field i left off the end of the array form.
ReadResult<void> left_off(const RecordTable& t, void* obj, std::size_t i, std::string_view expecting) {
  const FieldEntry& f = t.fields[i];
  // Stricter than finish: an optional field without a default may not be left off the array form.
  // The length reported is the field's index, so a three-field record given one element, with no
  // default on its second field, says "invalid length 1, expected struct Name with 3 elements".
  if (!f.fill_default) return std::unexpected(invalid_length(i, with_elements(expecting, t.size)));
  f.fill_default(member_at(obj, f));
  return {};
}

ReadResult<void> read_seq_text(const RecordTable& t, void* obj, TextReader& r, std::string_view expecting) {
  bool first = true;
  for (std::size_t i = 0; i < t.size; ++i) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    // The loop goes on asking for the remaining fields after the array has ended, so next_element
    // has to keep answering no.
    if (!*more) {
      if (auto e = left_off(t, obj, i, expecting); !e) return e;
      continue;
    }
    const FieldEntry& f = t.fields[i];
    if (auto e = f.ops->read_text(r, member_at(obj, f)); !e) return e;
  }
  // Elements beyond the last field are not looked at here; the end of the array is left to the
  // caller.
  return {};
}

ReadResult<void> read_map_value(const RecordTable& t, void* obj, ValueIn in) {
  Seen seen;
  std::size_t hint = 0;
  for (auto& member : in.value.as_object()) {
    std::size_t i = index_of(t, member.key, hint);
    if (i == t.size) {
      // Undeclared keys are dropped unless the record keeps them. Owned input gives up its key by
      // move, while borrowed input has it copied and stays intact.
      if (t.keeps_other)
        other_keys(t, obj).insert_or_assign(in.owned ? std::move(member.key) : member.key,
                                            in.at(member.value).take());
      continue;
    }
    const FieldEntry& f = t.fields[i];
    // Checked before reading, so a repeated key cannot overwrite the value already stored. Only
    // declared fields are held to this; a repeated undeclared key is no error.
    if (seen[i]) return std::unexpected(duplicate_field(f.key));
    if (auto e = f.ops->read_value(in.at(member.value), member_at(obj, f)); !e) return e;
    seen.set(i);
    hint = i + 1;
  }
  return finish(t, obj, seen);
}

ReadResult<void> read_seq_value(const RecordTable& t, void* obj, ValueIn in, std::string_view expecting) {
  auto& items = in.value.as_array();
  std::size_t used = 0;
  for (std::size_t i = 0; i < t.size; ++i) {
    if (i >= items.size()) {
      if (auto e = left_off(t, obj, i, expecting); !e) return e;
      continue;
    }
    ++used;
    const FieldEntry& f = t.fields[i];
    if (auto e = f.ops->read_value(in.at(items[i]), member_at(obj, f)); !e) return e;
  }
  // Surplus items mean that all fields were filled, so `used` equals t.size here. Only the wording
  // of the expectation depends on the source.
  if (items.size() > used) {
    if (in.source == Source::buffered)
      return std::unexpected(invalid_length(items.size(), elements_in_sequence(used)));
    return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
  }
  return {};
}

}  // namespace

// Starts inside an object whose brace is already consumed. On failure `obj` may be partly filled,
// and the callers in RecordEngine replace it with the error.
ReadResult<void> read_record_map_text(const RecordTable& t, void* obj, TextReader& r, bool first,
                                      std::string_view reserved) {
  Seen seen;
  std::size_t hint = 0;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (!reserved.empty() && **key == reserved) return std::unexpected(duplicate_field(reserved));
    std::size_t i = index_of(t, **key, hint);
    if (i == t.size) {
      if (t.keeps_other) {
        // The key gets its own string before the reader moves on, because it is stored only after
        // its value has been parsed.
        std::string name(**key);
        if (auto e = r.colon(); !e) return e;
        auto value = r.parse_value();
        if (!value) return std::unexpected(std::move(value.error()));
        other_keys(t, obj).insert_or_assign(std::move(name), std::move(*value));
      } else {
        if (auto e = r.colon(); !e) return e;
        // An ignored value must still be consumed, or the next next_key would start in the middle
        // of this member.
        if (auto e = r.skip_value(); !e) return e;
      }
      continue;
    }
    const FieldEntry& f = t.fields[i];
    if (seen[i]) return std::unexpected(duplicate_field(f.key));
    if (auto e = r.colon(); !e) return e;
    if (auto e = f.ops->read_text(r, member_at(obj, f)); !e) return e;
    seen.set(i);
    hint = i + 1;
  }
  return finish(t, obj, seen);
}

ReadResult<void> read_record_text(const RecordTable& t, void* obj, TextReader& r, std::string_view expecting) {
  auto on_map = [&] { return read_record_map_text(t, obj, r, true, {}); };
  // A record without the array form passes NoForm in place of a sequence reader.
  if (!t.array_form) return r.read_container<void>(expecting, on_map, NoForm{});
  return r.read_container<void>(expecting, on_map, [&] { return read_seq_text(t, obj, r, expecting); });
}

ReadResult<void> read_record_value(const RecordTable& t, void* obj, ValueIn in, std::string_view expecting) {
  if (in.value.is_object()) return read_map_value(t, obj, in);
  if (in.value.is_array() && t.array_form) return read_seq_value(t, obj, in, expecting);
  return std::unexpected(invalid_type(Unexpected::of(in.value), expecting));
}

// Writes no braces, so a caller can put members of its own, such as a union's tag, into the same
// object first.
void write_record_fields(const RecordTable& t, Writer& w, const void* obj) {
  for (std::size_t i = 0; i < t.size; ++i) {
    const FieldEntry& f = t.fields[i];
    if (f.writes == Writes::never) continue;
    const void* member = member_at(obj, f);
    // Emptiness is asked of the field's ops, since only they know the member's type and codec. An
    // absent optional without this rule goes on to its codec's write.
    if (f.writes == Writes::unless_empty && f.ops->is_empty(member)) continue;
    w.key(f.key);
    f.ops->write(w, member);
  }
  if (t.keeps_other) {
    for (const auto& [key, value] : other_keys(t, obj)) {
      w.key(key);
      w.value(value);
    }
  }
}

void write_record(const RecordTable& t, Writer& w, const void* obj) {
  w.begin_object();
  write_record_fields(t, w, obj);
  w.end_object();
}

// Null is an ordinary answer here, meaning that no declared field has this key; callers must test
// it before calling.
BufferMember record_member_buffer(const RecordTable& t, std::string_view key) {
  std::size_t i = index_of(t, key, 0);
  return i == t.size ? nullptr : t.fields[i].ops->buffer;
}

}  // namespace orvo::json::detail
