#pragma once

// A pair as a JSON array of exactly two elements, the first read by A's
// codec and the second by B's. Anything but an array is refused as "a tuple
// of size 2"; fewer elements as an invalid length expecting the same, more
// as an invalid length counting every element and expecting two.

#include <utility>

#include "json/codec.hpp"

namespace orvo::json {

template <class A, class B, class CA = Codec<A>, class CB = Codec<B>>
struct PairCodec {
  static constexpr std::string_view expecting = "a tuple of size 2";

  static ReadResult<std::pair<A, B>> read(ValueIn in) {
    if (!in.value.is_array()) return std::unexpected(invalid_type(Unexpected::of(in.value), expecting));
    auto& items = in.value.as_array();
    if (items.size() < 2) return std::unexpected(invalid_length(items.size(), expecting));
    auto first = CA::read(in.at(items[0]));
    if (!first) return std::unexpected(std::move(first.error()));
    auto second = CB::read(in.at(items[1]));
    if (!second) return std::unexpected(std::move(second.error()));
    if (items.size() > 2) return std::unexpected(invalid_length(items.size(), elements_in_sequence(2)));
    return std::pair<A, B>(std::move(*first), std::move(*second));
  }
  // From text the pair is buffered first: it is small, and the same rules
  // then hold for both sources.
  static ReadResult<std::pair<A, B>> read(TextReader& r) {
    auto value = r.parse_value();
    if (!value) return std::unexpected(std::move(value.error()));
    auto pair = read(ValueIn{*value, Source::parsed, true});
    if (!pair) return std::unexpected(r.fix(std::move(pair.error())));
    return pair;
  }
  static void write(Writer& w, const std::pair<A, B>& pair) {
    w.begin_array();
    CA::write(w, pair.first);
    CB::write(w, pair.second);
    w.end_array();
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> : PairCodec<A, B> {};

}  // namespace orvo::json
