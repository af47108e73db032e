#pragma once
// Fixed-layout fields of the system's formatted lines, and the free-format rendering of a real.
#include <string>

namespace text {

// An integer right-aligned in `width` columns; asterisks fill the field when it does not fit.
std::string int_field(long long value, int width);

// A real rounded to `digits` decimals in fixed-point notation, right-aligned in `width` columns,
// with a leading zero before the point when it fits, a minus sign when negative, and asterisks
// filling the field when the value does not fit. Infinities and NaN print as "Infinity", "Inf" or
// "NaN" right-aligned when they fit.
std::string fixed(double value, int width, int digits);

// The shortest decimal that reads back as the same float32 (a general floating-point notation).
std::string real(float value);

}  // namespace text
