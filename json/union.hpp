#pragma once

// Tagged unions and enumerations declared as data.
//
// A union is a std::variant (or a type derived from one) whose alternatives
// are declared in order, with their tags, in one declaration in the
// namespace of the alternatives, in the family's .cpp beside the records of
// the bodies (see json/record.hpp for the entry points):
//
//   using Shape = std::variant<Point, Circle, Label>;
//
//   constexpr auto json_union(json::Of<Shape>) {
//     return json::union_of("Shape", json::internally_tagged("type"),
//         json::unit_variant<Point>("point"),       // no fields
//         json::struct_variant<Circle>("circle"),   // the record's fields beside the tag
//         json::newtype_variant<Label>("label"));   // a whole value of its own
//   }
//   ORVO_JSON_DEFINE(Shape);
//
// A variant's name, which errors show ("struct variant Shape::Circle"), is
// its tag with the first letter in upper case unless given as a second
// argument. `.flag(bits)` attaches bits of the owner's choosing to a variant
// (read back with json::variant_flags). Checked when the engine compiles:
// the entry at index I names the alternative at index I, one entry per
// alternative, and the tags are unique.
//
// Tagging: internally_tagged("type") (the tag among the variant's keys),
// adjacently_tagged("kind", "data"), externally_tagged() (a bare name, or an
// object whose one key names the variant) and untagged() (the first variant
// that reads). An internal tag read from a buffered object may also be the
// variant's index. An adjacent tag is read like an enumeration value (a name,
// or a one-entry object naming it with a null payload), and only in a buffered
// array may it be the index; with the tag first, the content is read straight
// from the text. pending_variant<B> marks a variant whose body has no reader
// yet.
//
// An enumeration is a closed set of names, each a JSON string:
//
//   constexpr auto json_enum(json::Of<Role>) {
//     return json::enumeration("Role", json::enum_value(Role::user, "user"),
//                              json::enum_value(Role::assistant, "assistant"));
//   }
//
// A value may also be a one-entry object naming it, whose payload must be
// null (or `{}` from a buffered object); another payload is refused as
// expecting "unit", or what `.unit_expecting("unit variant")` names.

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "json/record.hpp"

namespace orvo::json {

enum class VariantForm : std::uint8_t { unit, fields, newtype, pending };

template <class Body, VariantForm Form>
struct VariantDef {
  using body = Body;
  static constexpr VariantForm form = Form;
  std::string_view tag;
  std::string_view name;  // empty: the tag with its first letter in upper case
  std::uint32_t flags = 0;

  constexpr VariantDef flag(std::uint32_t bits) const { return {tag, name, flags | bits}; }
};

template <class B>
constexpr VariantDef<B, VariantForm::unit> unit_variant(std::string_view tag, std::string_view name = {}) {
  return {tag, name};
}
template <class B>
constexpr VariantDef<B, VariantForm::fields> struct_variant(std::string_view tag, std::string_view name = {}) {
  return {tag, name};
}
template <class B>
constexpr VariantDef<B, VariantForm::newtype> newtype_variant(std::string_view tag, std::string_view name = {}) {
  return {tag, name};
}
template <class B>
constexpr VariantDef<B, VariantForm::pending> pending_variant(std::string_view tag, std::string_view name = {}) {
  return {tag, name};
}

struct InternalTag {
  std::string_view key;
};
struct AdjacentTag {
  std::string_view tag;
  std::string_view content;
};
struct ExternalTag {};
struct Untagged {};

constexpr InternalTag internally_tagged(std::string_view key) { return {key}; }
constexpr AdjacentTag adjacently_tagged(std::string_view tag, std::string_view content) { return {tag, content}; }
constexpr ExternalTag externally_tagged() { return {}; }
constexpr Untagged untagged() { return {}; }

template <class Tagging, class Variants>
struct UnionDecl {
  std::string_view name;
  Tagging tagging;
  Variants variants;
};

template <class Tagging, class... Defs>
constexpr auto union_of(std::string_view name, Tagging tagging, const Defs&... variants) {
  return UnionDecl<Tagging, std::tuple<Defs...>>{name, tagging, std::tuple<Defs...>{variants...}};
}

template <class E>
struct EnumValue {
  E value;
  std::string_view name;
};
template <class E>
constexpr EnumValue<E> enum_value(E value, std::string_view name) {
  return {value, name};
}

template <class E, std::size_t N>
struct EnumDecl {
  std::string_view name;
  std::array<EnumValue<E>, N> values;
  // What a one-entry object's value other than null is refused as: "unit",
  // or what the enumeration's own readers name instead ("unit variant").
  std::string_view unit_expected = "unit";

  constexpr EnumDecl unit_expecting(std::string_view expected) const { return {name, values, expected}; }
};

template <class E, class... More>
constexpr auto enumeration(std::string_view name, EnumValue<E> first, More... more) {
  return EnumDecl<E, 1 + sizeof...(More)>{name, {first, more...}};
}

template <class T>
concept UnionType = requires { json_union(Of<T>{}); };

template <class E>
concept EnumType = requires { json_enum(Of<E>{}); };

namespace detail {

// Reads a variant or enumeration name from text: only a string will do.
template <class Lookup>
auto identifier_text(TextReader& r, Lookup&& lookup) -> decltype(lookup(std::string_view())) {
  int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_value));
  if (c != '"') return std::unexpected(r.peek_invalid_type("variant identifier"));
  r.eat();
  auto s = r.parse_string();
  if (!s) return std::unexpected(std::move(s.error()));
  auto found = lookup(*s);
  if (!found) return std::unexpected(r.fix(std::move(found.error())));
  return found;
}

// The payload of a unit variant given in an object: null, or (buffered) `{}`.
inline ReadResult<void> unit_payload(ValueIn in, std::string_view expected = "unit") {
  if (in.value.is_null()) return {};
  if (in.source == Source::buffered && in.value.is_object() && in.value.as_object().empty()) return {};
  return std::unexpected(invalid_type(Unexpected::of(in.value), expected));
}

inline ReadResult<void> unit_payload_text(TextReader& r, std::string_view expected = "unit") {
  int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_value));
  if (c != 'n') return std::unexpected(r.peek_invalid_type(expected));
  r.eat();
  return r.parse_ident("ull");
}

// After the payload of a one-entry object read from text: the closing brace.
inline ReadResult<void> close_single_entry(TextReader& r) {
  int c = r.peek_ws();
  if (c == '}') {
    r.eat();
    r.leave();
    return {};
  }
  if (c < 0) return std::unexpected(r.error(SyntaxCode::eof_object));
  return std::unexpected(r.error(SyntaxCode::expected_value));
}

// An enumeration value from text: a name, or a one-entry object naming it
// with a null payload (refused as not `unit`). Anything else is no value.
template <class Lookup>
auto enum_value_text(TextReader& r, Lookup&& lookup, std::string_view unit)
    -> decltype(lookup(std::string_view())) {
  int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_value));
  if (c == '"') return identifier_text(r, lookup);
  if (c == '{') {
    if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
    r.eat();
    auto v = identifier_text(r, lookup);
    if (!v) return v;
    if (auto e = r.colon(); !e) return std::unexpected(std::move(e.error()));
    if (auto e = unit_payload_text(r, unit); !e) return std::unexpected(std::move(e.error()));
    if (auto e = close_single_entry(r); !e) return std::unexpected(std::move(e.error()));
    return v;
  }
  return std::unexpected(r.peek_error(SyntaxCode::expected_value));
}

// The same from a buffered or parsed value.
template <class Lookup>
auto enum_value_in(ValueIn in, Lookup&& lookup, std::string_view unit) -> decltype(lookup(std::string_view())) {
  if (in.value.is_string()) return lookup(in.value.as_string());
  if (in.value.is_object()) {
    auto& members = in.value.as_object();
    if (members.size() != 1) return std::unexpected(invalid_value(Unexpected::map(), "map with a single key"));
    auto v = lookup(members[0].key);
    if (!v) return v;
    if (auto e = unit_payload(in.at(members[0].value), unit); !e) return std::unexpected(std::move(e.error()));
    return v;
  }
  return std::unexpected(invalid_type(Unexpected::of(in.value), "string or map"));
}

// The std::variant a union type is (or derives from).
template <class... Ts>
std::variant<Ts...> as_variant(const std::variant<Ts...>&);

template <class T>
struct UnionEngine;

// How buffer_for<C> keeps a value that codec C will read from a buffer: by
// default whole; records and internally tagged unions keep only the members
// they read, and lists and optional values pass the plan on to their items.
template <class C>
struct BufferPlan {
  static ReadResult<Value> read(TextReader& r) { return r.parse_value(); }
};
template <class T>
struct RecordCodec;
template <class T>
struct UnionCodec;

// A record or an internally tagged union whose declaration is in sight.
template <class R>
struct BufferPlan<RecordCodec<R>> {
  static BufferMember member(std::string_view key) { return RecordEngine<R>::member_buffer(key); }
  static ReadResult<Value> read(TextReader& r) { return r.parse_kept({&member, nullptr}); }
};
template <class U>
  requires std::is_same_v<typename UnionEngine<U>::Tagging, InternalTag>
struct BufferPlan<UnionCodec<U>> {
  static BufferMember member(std::string_view key) { return UnionEngine<U>::member_buffer(key); }
  static ReadResult<Value> read(TextReader& r) { return r.parse_kept({&member, nullptr}); }
};
// A type with entry points of its own buffers through its family's .cpp.
template <class T>
struct DeclaredBuffer {
  static ReadResult<Value> read(TextReader& r) { return json_buffer(r, Of<T>{}); }
};

template <class T>
auto buffer_plan_of() {
  if constexpr (requires(TextReader& r) { json_buffer(r, Of<T>{}); }) return DeclaredBuffer<T>{};
  else if constexpr (RecordType<T>) return BufferPlan<RecordCodec<T>>{};
  else if constexpr (UnionType<T>) return BufferPlan<UnionCodec<T>>{};
  else return BufferPlan<void>{};
}
template <class T>
struct BufferPlan<Codec<T>> : decltype(buffer_plan_of<T>()) {};
template <class T, class C>
struct BufferPlan<OptionalCodec<T, C>> : BufferPlan<C> {};
template <class T>
struct BufferPlan<Codec<std::optional<T>>> : BufferPlan<Codec<T>> {};
template <class T, class C>
struct BufferPlan<SequenceCodec<T, C>> {
  static ReadResult<Value> read(TextReader& r) { return r.parse_kept({nullptr, &buffer_for<C>}); }
};
template <class T>
struct BufferPlan<Codec<std::vector<T>>> : BufferPlan<SequenceCodec<T, Codec<T>>> {};

template <class C>
ReadResult<Value> buffer_for(TextReader& r) {
  return BufferPlan<C>::read(r);
}

// The member reader of a variant body given the buffered object.
template <class C>
BufferMember body_member_buffer(std::string_view key) {
  if constexpr (requires { BufferPlan<C>::member(key); }) return BufferPlan<C>::member(key);
  else return &buffer_for<Codec<Value>>;
}

template <class T>
struct UnionEngine {
  static constexpr auto decl = json_union(Of<T>{});
  using Variants = std::remove_cvref_t<decltype(decl.variants)>;
  using Tagging = std::remove_cvref_t<decltype(decl.tagging)>;
  static constexpr std::size_t N = std::tuple_size_v<Variants>;
  using Alternatives = decltype(as_variant(std::declval<const T&>()));
  static_assert(std::variant_size_v<Alternatives> == N, "one variant declaration per alternative");

  template <std::size_t I>
  using Def = std::tuple_element_t<I, Variants>;

  static constexpr bool bodies_in_order() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (std::is_same_v<typename Def<I>::body, std::variant_alternative_t<I, Alternatives>> && ...);
    }(std::make_index_sequence<N>{});
  }
  static_assert(bodies_in_order(), "a variant declaration names a body other than the alternative at its index");

  static constexpr auto declared_tags =
      std::apply([](const auto&... v) { return std::array<std::string_view, N>{v.tag...}; }, decl.variants);
  static_assert(all_distinct(declared_tags), "two variants of this union share one tag");

  static std::size_t flags(std::size_t i) {
    static constexpr auto all =
        std::apply([](const auto&... v) { return std::array<std::uint32_t, N>{v.flags...}; }, decl.variants);
    return all[i];
  }

  // The declared name, or the tag with its first letter in upper case.
  template <std::size_t I>
  static std::string variant_name() {
    const auto& v = std::get<I>(decl.variants);
    if (!v.name.empty()) return std::string(v.name);
    std::string name(v.tag);
    if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
  }

  static const std::array<std::string_view, N>& tags() { return declared_tags; }

  // "struct variant Name::Variant", for a variant's fields.
  template <std::size_t I>
  static const std::string& variant_expecting() {
    static const std::string text = "struct variant " + std::string(decl.name) + "::" + variant_name<I>();
    return text;
  }

  static const std::string& expecting() {
    static const std::string text = [] {
      if constexpr (std::is_same_v<Tagging, InternalTag>) return "internally tagged enum " + std::string(decl.name);
      else if constexpr (std::is_same_v<Tagging, AdjacentTag>) return "adjacently tagged enum " + std::string(decl.name);
      else return std::string("string or map");
    }();
    return text;
  }

  static ReadResult<std::size_t> lookup(std::string_view s) {
    const auto& t = tags();
    for (std::size_t i = 0; i < N; ++i)
      if (t[i] == s) return i;
    return std::unexpected(unknown_variant(s, t));
  }

  static ReadResult<std::size_t> identifier_value(ValueIn in) {
    const Value& v = in.value;
    if (v.is_string()) return lookup(v.as_string());
    if (v.is_u64() && in.source == Source::buffered) {
      if (v.as_u64() < N) return static_cast<std::size_t>(v.as_u64());
      return std::unexpected(
          invalid_value(Unexpected::unsigned_int(v.as_u64()), "variant index 0 <= i < " + std::to_string(N)));
    }
    return std::unexpected(invalid_type(Unexpected::of(v), "variant identifier"));
  }

  // What is read of variant I once its tag is known.
  enum class Step : std::uint8_t {
    tag_first, internal, payload_text, payload_value, external_payload, without_payload, without_content
  };

  template <Step S, std::size_t I, class... A>
  static ReadResult<T> step(A... a) {
    if constexpr (S == Step::tag_first) return tag_first_body<I>(a...);
    else if constexpr (S == Step::internal) return internal_body<I>(a...);
    else if constexpr (S == Step::payload_text) return payload_text<I>(a...);
    else if constexpr (S == Step::payload_value) return payload_value<I>(a...);
    else if constexpr (S == Step::external_payload) return external_payload<I>(a...);
    else if constexpr (S == Step::without_payload) return without_payload<I>();
    else if constexpr (Def<I>::form == VariantForm::unit) return T(std::in_place_index<I>);
    else return std::unexpected(missing_field(decl.tagging.content));
  }

  // Step S of the variant at index i (below N), through a table of the
  // variants' readers, so that the result is made in place once rather than
  // moved by code repeated for each variant.
  template <Step S, class... A>
  static ReadResult<T> run(std::size_t i, A... a) {
    static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<ReadResult<T> (*)(A...), N>{&step<S, I, A...>...};
    }(std::make_index_sequence<N>{});
    return table[i](a...);
  }

  // An externally tagged struct variant's payload that is no object or array
  // is refused as not being a struct variant at all, without the variant's
  // name.
  template <std::size_t I>
  static ReadResult<T> external_payload(ValueIn in) {
    if constexpr (Def<I>::form == VariantForm::fields)
      if (!in.value.is_object() && !in.value.is_array())
        return std::unexpected(invalid_type(Unexpected::of(in.value), "struct variant"));
    return payload_value<I>(in);
  }

  // The union made straight in the result, so that the body moves once.
  template <std::size_t I, class R>
  static ReadResult<T> wrap(R&& body) {
    if (!body) return std::unexpected(std::move(body.error()));
    return ReadResult<T>(std::in_place, std::in_place_index<I>, std::move(*body));
  }

  template <std::size_t I>
  static ReadResult<T> pending() {
    return read_fail("the body of `" + std::string(std::get<I>(decl.variants).tag) + "` is not read yet");
  }

  // The body of a variant with fields, a whole record or no reader yet,
  // from text or from a value.
  template <std::size_t I, class Src>
  static ReadResult<T> body(Src&& src) {
    using D = Def<I>;
    using B = typename D::body;
    if constexpr (D::form == VariantForm::fields) return wrap<I>(RecordEngine<B>::read(src, variant_expecting<I>()));
    else if constexpr (D::form == VariantForm::newtype) return wrap<I>(Codec<B>::read(src));
    else return pending<I>();
  }

  // The rest of an internally tagged object or array, buffered.
  template <std::size_t I>
  static ReadResult<T> internal_body(ValueIn in) {
    if constexpr (Def<I>::form == VariantForm::unit) {
      if (in.value.is_array() && !in.value.as_array().empty())
        return std::unexpected(invalid_length(in.value.as_array().size(), elements_in_sequence(0)));
      return T(std::in_place_index<I>);
    } else {
      return body<I>(in);
    }
  }

  // The payload beside an adjacent tag or under an outer name.
  template <std::size_t I>
  static ReadResult<T> payload_value(ValueIn in) {
    if constexpr (Def<I>::form == VariantForm::unit) {
      if (auto e = unit_payload(in); !e) return std::unexpected(std::move(e.error()));
      return T(std::in_place_index<I>);
    } else {
      return body<I>(in);
    }
  }

  template <std::size_t I>
  static ReadResult<T> payload_text(TextReader& r) {
    if constexpr (Def<I>::form == VariantForm::unit) {
      if (auto e = unit_payload_text(r); !e) return std::unexpected(std::move(e.error()));
      return T(std::in_place_index<I>);
    } else {
      return body<I>(r);
    }
  }

  // A variant named without a payload.
  template <std::size_t I>
  static ReadResult<T> without_payload() {
    using D = Def<I>;
    if constexpr (D::form == VariantForm::unit) return T(std::in_place_index<I>);
    else if constexpr (D::form == VariantForm::fields)
      return std::unexpected(invalid_type(Unexpected::unit_variant(), "struct variant"));
    else if constexpr (D::form == VariantForm::newtype)
      return std::unexpected(invalid_type(Unexpected::unit_variant(), "newtype variant"));
    else return pending<I>();
  }

  // --- internally tagged ---

  // The reader that keeps member `key` of a buffered object of this union,
  // or null when no variant reads it. The tag is kept whole.
  static BufferMember member_buffer(std::string_view key) {
    if (key == decl.tagging.key) return &buffer_for<Codec<Value>>;
    BufferMember found = nullptr;
    bool differ = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto one = [&](BufferMember b) {
        if (!b) return;
        if (found && found != b) differ = true;
        found = b;
      };
      (one(variant_member_buffer<I>(key)), ...);
    }(std::make_index_sequence<N>{});
    return differ ? &buffer_for<Codec<Value>> : found;
  }

  template <std::size_t I>
  static BufferMember variant_member_buffer(std::string_view key) {
    using D = Def<I>;
    if constexpr (D::form == VariantForm::fields) return RecordEngine<typename D::body>::member_buffer(key);
    else if constexpr (D::form == VariantForm::newtype) return body_member_buffer<Codec<typename D::body>>(key);
    else return nullptr;  // a unit or pending body reads no member
  }

  // The body after a tag that stood first, read straight from the text.
  template <std::size_t I>
  static ReadResult<T> tag_first_body(TextReader& r) {
    using D = Def<I>;
    using B = typename D::body;
    const std::string_view tag_key = decl.tagging.key;
    if constexpr (D::form == VariantForm::unit) {
      bool first = false;
      for (;;) {
        auto key = r.next_key(first);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return T(std::in_place_index<I>);
        if (**key == tag_key) return std::unexpected(duplicate_field(tag_key));
        if (auto e = r.colon(); !e) return std::unexpected(std::move(e.error()));
        if (auto e = r.check_value(); !e) return std::unexpected(std::move(e.error()));
      }
    } else if constexpr (D::form == VariantForm::fields ||
                         (D::form == VariantForm::newtype && RecordType<B>)) {
      return wrap<I>(RecordEngine<B>::map_text(r, false, tag_key));
    } else {
      return std::unexpected(ReadError{});  // read the buffered way
    }
  }

  // The common form, an object whose first key is the tag, read without
  // buffering: the body comes straight from the text, read as the buffered
  // reading would read it. A failure anywhere (the reader back where it was)
  // or text in another form goes to the buffered reading, which gives the
  // fault its own text and position. Each step has one result object that
  // is returned whole, so the message is made where the caller wants it.
  static ReadResult<T> internal_text(TextReader& r) {
    const auto start = r.mark();
    ReadResult<T> result = r.peek_ws() == '{' ? internal_tag_first(r) : ReadResult<T>(std::unexpect);
    if (!result) {
      r.reset(start);
      result = internal_buffered(r);
    }
    return result;
  }

  static ReadResult<std::size_t> tag_first_head(TextReader& r) {
    if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
    r.eat();
    bool first = true;
    auto key = r.next_key(first);
    if (!key || !*key || **key != decl.tagging.key) return std::unexpected(ReadError{});
    if (auto e = r.colon(); !e) return std::unexpected(std::move(e.error()));
    return identifier_text(r, [](std::string_view s) { return lookup(s); });
  }

  static ReadResult<T> internal_tag_first(TextReader& r) {
    TextReader::AsBuffered as_buffered(r);
    auto id = tag_first_head(r);
    ReadResult<T> body = id ? run<Step::tag_first, TextReader&>(*id, r) : ReadResult<T>(std::unexpect);
    if (body) {
      if (auto e = r.end_map(); !e) body = std::unexpected(std::move(e.error()));
      else r.leave();
    }
    return body;
  }

  // The members kept as the variant will read them, the tag anywhere;
  // read_container refuses a value that is neither object nor array.
  static ReadResult<T> internal_buffered(TextReader& r) {
    const std::string_view tag_key = decl.tagging.key;
    std::size_t index = 0;
    Value rest;
    auto identifier = [&](TextReader& tr) { return identifier_text(tr, [](std::string_view s) { return lookup(s); }); };
    auto head = r.read_container<bool>(
        expecting(),
        [&]() -> ReadResult<bool> {
          Object members;
          bool first = true;
          bool have_tag = false;
          for (;;) {
            auto key = r.next_key(first);
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            if (**key == tag_key) {
              if (have_tag) return std::unexpected(duplicate_field(tag_key));
              if (auto e = r.colon(); !e) return std::unexpected(std::move(e.error()));
              auto id = identifier(r);
              if (!id) return std::unexpected(std::move(id.error()));
              index = *id;
              have_tag = true;
            } else {
              // Members that no variant reads are checked and dropped.
              BufferMember keep = member_buffer(**key);
              std::string name(keep ? **key : std::string_view());
              if (auto e = r.colon(); !e) return std::unexpected(std::move(e.error()));
              if (!keep) {
                if (auto e = r.check_value(); !e) return std::unexpected(std::move(e.error()));
                continue;
              }
              auto v = keep(r);
              if (!v) return std::unexpected(std::move(v.error()));
              members.push_back(Member{std::move(name), std::move(*v)});
            }
          }
          if (!have_tag) return std::unexpected(missing_field(tag_key));
          rest = Value(std::move(members));
          return true;
        },
        [&]() -> ReadResult<bool> {
          bool first = true;
          auto more = r.next_element(first);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return std::unexpected(missing_field(tag_key));
          auto id = identifier(r);
          if (!id) return std::unexpected(std::move(id.error()));
          index = *id;
          Array items;
          for (;;) {
            auto next = r.next_element(first);
            if (!next) return std::unexpected(std::move(next.error()));
            if (!*next) break;
            auto v = r.parse_value();
            if (!v) return std::unexpected(std::move(v.error()));
            items.push_back(std::move(*v));
          }
          rest = Value(std::move(items));
          return true;
        });
    if (!head) return std::unexpected(std::move(head.error()));
    ValueIn body{rest, Source::buffered, true};
    return run<Step::internal, ValueIn>(index, body);
  }

  static ReadResult<T> internal_value(ValueIn in) {
    const std::string_view tag_key = decl.tagging.key;
    std::size_t index = 0;
    Value rest;
    if (in.value.is_object()) {
      Object members;
      bool have_tag = false;
      for (auto& m : in.value.as_object()) {
        if (m.key == tag_key) {
          if (have_tag) return std::unexpected(duplicate_field(tag_key));
          auto id = identifier_value(in.at(m.value));
          if (!id) return std::unexpected(std::move(id.error()));
          index = *id;
          have_tag = true;
        } else if (in.owned) {
          members.push_back(std::move(m));
        } else {
          members.push_back(m);
        }
      }
      if (!have_tag) return std::unexpected(missing_field(tag_key));
      rest = Value(std::move(members));
    } else if (in.value.is_array()) {
      auto& items = in.value.as_array();
      if (items.empty()) return std::unexpected(missing_field(tag_key));
      auto id = identifier_value(in.at(items[0]));
      if (!id) return std::unexpected(std::move(id.error()));
      index = *id;
      Array tail;
      tail.reserve(items.size() - 1);
      for (std::size_t k = 1; k < items.size(); ++k) tail.push_back(in.owned ? std::move(items[k]) : items[k]);
      rest = Value(std::move(tail));
    } else {
      return std::unexpected(invalid_type(Unexpected::of(in.value), expecting()));
    }
    ValueIn body{rest, Source::buffered, true};
    return run<Step::internal, ValueIn>(index, body);
  }

  // --- adjacently tagged ---

  // The tag beside the content is read as an enumeration value: a name, or a
  // one-entry object naming it with a null payload. Only a buffered array may
  // give the variant's position instead.
  static ReadResult<std::size_t> adjacent_tag_text(TextReader& r) {
    return enum_value_text(r, [](std::string_view s) { return lookup(s); }, "unit");
  }

  static ReadResult<std::size_t> adjacent_tag_value(ValueIn in, bool position_allowed) {
    const Value& v = in.value;
    if (position_allowed && in.source == Source::buffered && v.is_u64()) {
      if (v.as_u64() < N) return static_cast<std::size_t>(v.as_u64());
      return std::unexpected(
          invalid_value(Unexpected::unsigned_int(v.as_u64()), "variant index 0 <= i < " + std::to_string(N)));
    }
    return enum_value_in(in, [](std::string_view s) { return lookup(s); }, "unit");
  }

  // Once the object has ended: a unit variant needs no content.
  static ReadResult<T> without_content(std::optional<std::size_t> index) {
    if (!index) return std::unexpected(missing_field(decl.tagging.tag));
    return run<Step::without_content>(*index);
  }

  // With the tag first, the content is read straight from the text, so its
  // errors stand where they are found; content met before the tag is
  // buffered until the tag names its variant. Keys are taken in order: a
  // fault in the content comes before a later duplicate.
  static ReadResult<T> adjacent_text(TextReader& r) {
    const auto tagging = decl.tagging;
    return r.read_container<T>(
        expecting(),
        [&]() -> ReadResult<T> {
          std::optional<std::size_t> index;
          std::optional<Value> early;  // content met before the tag
          std::optional<T> result;
          bool first = true;
          for (;;) {
            auto key = r.next_key(first);
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            const bool is_tag = **key == tagging.tag;
            const bool is_content = !is_tag && **key == tagging.content;
            if (is_tag && index) return std::unexpected(duplicate_field(tagging.tag));
            if (is_content && (early || result)) return std::unexpected(duplicate_field(tagging.content));
            if (auto e = r.colon(); !e) return std::unexpected(std::move(e.error()));
            if (is_tag) {
              auto id = adjacent_tag_text(r);
              if (!id) return std::unexpected(std::move(id.error()));
              index = *id;
              if (early) {
                ValueIn body{*early, Source::buffered, true};
                auto read = run<Step::payload_value, ValueIn>(*index, body);
                if (!read) return read;
                result = std::move(*read);
                early.reset();
              }
            } else if (is_content && index) {
              auto read = run<Step::payload_text, TextReader&>(*index, r);
              if (!read) return read;
              result = std::move(*read);
            } else if (is_content) {
              auto v = r.parse_value();
              if (!v) return std::unexpected(std::move(v.error()));
              early = std::move(*v);
            } else if (auto e = r.skip_value(); !e) {
              return std::unexpected(std::move(e.error()));
            }
          }
          if (result) return std::move(*result);
          return without_content(index);
        },
        [&]() -> ReadResult<T> {
          bool first = true;
          auto more = r.next_element(first);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return std::unexpected(invalid_length(0, expecting()));
          auto id = adjacent_tag_text(r);
          if (!id) return std::unexpected(std::move(id.error()));
          more = r.next_element(first);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return std::unexpected(invalid_length(1, expecting()));
          return run<Step::payload_text, TextReader&>(*id, r);
        });
  }

  static ReadResult<T> adjacent_value(ValueIn in) {
    const auto tagging = decl.tagging;
    if (in.value.is_object()) {
      std::optional<std::size_t> index;
      Value* early = nullptr;
      std::optional<T> result;
      for (auto& m : in.value.as_object()) {
        if (m.key == tagging.tag) {
          if (index) return std::unexpected(duplicate_field(tagging.tag));
          auto id = adjacent_tag_value(in.at(m.value), false);
          if (!id) return std::unexpected(std::move(id.error()));
          index = *id;
          if (!early) continue;
        } else if (m.key == tagging.content) {
          if (early || result) return std::unexpected(duplicate_field(tagging.content));
          early = &m.value;
          if (!index) continue;
        } else {
          continue;
        }
        auto read = run<Step::payload_value, ValueIn>(*index, in.at(*early));
        if (!read) return read;
        result = std::move(*read);
        early = nullptr;
      }
      if (result) return std::move(*result);
      return without_content(index);
    }
    if (in.value.is_array()) {
      auto& items = in.value.as_array();
      if (items.empty()) return std::unexpected(invalid_length(0, expecting()));
      auto id = adjacent_tag_value(in.at(items[0]), true);
      if (!id) return std::unexpected(std::move(id.error()));
      if (items.size() < 2) return std::unexpected(invalid_length(1, expecting()));
      auto result = run<Step::payload_value, ValueIn>(*id, in.at(items[1]));
      if (!result) return result;
      if (items.size() > 2) {
        if (in.source == Source::buffered)
          return std::unexpected(invalid_length(items.size(), elements_in_sequence(2)));
        return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
      }
      return result;
    }
    return std::unexpected(invalid_type(Unexpected::of(in.value), expecting()));
  }

  // --- externally tagged ---

  static ReadResult<T> external_text(TextReader& r) {
    int c = r.peek_ws();
    if (c < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_value));
    auto identifier = [&] { return identifier_text(r, [](std::string_view s) { return lookup(s); }); };
    if (c == '"') {
      auto id = identifier();
      if (!id) return std::unexpected(std::move(id.error()));
      return run<Step::without_payload>(*id);
    }
    if (c == '{') {
      if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
      r.eat();
      auto id = identifier();
      if (!id) return std::unexpected(std::move(id.error()));
      if (auto e = r.colon(); !e) return std::unexpected(std::move(e.error()));
      auto result = run<Step::payload_text, TextReader&>(*id, r);
      if (!result) return result;
      if (auto e = close_single_entry(r); !e) return std::unexpected(std::move(e.error()));
      return result;
    }
    return std::unexpected(r.peek_error(SyntaxCode::expected_value));
  }

  static ReadResult<T> external_value(ValueIn in) {
    if (in.value.is_string()) {
      auto id = lookup(in.value.as_string());
      if (!id) return std::unexpected(std::move(id.error()));
      return run<Step::without_payload>(*id);
    }
    if (in.value.is_object()) {
      auto& members = in.value.as_object();
      if (members.size() != 1) return std::unexpected(invalid_value(Unexpected::map(), "map with a single key"));
      auto id = lookup(members[0].key);
      if (!id) return std::unexpected(std::move(id.error()));
      return run<Step::external_payload, ValueIn>(*id, in.at(members[0].value));
    }
    return std::unexpected(invalid_type(Unexpected::of(in.value), "string or map"));
  }

  // --- untagged ---

  static ReadResult<T> untagged_value(ValueIn in) {
    ValueIn probe{in.value, Source::buffered, false};
    ReadResult<T> result = std::unexpected(ReadError{});
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(((result = [&]() -> ReadResult<T> {
                 if constexpr (Def<I>::form == VariantForm::unit) {
                   if (probe.value.is_null()) return T(std::in_place_index<I>);
                   return std::unexpected(ReadError{});
                 } else {
                   return body<I>(probe);
                 }
               }()),
              result.has_value()) ||
             ...);
    }(std::make_index_sequence<N>{});
    if (result) return result;
    return read_fail("data did not match any variant of untagged enum " + std::string(decl.name));
  }

  // --- entry points ---

  static ReadResult<T> read(TextReader& r) {
    if constexpr (std::is_same_v<Tagging, InternalTag>) {
      return internal_text(r);
    } else if constexpr (std::is_same_v<Tagging, ExternalTag>) {
      return external_text(r);
    } else if constexpr (std::is_same_v<Tagging, AdjacentTag>) {
      return adjacent_text(r);
    } else {
      // An untagged union tries its variants on the buffered value.
      auto v = r.parse_value();
      if (!v) return std::unexpected(std::move(v.error()));
      auto result = untagged_value(ValueIn{*v, Source::buffered, true});
      if (!result) return std::unexpected(r.fix(std::move(result.error())));
      return result;
    }
  }

  static ReadResult<T> read(ValueIn in) {
    if constexpr (std::is_same_v<Tagging, InternalTag>) return internal_value(in);
    else if constexpr (std::is_same_v<Tagging, AdjacentTag>) return adjacent_value(in);
    else if constexpr (std::is_same_v<Tagging, ExternalTag>) return external_value(in);
    else return untagged_value(in);
  }

  template <std::size_t I>
  static void write_payload(Writer& w, const typename Def<I>::body& body) {
    using D = Def<I>;
    using B = typename D::body;
    if constexpr (D::form == VariantForm::fields) RecordEngine<B>::write(w, body);
    else if constexpr (D::form == VariantForm::newtype) Codec<B>::write(w, body);
    else w.null();
  }

  static void write(Writer& w, const T& value) {
    for_index<N>(value.index(), [&]<std::size_t I>() {
      using D = Def<I>;
      using B = typename D::body;
      const auto& body = std::get<I>(value);
      const std::string_view tag = std::get<I>(decl.variants).tag;
      if constexpr (std::is_same_v<Tagging, InternalTag>) {
        w.begin_object();
        w.key(decl.tagging.key);
        w.string(tag);
        if constexpr (D::form == VariantForm::fields || D::form == VariantForm::newtype)
          RecordEngine<B>::write_fields(w, body);
        w.end_object();
      } else if constexpr (std::is_same_v<Tagging, AdjacentTag>) {
        w.begin_object();
        w.key(decl.tagging.tag);
        w.string(tag);
        if constexpr (D::form != VariantForm::unit) {
          w.key(decl.tagging.content);
          write_payload<I>(w, body);
        }
        w.end_object();
      } else if constexpr (std::is_same_v<Tagging, ExternalTag>) {
        if constexpr (D::form == VariantForm::unit) {
          w.string(tag);
        } else {
          w.begin_object();
          w.key(tag);
          write_payload<I>(w, body);
          w.end_object();
        }
      } else {
        write_payload<I>(w, body);
      }
    });
  }
};

// The codec of a union: the engine in place.
template <class T>
struct UnionCodec {
  static ReadResult<T> read(TextReader& r) { return UnionEngine<T>::read(r); }
  static ReadResult<T> read(ValueIn in) { return UnionEngine<T>::read(in); }
  static void write(Writer& w, const T& v) { UnionEngine<T>::write(w, v); }
};

template <class E>
struct EnumCodec {
  static constexpr auto decl = json_enum(Of<E>{});
  static constexpr std::size_t N = decl.values.size();
  static constexpr auto names = [] {
    std::array<std::string_view, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = decl.values[i].name;
    return a;
  }();
  static_assert(all_distinct(names), "two values of this enumeration share one name");

  static std::string_view name_of(E value) {
    for (const auto& v : decl.values)
      if (v.value == value) return v.name;
    return {};
  }
  static ReadResult<E> lookup(std::string_view s) {
    for (const auto& v : decl.values)
      if (v.name == s) return v.value;
    return std::unexpected(unknown_variant(s, names));
  }

  static ReadResult<E> read(TextReader& r) { return enum_value_text(r, lookup, decl.unit_expected); }
  static ReadResult<E> read(ValueIn in) { return enum_value_in(in, lookup, decl.unit_expected); }

  static void write(Writer& w, E value) { w.string(name_of(value)); }
};

}  // namespace detail

template <UnionType T>
  requires(!Declared<T>)
struct Codec<T> : detail::UnionCodec<T> {};

template <EnumType E>
  requires(!Declared<E>)
struct Codec<E> : detail::EnumCodec<E> {};

// Public lookups; each needs the declaration in sight.

// The tag of the variant at `index`.
template <UnionType T>
std::string_view variant_tag(std::size_t index) {
  return detail::UnionEngine<T>::tags()[index];
}

// The bits `.flag` attached to the variant at `index`.
template <UnionType T>
std::uint32_t variant_flags(std::size_t index) {
  return static_cast<std::uint32_t>(detail::UnionEngine<T>::flags(index));
}

// The name an enumeration value is written as.
template <EnumType E>
std::string_view enum_name(E value) {
  return detail::EnumCodec<E>::name_of(value);
}

// The value named `name`, or the unknown-variant error listing every name.
template <EnumType E>
ReadResult<E> enum_lookup(std::string_view name) {
  return detail::EnumCodec<E>::lookup(name);
}

}  // namespace orvo::json
