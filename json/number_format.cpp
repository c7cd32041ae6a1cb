/*
 * Splits a float into its shortest digits and a decimal point position, then lays them out as
 * text. decompose is compiled separately for float and double, so each width gets its own shortest
 * digits. append_layout chooses between positional and exponent form by the limits that append_f64
 * and append_f32 pass in.
 */
#include "json/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace orvo::json {

namespace {

template <class F>
DecimalParts decompose(F value) {
  // Shortest scientific text of a double takes at most 24 characters, so the conversion cannot run
  // out of room.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  DecimalParts parts;
  std::size_t i = 0;
  if (text[i] == '-') {
    parts.negative = true;
    ++i;
  }
  for (; i < text.size() && text[i] != 'e'; ++i)
    if (text[i] != '.') parts.digits += text[i];
  int exponent = 0;
  ++i;  // 'e'
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(text.data() + i + (text[i] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  while (parts.digits.size() > 1 && parts.digits.back() == '0') parts.digits.pop_back();
  // 15 is written "1.5e+01": digits "15", exponent 1, point 2, meaning 0.15 x 10^2.
  parts.point = exponent + 1;
  return parts;
}

template <class F>
void append_layout(std::string& out, F value, int max_point, int min_point) {
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  DecimalParts p = decompose(value);
  if (p.negative) out += '-';
  const int length = static_cast<int>(p.digits.size());
  const int kk = p.point;
  // Counts the zeros between the last digit and the point: 1500 has digits "15" and kk 4, so k is
  // 2.
  const int k = kk - length;
  if (k >= 0 && kk <= max_point) {
    out += p.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_point) {
    out.append(p.digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    // With min_point -5, 1e-5 (kk -4) stays positional and 1e-6 (kk -5) takes an exponent.
    out.append(p.digits, static_cast<std::size_t>(kk));
  } else if (kk > min_point && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += p.digits;
  } else {
    out += p.digits[0];
    if (length > 1) {
      out += '.';
      out.append(p.digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

}  // namespace

DecimalParts decompose_shortest(double value) { return decompose(value); }
DecimalParts decompose_shortest(float value) { return decompose(value); }

void append_f64(std::string& out, double value) { append_layout(out, value, 16, -5); }
void append_f32(std::string& out, float value) { append_layout(out, value, 13, -6); }

}  // namespace orvo::json
