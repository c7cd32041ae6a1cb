#pragma once

// Codec<T>: how one type is read from each of the three sources and written.
//
//   static ReadResult<T> read(TextReader&);  // straight from JSON text
//   static ReadResult<T> read(ValueIn);      // from a buffered or parsed value
//   static void write(Writer&, const T&);
//
// This header holds the scalars and containers. A record, union or
// enumeration declared with ORVO_JSON_DECLARE gets the codec that calls its
// entry points, compiled once in its family's .cpp; one whose declaration
// is in sight but has no entry points is read by the engine in place
// (record.hpp, union.hpp).
// A field that needs an odd form (base64 bytes, a size count) names its own
// codec with `.with<C>()`.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/uuid.hpp"
#include "json/declare.hpp"
#include "json/error.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace orvo::json {

// The two in-memory sources. They differ where the reading rules say so: a
// union tag may be a variant index only in a buffered object, and an
// enumeration's one-entry object form takes `{}` as well as null there.
enum class Source : std::uint8_t { buffered, parsed };

// A value handed to a reader. An owned value (a buffered object that the
// reader consumes) is moved from; a borrowed one is copied from.
struct ValueIn {
  Value& value;
  Source source = Source::buffered;
  bool owned = true;

  ValueIn at(Value& v) const { return {v, source, owned}; }
  std::string take_string() const { return owned ? std::move(value.as_string()) : value.as_string(); }
  Value take() const { return owned ? std::move(value) : value; }
};

template <class T>
struct Codec;

namespace detail {

template <class I>
std::optional<I> narrow_u64(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return std::nullopt;
  return static_cast<I>(v);
}

template <class I>
std::optional<I> narrow_i64(std::int64_t v) {
  if constexpr (std::is_unsigned_v<I>) {
    if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
      return std::nullopt;
  } else {
    if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) return std::nullopt;
  }
  return static_cast<I>(v);
}

}  // namespace detail

// The number ahead in the text, or the invalid-type error expecting `expected`.
ReadResult<Number> text_number(TextReader& r, std::string_view expected);

// Integers of one width; `Name` is what errors expect ("u16", "usize", ...).
template <class I, const char* Name>
struct IntegerCodec {
  static ReadResult<I> convert(Kind kind, std::uint64_t u, std::int64_t i, double d) {
    if (kind == Kind::u64) {
      if (auto v = detail::narrow_u64<I>(u)) return *v;
      return std::unexpected(invalid_value(Unexpected::unsigned_int(u), Name));
    }
    if (kind == Kind::i64) {
      if (auto v = detail::narrow_i64<I>(i)) return *v;
      return std::unexpected(invalid_value(Unexpected::signed_int(i), Name));
    }
    return std::unexpected(invalid_type(Unexpected::floating(d), Name));
  }
  static ReadResult<I> read(TextReader& r) {
    auto n = text_number(r, Name);
    if (!n) return std::unexpected(std::move(n.error()));
    auto v = convert(n->kind, n->u, n->i, n->d);
    if (!v) return std::unexpected(r.fix(std::move(v.error())));
    return v;
  }
  static ReadResult<I> read(ValueIn in) {
    const Value& v = in.value;
    if (v.is_u64()) return convert(Kind::u64, v.as_u64(), 0, 0);
    if (v.is_i64()) return convert(Kind::i64, 0, v.as_i64(), 0);
    return std::unexpected(invalid_type(Unexpected::of(v), Name));
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_unsigned_v<I>) w.u64(v);
    else w.i64(v);
  }
};

namespace names {
inline constexpr char u8[] = "u8";
inline constexpr char u16[] = "u16";
inline constexpr char u32[] = "u32";
inline constexpr char u64[] = "u64";
inline constexpr char usize[] = "usize";
inline constexpr char i8[] = "i8";
inline constexpr char i16[] = "i16";
inline constexpr char i32[] = "i32";
inline constexpr char i64[] = "i64";
}  // namespace names

template <> struct Codec<std::uint8_t> : IntegerCodec<std::uint8_t, names::u8> {};
template <> struct Codec<std::uint16_t> : IntegerCodec<std::uint16_t, names::u16> {};
template <> struct Codec<std::uint32_t> : IntegerCodec<std::uint32_t, names::u32> {};
template <> struct Codec<std::uint64_t> : IntegerCodec<std::uint64_t, names::u64> {};
template <> struct Codec<std::int8_t> : IntegerCodec<std::int8_t, names::i8> {};
template <> struct Codec<std::int16_t> : IntegerCodec<std::int16_t, names::i16> {};
template <> struct Codec<std::int32_t> : IntegerCodec<std::int32_t, names::i32> {};
template <> struct Codec<std::int64_t> : IntegerCodec<std::int64_t, names::i64> {};

// The unsigned size count: the u64 range, errors naming "usize". Counts are
// plain std::uint64_t members, so they name this codec: `.with<Usize>()`.
using Usize = IntegerCodec<std::uint64_t, names::usize>;

template <>
struct Codec<bool> {
  static ReadResult<bool> read(TextReader& r);
  static ReadResult<bool> read(ValueIn in);
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<double> {
  static ReadResult<double> read(TextReader& r);
  static ReadResult<double> read(ValueIn in);
  static void write(Writer& w, double v) { w.f64(v); }
};

// Any number, rounded to single precision. A value beyond the float range is
// refused ("number out of range" from text, an invalid value otherwise):
// infinity would be written back as null, which nothing reads.
template <>
struct Codec<float> {
  static ReadResult<float> read(TextReader& r);
  static ReadResult<float> read(ValueIn in);
  static void write(Writer& w, float v) { w.f32(v); }
};

template <>
struct Codec<std::string> {
  static ReadResult<std::string> read(TextReader& r);
  static ReadResult<std::string> read(ValueIn in);
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

// A path is taken unchanged from a string; writing fails for a path that is
// not UTF-8.
template <>
struct Codec<std::filesystem::path> {
  static ReadResult<std::filesystem::path> read(TextReader& r);
  static ReadResult<std::filesystem::path> read(ValueIn in);
  static void write(Writer& w, const std::filesystem::path& v) { w.path(v); }
};

// Any of the four UUID text forms; written hyphenated in lower case.
template <>
struct Codec<Uuid> {
  static ReadResult<Uuid> read(TextReader& r);
  static ReadResult<Uuid> read(ValueIn in);
  static void write(Writer& w, const Uuid& v) { w.string(v.to_string()); }
};

// Any JSON value, kept as it was (null included).
template <>
struct Codec<Value> {
  static ReadResult<Value> read(TextReader& r) { return r.parse_value(); }
  static ReadResult<Value> read(ValueIn in) { return in.take(); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// null is absent; anything else is read by C.
template <class T, class C = Codec<T>>
struct OptionalCodec {
  static ReadResult<std::optional<T>> read(TextReader& r) {
    if (r.peek_ws() == 'n') {
      r.eat();
      if (auto e = r.parse_ident("ull"); !e) return std::unexpected(std::move(e.error()));
      return std::optional<T>();
    }
    auto v = C::read(r);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
  static ReadResult<std::optional<T>> read(ValueIn in) {
    if (in.value.is_null()) return std::optional<T>();
    auto v = C::read(in);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) C::write(w, *v);
    else w.null();
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

// A JSON array, in order; a failing element fails the list.
template <class T, class C>
struct SequenceCodec {
  static ReadResult<std::vector<T>> read(TextReader& r) {
    return r.read_container<std::vector<T>>("a sequence", NoForm{}, [&]() -> ReadResult<std::vector<T>> {
      std::vector<T> items;
      bool first = true;
      for (;;) {
        auto more = r.next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return items;
        auto item = C::read(r);
        if (!item) return std::unexpected(std::move(item.error()));
        items.push_back(std::move(*item));
      }
    });
  }
  static ReadResult<std::vector<T>> read(ValueIn in) {
    if (!in.value.is_array()) return std::unexpected(invalid_type(Unexpected::of(in.value), "a sequence"));
    std::vector<T> items;
    auto& array = in.value.as_array();
    items.reserve(array.size());
    for (auto& element : array) {
      auto item = C::read(in.at(element));
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(std::move(*item));
    }
    return items;
  }
  static void write(Writer& w, const std::vector<T>& items) {
    w.begin_array();
    for (const auto& item : items) C::write(w, item);
    w.end_array();
  }
};

template <class T>
struct Codec<std::vector<T>> : SequenceCodec<T> {};

// How a map's key is read from and written as an object key: a text as it
// is, a UUID in any of its forms (written hyphenated in lower case), or an
// enumeration value by its name.
template <class K>
struct MapKey;

template <>
struct MapKey<std::string> {
  static ReadResult<std::string> read(std::string key) { return key; }
  static std::string write(const std::string& key) { return key; }
};

template <>
struct MapKey<Uuid> {
  static ReadResult<Uuid> read(std::string key) {
    auto id = Uuid::parse(key);
    if (!id) return std::unexpected(ReadError{id.error().message()});
    return *id;
  }
  static std::string write(const Uuid& key) { return key.to_string(); }
};

// The enumeration's own codec reads the name as a string value, so an
// unknown name fails with its usual unknown-variant error.
template <class E>
  requires std::is_enum_v<E>
struct MapKey<E> {
  static ReadResult<E> read(std::string key) {
    Value name(std::move(key));
    return Codec<E>::read(ValueIn{name, Source::parsed, true});
  }
  // Names are plain identifiers, so the written string is the name in quotes.
  static std::string write(E key) {
    Writer w;
    Codec<E>::write(w, key);
    const std::string& quoted = w.text();
    return quoted.substr(1, quoted.size() - 2);
  }
};

// A JSON object read as a map from its keys, held and written in key order.
// A key met twice, in any of its forms, keeps its later value.
template <class K, class V, class C = Codec<V>>
struct MapCodec {
  using Map = std::map<K, V>;
  static ReadResult<Map> read(TextReader& r) {
    return r.read_container<Map>(
        "a map",
        [&]() -> ReadResult<Map> {
          Map map;
          bool first = true;
          for (;;) {
            auto key = r.next_key(first);
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) return map;
            auto name = MapKey<K>::read(std::string(**key));
            if (!name) return std::unexpected(r.fix(std::move(name.error())));
            if (auto e = r.colon(); !e) return std::unexpected(std::move(e.error()));
            auto value = C::read(r);
            if (!value) return std::unexpected(std::move(value.error()));
            map.insert_or_assign(std::move(*name), std::move(*value));
          }
        },
        NoForm{});
  }
  static ReadResult<Map> read(ValueIn in) {
    if (!in.value.is_object()) return std::unexpected(invalid_type(Unexpected::of(in.value), "a map"));
    Map map;
    for (auto& member : in.value.as_object()) {
      auto name = MapKey<K>::read(in.owned ? std::move(member.key) : member.key);
      if (!name) return std::unexpected(std::move(name.error()));
      auto value = C::read(in.at(member.value));
      if (!value) return std::unexpected(std::move(value.error()));
      map.insert_or_assign(std::move(*name), std::move(*value));
    }
    return map;
  }
  static void write(Writer& w, const Map& map) {
    w.begin_object();
    for (const auto& [key, value] : map) {
      w.key(MapKey<K>::write(key));
      C::write(w, value);
    }
    w.end_object();
  }
};

template <class K, class V>
struct Codec<std::map<K, V>> : MapCodec<K, V> {};

// A type with entry points declared (ORVO_JSON_DECLARE) is read through them.
template <class T>
concept Declared = requires(TextReader& r, ValueIn in, Writer& w, const T& v) {
  { json_read(r, Of<T>{}) } -> std::same_as<ReadResult<T>>;
  { json_read(in, Of<T>{}) } -> std::same_as<ReadResult<T>>;
  json_write(w, v, Of<T>{});
};

template <Declared T>
struct Codec<T> {
  static ReadResult<T> read(TextReader& r) { return json_read(r, Of<T>{}); }
  static ReadResult<T> read(ValueIn in) { return json_read(in, Of<T>{}); }
  static void write(Writer& w, const T& v) { json_write(w, v, Of<T>{}); }
};

}  // namespace orvo::json
