/*
 * Checks bignum::to_decimal, which turns an optional decimal head followed by digits in a given
 * base into a decimal string. A slow reference conversion recomputes each expected value for
 * random, all-maximal and mixed inputs, while a few small results are written out by hand. The
 * random generator has a fixed seed, so a failing size and base can be reproduced.
 */
#include "murvel/core/bignum.hpp"

#include <gtest/gtest.h>

#include <random>

namespace murvel {
namespace {

// Digit-by-digit conversion: slow, obviously right.
std::string reference(std::string_view head, const std::vector<std::uint32_t>& digits, std::uint32_t base) {
  std::vector<std::uint64_t> limbs;  // base 1e9, least significant first
  // Multiplies the whole number by mul and adds add. A limb stays below 1e9 and mul below 2^32, so
  // the product plus carry fits in 64 bits.
  auto mul_add = [&](std::uint64_t mul, std::uint64_t add) {
    std::uint64_t carry = add;
    for (auto& l : limbs) {
      std::uint64_t v = l * mul + carry;
      l = v % 1000000000u;
      carry = v / 1000000000u;
    }
    for (; carry; carry /= 1000000000u) limbs.push_back(carry % 1000000000u);
  };
  for (char c : head) mul_add(10, static_cast<std::uint64_t>(c - '0'));
  for (std::uint32_t d : digits) mul_add(base, d);
  if (limbs.empty()) return "0";
  std::string out = std::to_string(limbs.back());
  // Starts at the limb below the top one. Lower limbs are padded to nine digits: {5, 1} gives "1"
  // and then "000000005".
  for (std::size_t i = limbs.size() - 1; i-- > 0;) {
    std::string part = std::to_string(limbs[i]);
    out += std::string(9 - part.size(), '0') + part;
  }
  return out;
}

TEST(Bignum, MatchesDigitByDigitConversion) {
  std::mt19937 rng(7);
  // Sizes on both sides of the direct-conversion and transform thresholds.
  const std::size_t sizes[] = {0, 1, 31, 32, 33, 64, 65, 200, 1000, 1537, 4100};
  const std::uint32_t bases[] = {2, 8, 16, 60};
  for (std::uint32_t base : bases) {
    for (std::size_t n : sizes) {
      std::vector<std::uint32_t> digits(n);
      for (auto& d : digits) d = rng() % base;
      // A nonzero leading digit makes the number really n digits long.
      if (n) digits[0] = base - 1;
      EXPECT_EQ(bignum::to_decimal("", digits, base), reference("", digits, base)) << base << " " << n;
    }
  }
  // All-maximal digits (most carries), a decimal head, and parts above the base.
  std::vector<std::uint32_t> fs(3000, 15);
  EXPECT_EQ(bignum::to_decimal("", fs, 16), reference("", fs, 16));
  std::vector<std::uint32_t> parts(700, 59);
  parts[3] = 999999999;
  std::string head(2000, '9');
  EXPECT_EQ(bignum::to_decimal(head, parts, 60), reference(head, parts, 60));
  EXPECT_EQ(bignum::to_decimal("000", {0, 0}, 16), "0");
  EXPECT_EQ(bignum::to_decimal("1", {}, 60), "1");
}

TEST(Bignum, RefusesDigitsItCannotHold) {
  EXPECT_THROW(bignum::to_decimal("", {1000000000u}, 60), std::invalid_argument);
  EXPECT_THROW(bignum::to_decimal("1a", {}, 60), std::invalid_argument);
  EXPECT_THROW(bignum::to_decimal("", {1}, 1), std::invalid_argument);
}

}  // namespace
}  // namespace murvel
