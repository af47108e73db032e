/*
 * Builds fixed-width text fields by first rendering a value in full, then padding or starring it
 * in one shared helper; the float32 rendering takes no width.
 */
#include "base/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace text {

static std::string right(const std::string& s, int width) {
  if (int(s.size()) > width) return std::string(std::size_t(width > 0 ? width : 0), '*');
  return std::string(std::size_t(width - int(s.size())), ' ') + s;
}

std::string int_field(long long value, int width) { return right(std::to_string(value), width); }

std::string fixed(double value, int width, int digits) {
  if (std::isnan(value)) return right("NaN", width);
  if (std::isinf(value)) {
    const std::string sign = value < 0 ? "-" : "";
    // "Infinity" has 8 letters, so minus infinity needs 9 columns; at width 8 it becomes "-Inf"
    // after four spaces.
    if (int(sign.size()) + 8 <= width) return right(sign + "Infinity", width);
    return right(sign + "Inf", width);
  }
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  std::string s = buf;
  // The zero before the point is optional: drop it when that is what makes the value fit.
  if (int(s.size()) == width + 1) {
    if (s.rfind("0.", 0) == 0) s.erase(0, 1);
    else if (s.rfind("-0.", 0) == 0) s.erase(1, 1);
  }
  return right(s, width);
}

std::string real(float value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

}  // namespace text
