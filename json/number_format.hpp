#pragma once

// Shortest round-trip float text in the layouts the system writes.

#include <string>

namespace orvo::json {

// A finite non-zero value as 0.DIGITS x 10^point, DIGITS being the shortest
// digit string that reads back to the same value (no trailing zeros).
struct DecimalParts {
  bool negative = false;
  std::string digits;
  int point = 0;
};
DecimalParts decompose_shortest(double value);
DecimalParts decompose_shortest(float value);

// Appends a finite float in the written layout: integral values keep ".0",
// exponent form from 1e16 up and below 1e-5 ("1e16", "2.5e-7"); for 32-bit
// floats from 1e13 up and below 1e-6. Non-finite values are the caller's.
void append_f64(std::string& out, double value);
void append_f32(std::string& out, float value);

}  // namespace orvo::json
