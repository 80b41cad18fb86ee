// Exact conversion of long digit strings to decimal text.
//
// Integers in outside documents may have any number of digits in base 2, 8,
// 16 or 60. Converting them digit by digit costs the square of their length
// (a 200,000-digit hex number takes seconds); this conversion splits the
// digits in halves and multiplies with a number-theoretic transform, so it
// runs in O(n log² n).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::bignum {

// The decimal text (no sign, no leading zeros, "0" for zero) of
//   head · base^n + Σ digits[i] · base^(n-1-i)
// where n = digits.size(), `head` is decimal text (may be empty for 0) and
// digits run most significant first. A digit must be below 1e9; it may
// exceed `base` (a sexagesimal part of 75 counts as 75). `base` is 2..1e9.
std::string to_decimal(std::string_view head, const std::vector<std::uint32_t>& digits, std::uint32_t base);

}  // namespace murvel::bignum
