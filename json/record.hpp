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
#include <bitset>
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

// Runs f.operator()<I>() for I = 0, 1, ... until one fails.
template <std::size_t N, class F>
ReadResult<void> each_until_error(F&& f) {
  ReadResult<void> result;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(((result = f.template operator()<I>()), result.has_value()) && ...);
  }(std::make_index_sequence<N>{});
  return result;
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

// Writes the members of an open object for a tuple of fields, by their rules.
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

  template <std::size_t I>
  static constexpr const auto& field_at() {
    return std::get<I>(decl.fields);
  }

  static std::size_t index_of(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i)
      if (keys[i] == key) return i;
    return N;
  }

  template <std::size_t I, class Src>
  static ReadResult<void> read_field(T& obj, Src&& src) {
    const auto& f = field_at<I>();
    using F = std::remove_cvref_t<decltype(f)>;
    auto v = F::codec::read(src);
    if (!v) return std::unexpected(std::move(v.error()));
    obj.*(f.member) = std::move(*v);
    return {};
  }

  template <std::size_t I>
  static ReadResult<void> fill_missing(T& obj) {
    const auto& f = field_at<I>();
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (F::has_default) {
      obj.*(f.member) = f.make_default();
      return {};
    } else if constexpr (is_optional<typename F::member_type>::value) {
      return {};
    } else {
      return std::unexpected(missing_field(f.key));
    }
  }

  template <std::size_t I>
  static ReadResult<void> left_off(T& obj, std::string_view expecting) {
    const auto& f = field_at<I>();
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (F::has_default) {
      obj.*(f.member) = f.make_default();
      return {};
    } else {
      return std::unexpected(invalid_length(I, with_elements(expecting, N)));
    }
  }

  static ReadResult<void> finish(T& obj, const std::bitset<N>& seen) {
    return each_until_error<N>([&]<std::size_t I>() -> ReadResult<void> {
      if (seen[I]) return {};
      return fill_missing<I>(obj);
    });
  }

  // The members of an object whose brace was eaten. A union that read its
  // tag first passes `first` false and its tag key as `reserved`, which may
  // not stand again.
  static ReadResult<T> map_text(TextReader& r, bool first = true, std::string_view reserved = {}) {
    T obj{};
    std::bitset<N> seen;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (!reserved.empty() && **key == reserved) return std::unexpected(duplicate_field(reserved));
      std::size_t i = index_of(**key);
      if (i == N) {
        if constexpr (decl.keeps_other) {
          std::string name(**key);
          if (auto e = r.colon(); !e) return std::unexpected(std::move(e.error()));
          auto value = r.parse_value();
          if (!value) return std::unexpected(std::move(value.error()));
          (obj.*(decl.other.member)).insert_or_assign(std::move(name), std::move(*value));
        } else {
          if (auto e = r.colon(); !e) return std::unexpected(std::move(e.error()));
          if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
        }
        continue;
      }
      ReadResult<void> res;
      for_index<N>(i, [&]<std::size_t I>() {
        if (seen[I]) {
          res = std::unexpected(duplicate_field(field_at<I>().key));
          return;
        }
        if (res = r.colon(); !res) return;
        res = read_field<I>(obj, r);
      });
      if (!res) return std::unexpected(std::move(res.error()));
      seen.set(i);
    }
    if (auto e = finish(obj, seen); !e) return std::unexpected(std::move(e.error()));
    return obj;
  }

  static ReadResult<T> seq_text(TextReader& r, std::string_view expecting) {
    T obj{};
    bool first = true;
    auto res = each_until_error<N>([&]<std::size_t I>() -> ReadResult<void> {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return left_off<I>(obj, expecting);
      return read_field<I>(obj, r);
    });
    if (!res) return std::unexpected(std::move(res.error()));
    return obj;
  }

  static ReadResult<T> read_text(TextReader& r, std::string_view expecting) {
    if constexpr (!decl.array_form) return r.read_container<T>(expecting, [&] { return map_text(r); }, NoForm{});
    else
      return r.read_container<T>(
          expecting, [&] { return map_text(r); }, [&] { return seq_text(r, expecting); });
  }

  static ReadResult<T> map_value(ValueIn in) {
    T obj{};
    std::bitset<N> seen;
    for (auto& member : in.value.as_object()) {
      std::size_t i = index_of(member.key);
      if (i == N) {
        if constexpr (decl.keeps_other)
          (obj.*(decl.other.member))
              .insert_or_assign(in.owned ? std::move(member.key) : member.key, in.at(member.value).take());
        continue;
      }
      ReadResult<void> res;
      for_index<N>(i, [&]<std::size_t I>() {
        if (seen[I]) res = std::unexpected(duplicate_field(field_at<I>().key));
        else res = read_field<I>(obj, in.at(member.value));
      });
      if (!res) return std::unexpected(std::move(res.error()));
      seen.set(i);
    }
    if (auto e = finish(obj, seen); !e) return std::unexpected(std::move(e.error()));
    return obj;
  }

  static ReadResult<T> seq_value(ValueIn in, std::string_view expecting) {
    T obj{};
    auto& items = in.value.as_array();
    std::size_t used = 0;
    auto res = each_until_error<N>([&]<std::size_t I>() -> ReadResult<void> {
      if (I >= items.size()) return left_off<I>(obj, expecting);
      ++used;
      return read_field<I>(obj, in.at(items[I]));
    });
    if (!res) return std::unexpected(std::move(res.error()));
    if (items.size() > used) {
      if (in.source == Source::buffered)
        return std::unexpected(invalid_length(items.size(), elements_in_sequence(used)));
      return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
    }
    return obj;
  }

  static ReadResult<T> read_value(ValueIn in, std::string_view expecting) {
    if (in.value.is_object()) return map_value(in);
    if (in.value.is_array() && decl.array_form) return seq_value(in, expecting);
    return std::unexpected(invalid_type(Unexpected::of(in.value), expecting));
  }

  // How a buffered copy of this record's object keeps the member `key`: by
  // the buffering of its field's codec, or not at all (null) when no field
  // reads it, since the buffered reading passes over unknown keys.
  static BufferMember member_buffer(std::string_view key) {
    BufferMember found = nullptr;
    for_index<N>(index_of(key), [&]<std::size_t I>() {
      found = &buffer_for<typename std::remove_cvref_t<decltype(field_at<I>())>::codec>;
    });
    return found;
  }

  static ReadResult<T> read(TextReader& r, std::string_view expecting) { return read_text(r, expecting); }
  static ReadResult<T> read(ValueIn in, std::string_view expecting) { return read_value(in, expecting); }

  static void write_fields(Writer& w, const T& obj) {
    write_field_list(w, obj, decl.fields);
    if constexpr (decl.keeps_other) {
      for (const auto& [key, value] : obj.*(decl.other.member)) {
        w.key(key);
        w.value(value);
      }
    }
  }

  static void write(Writer& w, const T& obj) {
    w.begin_object();
    write_fields(w, obj);
    w.end_object();
  }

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
