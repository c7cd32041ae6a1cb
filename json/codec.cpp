/*
 * Turns JSON numbers, booleans, strings, paths and UUIDs into C++ values, each from text or from a
 * value already in memory. The text readers share one path: peek at the next byte, report end of
 * input or a wrong type before consuming anything, then eat the first byte where needed and let
 * the TextReader parse the rest. Numbers go through text_number and strings through text_string,
 * so those checks sit in one place and only the expected name differs. Errors made without the
 * reader pass through r.fix on the text side, while the value overloads return them as they are.
 */
#include "json/codec.hpp"

#include <charconv>
#include <cmath>

namespace orvo::json {

namespace {

// Reads a string value from text, or fails with an invalid type expecting `expected`.
ReadResult<std::string_view> text_string(TextReader& r, std::string_view expected) {
  // The result is a view handed out by the reader, so callers copy or parse it before reading on.
  int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_value));
  if (c != '"') return std::unexpected(r.peek_invalid_type(expected));
  r.eat();
  return r.parse_string();
}

// Decimal text is converted straight to float, since going through n.d would round twice.
ReadResult<float> to_float(const Number& n) {
  if (n.kind == Kind::u64) return static_cast<float>(n.u);
  if (n.kind == Kind::i64) return static_cast<float>(n.i);
  float f = 0;
  auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), f);
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range both ways: the double tells which.
    if (std::fabs(n.d) > 1) return std::unexpected(ReadError{"number out of range"});
    // Too small for a float is accepted as zero with its sign kept: -1e-60 gives -0.0f, while 1e39
    // was refused above.
    return std::signbit(n.d) ? -0.0f : 0.0f;
  }
  if (std::isinf(f)) return std::unexpected(ReadError{"number out of range"});
  return f;
}

}  // namespace

ReadResult<Number> text_number(TextReader& r, std::string_view expected) {
  int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_value));
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(r.peek_invalid_type(expected));
  if (c == '-') r.eat();
  // c still holds the peeked byte, so the flag is false exactly when a minus was eaten: -5 arrives
  // as 5 with false.
  return r.parse_number(c != '-');
}

ReadResult<bool> Codec<bool>::read(TextReader& r) {
  int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_value));
  if (c == 't' || c == 'f') {
    r.eat();
    // The first letter picks the word and the result; a misspelling such as "trux" fails here, not
    // as a wrong type.
    if (auto e = r.parse_ident(c == 't' ? "rue" : "alse"); !e) return std::unexpected(std::move(e.error()));
    return c == 't';
  }
  return std::unexpected(r.peek_invalid_type("a boolean"));
}

ReadResult<bool> Codec<bool>::read(ValueIn in) {
  if (in.value.is_bool()) return in.value.as_bool();
  return std::unexpected(invalid_type(Unexpected::of(in.value), "a boolean"));
}

ReadResult<double> Codec<double>::read(TextReader& r) {
  auto n = text_number(r, "f64");
  if (!n) return std::unexpected(std::move(n.error()));
  // Integers beyond 2^53 may lose low digits: 9007199254740993 becomes 9007199254740992.
  if (n->kind == Kind::u64) return static_cast<double>(n->u);
  if (n->kind == Kind::i64) return static_cast<double>(n->i);
  return n->d;
}

ReadResult<double> Codec<double>::read(ValueIn in) {
  const Value& v = in.value;
  if (v.is_u64()) return static_cast<double>(v.as_u64());
  if (v.is_i64()) return static_cast<double>(v.as_i64());
  if (v.is_f64()) return v.as_f64();
  return std::unexpected(invalid_type(Unexpected::of(v), "f64"));
}

ReadResult<float> Codec<float>::read(TextReader& r) {
  auto n = text_number(r, "f32");
  if (!n) return std::unexpected(std::move(n.error()));
  // For example, 1.0000000596046448 becomes 1.0 by this route but about 1.0000001 through
  // to_float.
  if (r.as_buffered()) {
    // Rounded through the f64 the buffered value would hold, which can
    // differ in the last place from rounding the digits once.
    Value held = n->kind == Kind::u64 ? Value(n->u) : n->kind == Kind::i64 ? Value::i64(n->i) : Value(n->d);
    auto f = read(ValueIn{held});
    if (!f) return std::unexpected(r.fix(std::move(f.error())));
    return f;
  }
  auto f = to_float(*n);
  // to_float fails only on range, so its error is replaced by the reader's own.
  if (!f) return std::unexpected(r.error(SyntaxCode::number_out_of_range));
  return *f;
}

ReadResult<float> Codec<float>::read(ValueIn in) {
  const Value& v = in.value;
  if (v.is_u64()) return static_cast<float>(v.as_u64());
  if (v.is_i64()) return static_cast<float>(v.as_i64());
  if (v.is_f64()) {
    double d = v.as_f64();
    // 3.4028235e38 is just above the largest float yet rounds to it and passes; 3.5e38 becomes
    // infinity and is refused.
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
      // Values that round down to the largest float still fit.
      float f = static_cast<float>(d);
      if (std::isinf(f)) return std::unexpected(invalid_value(Unexpected::floating(d), "f32"));
    }
    return static_cast<float>(d);
  }
  return std::unexpected(invalid_type(Unexpected::of(v), "f32"));
}

ReadResult<std::string> Codec<std::string>::read(TextReader& r) {
  auto s = text_string(r, "a string");
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

ReadResult<std::string> Codec<std::string>::read(ValueIn in) {
  if (in.value.is_string()) return in.take_string();
  return std::unexpected(invalid_type(Unexpected::of(in.value), "a string"));
}

ReadResult<std::filesystem::path> Codec<std::filesystem::path>::read(TextReader& r) {
  auto s = text_string(r, "path string");
  if (!s) return std::unexpected(std::move(s.error()));
  return std::filesystem::path(std::string(*s));
}

ReadResult<std::filesystem::path> Codec<std::filesystem::path>::read(ValueIn in) {
  if (in.value.is_string()) return std::filesystem::path(in.take_string());
  return std::unexpected(invalid_type(Unexpected::of(in.value), "path string"));
}

ReadResult<Uuid> Codec<Uuid>::read(TextReader& r) {
  auto s = text_string(r, "a formatted UUID string");
  if (!s) return std::unexpected(std::move(s.error()));
  auto id = Uuid::parse(*s);
  if (!id) return std::unexpected(r.fix(ReadError{id.error().message()}));
  return *id;
}

ReadResult<Uuid> Codec<Uuid>::read(ValueIn in) {
  if (!in.value.is_string()) return std::unexpected(invalid_type(Unexpected::of(in.value), "a formatted UUID string"));
  // Parsed in place, so even an owned string is not moved out.
  auto id = Uuid::parse(in.value.as_string());
  if (!id) return read_fail(id.error().message());
  return *id;
}

}  // namespace orvo::json
