#pragma once

// Records declared as data, and how to add one.
//
// 1. The header declares the struct and its entry points, and nothing of the
//    toolkit (json/declare.hpp; json/value.hpp only for a json::Value member):
//
//      namespace orvo::protocol {
//      struct ComputerTarget {
//        std::uint32_t window_id = 0;
//        std::optional<std::string> team_id;
//        std::vector<Uuid> ids;
//        std::uint64_t turns = 0;
//        std::string cache;  // not sent
//      };
//      ORVO_JSON_DECLARE(ComputerTarget);
//      }
//
// 2. The family's .cpp holds the one declaration, in the record's namespace,
//    naming the record (its errors say "struct ComputerTarget") and listing
//    its fields in written order; then it compiles the entry points:
//
//      #include "json/define.hpp"
//      namespace orvo::protocol {
//      constexpr auto json_record(json::Of<ComputerTarget>) {
//        return json::record("ComputerTarget",
//            json::field("windowId", &ComputerTarget::window_id),       // required
//            json::field("teamId", &ComputerTarget::team_id),           // optional: a std::optional member
//            json::field("ids", &ComputerTarget::ids).defaulted(),      // missing gives {}
//            json::field("turns", &ComputerTarget::turns).with<json::Usize>().defaulted(5u))
//            .leaves_out(&ComputerTarget::cache);
//      }
//      ORVO_JSON_DEFINE(ComputerTarget);
//      }
//
//    A record used only inside its own family (a union's variant body) needs
//    no ORVO_JSON_DECLARE/DEFINE: the engine reads it where its declaration
//    is in sight.
//
// 3. Readers and writers use the entry points through json/json.hpp
//    (json::read<ComputerTarget>(text), json::to_string(target)), which does
//    not compile the engine again.
//
// Fields shared by several records are written once as a group, a function
// template over the owner returning a tuple of fields, and listed like a field:
//
//      template <class T>
//      constexpr auto target_fields() {
//        return std::tuple{json::field("windowId", &T::window_id), json::field("teamId", &T::team_id)};
//      }
//      ... json::record("Other", json::field("kind", &Other::kind), target_fields<Other>()) ...
//
// Presence: a std::optional member is optional (missing or null is absent);
// `.defaulted(v)` takes v (a value, or a captureless lambda making one) when
// the key is missing, and such a field may also be left off the end of the
// array form; `.defaulted()` takes the member type's empty value. Anything
// else is required. Writing: every field in order, an absent optional as
// null, unless `.omit_empty()` leaves the key out when the optional is absent
// or the list is empty (or when the codec's `is_empty(v)` says so).
// `.read_only()` reads the key like any other and never writes it (a legacy
// key kept for the caller to convert). `.with<C>()` reads and writes the member through
// codec C. `.object_only()` on the record refuses the array form (an array is
// then an invalid type like any other non-object). `.keeps_other_keys(&T::m)`
// on the record keeps every key it does not declare, with its value (null
// included), in a `json::OtherKeys` member (std::map<std::string, json::Value>):
// a later equal key wins, and they are written after the fields in key order
// (by bytes).
//
// Checked when the engine compiles: the keys are unique; every field belongs
// to the record; the fields and `.leaves_out(...)` together name every member
// of the struct (counted by Boost.PFR). The declaration is constexpr, so a
// default must be a literal value or a lambda.
//
// Records must be default-constructible aggregates; the engine fills a fresh value.

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/pfr/core.hpp>

#include "json/codec.hpp"

namespace orvo::json {

struct NoDefault {};
struct ValueInit {};

// The keys a record does not declare, with their values.
using OtherKeys = std::map<std::string, Value>;
struct NoOtherKeys {};
template <class Owner>
struct OtherKeysMember {
  OtherKeys Owner::*member;
};

// When a field's key is written.
enum class Writes : std::uint8_t { always, unless_empty, never };

template <class Owner, class M, class C, class D, Writes W>
struct Field {
  using owner_type = Owner;
  using member_type = M;
  using codec = C;
  static constexpr bool has_default = !std::is_same_v<D, NoDefault>;
  static constexpr bool omits_empty = W == Writes::unless_empty;
  static constexpr bool written = W != Writes::never;

  std::string_view key;
  M Owner::*member;
  D default_value{};

  template <class C2>
  constexpr Field<Owner, M, C2, D, W> with() const {
    return {key, member, default_value};
  }
  template <class D2>
  constexpr Field<Owner, M, C, D2, W> defaulted(D2 value) const {
    return {key, member, std::move(value)};
  }
  constexpr Field<Owner, M, C, ValueInit, W> defaulted() const { return {key, member, {}}; }
  constexpr Field<Owner, M, C, D, Writes::unless_empty> omit_empty() const { return {key, member, default_value}; }
  constexpr Field<Owner, M, C, D, Writes::never> read_only() const { return {key, member, default_value}; }

  M make_default() const {
    if constexpr (std::is_same_v<D, ValueInit>) return M{};
    else if constexpr (std::is_invocable_r_v<M, const D&>) return default_value();
    else return M(default_value);
  }
};

template <class Owner, class M>
constexpr Field<Owner, M, Codec<M>, NoDefault, Writes::always> field(std::string_view key, M Owner::*member) {
  return {key, member, {}};
}

// One record's declaration: its name, its fields, the members it leaves out
// and whether it has the array form.
template <class Fields, std::size_t LeftOut = 0, bool ArrayForm = true, class Other = NoOtherKeys>
struct RecordDecl {
  static constexpr std::size_t left_out = LeftOut;
  static constexpr bool array_form = ArrayForm;
  static constexpr bool keeps_other = !std::is_same_v<Other, NoOtherKeys>;
  std::string_view name;
  Fields fields;
  Other other{};

  // Members deliberately not read or written.
  template <class... M>
  constexpr RecordDecl<Fields, LeftOut + sizeof...(M), ArrayForm, Other> leaves_out(M...) const {
    return {name, fields, other};
  }
  constexpr RecordDecl<Fields, LeftOut, false, Other> object_only() const { return {name, fields, other}; }
  template <class Owner>
  constexpr RecordDecl<Fields, LeftOut, ArrayForm, OtherKeysMember<Owner>> keeps_other_keys(
      OtherKeys Owner::*member) const {
    return {name, fields, {member}};
  }
};

namespace detail {

template <class T>
constexpr auto as_field_tuple(const T& item) {
  if constexpr (requires { std::tuple_size<T>::value; }) return item;
  else return std::tuple{item};
}

}  // namespace detail

// Fields and groups of fields (tuples of fields), flattened in order.
template <class... Items>
constexpr auto record(std::string_view name, const Items&... items) {
  auto fields = std::tuple_cat(detail::as_field_tuple(items)...);
  return RecordDecl<decltype(fields)>{name, fields};
}

template <class T>
concept RecordType = requires { json_record(Of<T>{}); };

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};

template <class C, class M>
bool is_empty_value(const M& v) {
  if constexpr (requires { C::is_empty(v); }) return C::is_empty(v);
  else if constexpr (is_optional<M>::value) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

template <std::size_t N, class F>
void for_index(std::size_t i, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((i == I && (f.template operator()<I>(), true)) || ...);
  }(std::make_index_sequence<N>{});
}

// Reads the value ahead into the tree that a reader through codec C will be
// given when the reading rules buffer it: members that no record or tagged
// union on the way reads are checked (they must be well-formed all the same)
// but not kept, so an ignored value costs no memory. Defined in union.hpp.
template <class C>
ReadResult<Value> buffer_for(TextReader& r);
using BufferMember = ReadResult<Value> (*)(TextReader&);

template <std::size_t N>
constexpr bool all_distinct(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (names[i] == names[j]) return false;
  return true;
}

template <class Tuple>
constexpr auto field_keys(const Tuple& fields) {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, fields);
}

template <class T, class Tuple>
constexpr bool all_owned_by(const Tuple&) {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::is_same_v<typename std::tuple_element_t<I, Tuple>::owner_type, T> && ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Writes the members of an open object for a tuple of fields, by their
// rules: for a writer that picks its own fields (a stored form).
template <class T, class Fields>
void write_field_list(Writer& w, const T& obj, const Fields& fields) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          using F = std::remove_cvref_t<decltype(fd)>;
          if constexpr (!F::written) return;
          else {
            if constexpr (F::omits_empty) {
              if (is_empty_value<typename F::codec>(obj.*(fd.member))) return;
            }
            w.key(fd.key);
            F::codec::write(w, obj.*(fd.member));
          }
        };
        (one(f), ...);
      },
      fields);
}

// The engine reads and writes every record through one loop (record.cpp),
// driven by a table per record. A field's reading and writing is compiled
// once per member type and codec, shared by every record with such a member,
// and reached through the table; only the table and a thin wrapper are
// compiled per record.

// How one member type is read through codec C and written.
struct FieldOps {
  ReadResult<void> (*read_text)(TextReader& r, void* member);
  ReadResult<void> (*read_value)(ValueIn in, void* member);
  void (*write)(Writer& w, const void* member);
  bool (*is_empty)(const void* member);
  BufferMember buffer;
};

template <class M, class C>
struct FieldOpsOf {
  static ReadResult<void> read_text(TextReader& r, void* member) {
    auto v = C::read(r);
    if (!v) return std::unexpected(std::move(v.error()));
    *static_cast<M*>(member) = std::move(*v);
    return {};
  }
  static ReadResult<void> read_value(ValueIn in, void* member) {
    auto v = C::read(in);
    if (!v) return std::unexpected(std::move(v.error()));
    *static_cast<M*>(member) = std::move(*v);
    return {};
  }
  static void write(Writer& w, const void* member) { C::write(w, *static_cast<const M*>(member)); }
  static bool is_empty(const void* member) { return is_empty_value<C>(*static_cast<const M*>(member)); }
  static constexpr FieldOps ops{&read_text, &read_value, &write, &is_empty, &buffer_for<C>};
};

// One field of a record's table.
struct FieldEntry {
  std::string_view key;
  std::size_t offset = 0;  // of the member within the record
  const FieldOps* ops = nullptr;
  void (*fill_default)(void* member) = nullptr;  // set when a missing key takes a default
  bool optional = false;                         // a missing key leaves the member absent
  Writes writes = Writes::always;
};

// The most fields one record may have: the engine keeps a bit per field.
inline constexpr std::size_t max_fields = 256;

struct RecordTable {
  std::string_view name;
  const FieldEntry* fields = nullptr;
  std::size_t size = 0;
  bool array_form = true;
  bool keeps_other = false;
  std::size_t other_offset = 0;  // of the OtherKeys member, when kept
};

// The loops over a record's table (record.cpp). `obj` is a default-made record.
ReadResult<void> read_record_map_text(const RecordTable& t, void* obj, TextReader& r, bool first,
                                      std::string_view reserved);
ReadResult<void> read_record_text(const RecordTable& t, void* obj, TextReader& r, std::string_view expecting);
ReadResult<void> read_record_value(const RecordTable& t, void* obj, ValueIn in, std::string_view expecting);
void write_record_fields(const RecordTable& t, Writer& w, const void* obj);
void write_record(const RecordTable& t, Writer& w, const void* obj);
BufferMember record_member_buffer(const RecordTable& t, std::string_view key);

template <class T>
struct RecordEngine {
  static constexpr auto decl = json_record(Of<T>{});
  using Fields = std::remove_cvref_t<decltype(decl.fields)>;
  static constexpr std::size_t N = std::tuple_size_v<Fields>;
  static constexpr auto keys = field_keys(decl.fields);

  static_assert(all_distinct(keys), "two fields of this record share one key");
  static_assert(all_owned_by<T>(decl.fields), "a field of this record is a member of another struct");
  static_assert(!std::is_aggregate_v<T> || boost::pfr::tuple_size_v<T> == N + decl.left_out + decl.keeps_other,
                "the fields of this record do not name every member of its struct; "
                "list the missing member or say .leaves_out(&T::member)");
  static_assert(N <= max_fields, "too many fields in one record");

  template <std::size_t I>
  static constexpr const auto& field_at() {
    return std::get<I>(decl.fields);
  }

  template <std::size_t I>
  static void fill_default(void* member) {
    using M = typename std::remove_cvref_t<decltype(field_at<I>())>::member_type;
    *static_cast<M*>(member) = field_at<I>().make_default();
  }

  template <std::size_t I>
  static FieldEntry entry(const T& probe) {
    const auto& f = field_at<I>();
    using F = std::remove_cvref_t<decltype(f)>;
    FieldEntry e;
    e.key = f.key;
    e.offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*(f.member))) -
                                        reinterpret_cast<const char*>(&probe));
    e.ops = &FieldOpsOf<typename F::member_type, typename F::codec>::ops;
    if constexpr (F::has_default) e.fill_default = &fill_default<I>;
    e.optional = is_optional<typename F::member_type>::value;
    e.writes = F::omits_empty ? Writes::unless_empty : F::written ? Writes::always : Writes::never;
    return e;
  }

  // Built in place on first use; the member offsets are taken from a made record.
  struct Table {
    std::array<FieldEntry, N> fields;
    RecordTable table;

    Table() {
      const T probe{};
      fields = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<FieldEntry, N>{entry<I>(probe)...};
      }(std::make_index_sequence<N>{});
      table.name = decl.name;
      table.fields = fields.data();
      table.size = N;
      table.array_form = decl.array_form;
      if constexpr (decl.keeps_other) {
        table.keeps_other = true;
        table.other_offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*(decl.other.member))) -
                                                      reinterpret_cast<const char*>(&probe));
      }
    }
  };

  static const RecordTable& table() {
    static const Table built;
    return built.table;
  }

  // The members of an object whose brace was eaten. A union that read its
  // tag first passes `first` false and its tag key as `reserved`, which may
  // not stand again.
  static ReadResult<T> map_text(TextReader& r, bool first = true, std::string_view reserved = {}) {
    ReadResult<T> obj(std::in_place);  // made where the caller wants it
    if (auto e = read_record_map_text(table(), &*obj, r, first, reserved); !e)
      obj = std::unexpected(std::move(e.error()));
    return obj;
  }

  static ReadResult<T> read_text(TextReader& r, std::string_view expecting) {
    ReadResult<T> obj(std::in_place);  // made where the caller wants it
    if (auto e = read_record_text(table(), &*obj, r, expecting); !e) obj = std::unexpected(std::move(e.error()));
    return obj;
  }

  static ReadResult<T> read_value(ValueIn in, std::string_view expecting) {
    ReadResult<T> obj(std::in_place);  // made where the caller wants it
    if (auto e = read_record_value(table(), &*obj, in, expecting); !e) obj = std::unexpected(std::move(e.error()));
    return obj;
  }

  // How a buffered copy of this record's object keeps the member `key`: by
  // the buffering of its field's codec, or not at all (null) when no field
  // reads it, since the buffered reading passes over unknown keys.
  static BufferMember member_buffer(std::string_view key) { return record_member_buffer(table(), key); }

  static ReadResult<T> read(TextReader& r, std::string_view expecting) { return read_text(r, expecting); }
  static ReadResult<T> read(ValueIn in, std::string_view expecting) { return read_value(in, expecting); }

  static void write_fields(Writer& w, const T& obj) { write_record_fields(table(), w, &obj); }
  static void write(Writer& w, const T& obj) { write_record(table(), w, &obj); }

  // "struct Name", what errors about this record expect.
  static const std::string& expecting() {
    static const std::string text = "struct " + std::string(decl.name);
    return text;
  }
};

// The codec of a record: the engine in place.
template <class T>
struct RecordCodec {
  static ReadResult<T> read(TextReader& r) { return RecordEngine<T>::read_text(r, RecordEngine<T>::expecting()); }
  static ReadResult<T> read(ValueIn in) { return RecordEngine<T>::read_value(in, RecordEngine<T>::expecting()); }
  static void write(Writer& w, const T& v) { RecordEngine<T>::write(w, v); }
};

}  // namespace detail

// A record whose declaration is in sight and that has no entry points of its
// own (a test's record, a body read only by its family's union).
template <RecordType T>
  requires(!Declared<T>)
struct Codec<T> : detail::RecordCodec<T> {};

}  // namespace orvo::json
