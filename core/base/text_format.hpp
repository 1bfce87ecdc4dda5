// Number formatting of the system's text forms: integers in plain decimal, float32 values in
// fixed-point with a given number of decimals, rounded to nearest (ties to even) from the exact
// binary value, with "NaN", "inf" and "-inf" for the special values.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace qov {

inline std::string format_fixed(float value, int decimals) {
  if (std::isnan(value)) return "NaN";
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(value));
  return buf;
}

}  // namespace qov
