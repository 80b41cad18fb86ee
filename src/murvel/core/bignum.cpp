/*
 * Converts a decimal head followed by digits in another base into one decimal string, as head ·
 * base^n + digits, where n is the digit count. Converter evaluates the digits by splitting them in
 * two, and its memoised powers serve both that and the scaling of the head. Products go to a
 * schoolbook or a transform multiplication, depending on size. The Nat helpers expect limbs below
 * 1e9 and no trailing zero limbs. For example, head "12" with digits {3, 4} in base 10 gives 12 ·
 * 100 + 34 = 1234.
 */
#include "murvel/core/bignum.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace murvel::bignum {
namespace {

// Natural numbers in base 1e9 limbs, least significant first, no trailing
// zero limbs (zero is the empty vector).
using Nat = std::vector<std::uint32_t>;
// One limb holds nine decimal digits, so printing needs no base conversion.
constexpr std::uint32_t kLimb = 1000000000u;

void trim(Nat& a) {
  while (!a.empty() && a.back() == 0) a.pop_back();
}

// a = a * mul + add, with mul and add below 1e9 (enough headroom in 64 bits).
void mul_add_small(Nat& a, std::uint32_t mul, std::uint32_t add) {
  // {999999999} · 10 + 5 leaves limb 999999995 and carry 9. Zero with add 0 stays the empty
  // vector.
  std::uint64_t carry = add;
  for (auto& l : a) {
    std::uint64_t v = static_cast<std::uint64_t>(l) * mul + carry;
    l = static_cast<std::uint32_t>(v % kLimb);
    carry = v / kLimb;
  }
  while (carry) {
    a.push_back(static_cast<std::uint32_t>(carry % kLimb));
    carry /= kLimb;
  }
}

void add_to(Nat& a, const Nat& b) {
  if (a.size() < b.size()) a.resize(b.size(), 0);
  std::uint32_t carry = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Once b is used up and nothing is carried, the remaining limbs of a cannot change.
    if (i >= b.size() && !carry) break;
    std::uint32_t v = a[i] + carry + (i < b.size() ? b[i] : 0);  // < 2^31
    carry = v >= kLimb;
    a[i] = carry ? v - kLimb : v;
  }
  if (carry) a.push_back(1);
}

Nat mul_schoolbook(const Nat& a, const Nat& b) {
  if (a.empty() || b.empty()) return {};
  std::vector<std::uint64_t> acc(a.size() + b.size(), 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      // At most (1e9 - 1)² + 2 · (1e9 - 1) = 1e18 - 1, which fits in 64 bits.
      std::uint64_t v = acc[i + j] + static_cast<std::uint64_t>(a[i]) * b[j] + carry;
      acc[i + j] = v % kLimb;
      carry = v / kLimb;
    }
    std::size_t k = i + b.size();
    while (carry) {
      std::uint64_t v = acc[k] + carry;
      acc[k++] = v % kLimb;
      carry = v / kLimb;
    }
  }
  Nat out(acc.begin(), acc.end());
  trim(out);
  return out;
}

// ---- number-theoretic transform modulo p = 2^64 - 2^32 + 1 ----
// p - 1 = 2^32 · (2^32 - 1), so transforms up to 2^32 points exist; with
// base-1000 pieces a product coefficient stays below n · 10^6, far under p.

constexpr std::uint64_t kP = 0xFFFFFFFF00000001ull;
constexpr std::uint64_t kEps = 0xFFFFFFFFull;  // 2^64 mod p

// Splits x into lo + 2^64 · hl + 2^96 · hh, which is congruent to lo - hh + hl · (2^32 - 1). The
// result is below p for any x.
std::uint64_t reduce(unsigned __int128 x) {
  // 2^64 ≡ 2^32 - 1 and 2^96 ≡ -1 (mod p).
  std::uint64_t lo = static_cast<std::uint64_t>(x);
  std::uint64_t hi = static_cast<std::uint64_t>(x >> 64);
  std::uint64_t hh = hi >> 32, hl = hi & kEps;
  std::uint64_t t = lo - hh;
  if (lo < hh) t -= kEps;  // borrowed 2^64: take back 2^64 mod p
  std::uint64_t u = hl * kEps;
  std::uint64_t r = t + u;
  if (r < t) r += kEps;  // carried 2^64: add 2^64 mod p
  if (r >= kP) r -= kP;
  return r;
}
std::uint64_t mulm(std::uint64_t a, std::uint64_t b) { return reduce(static_cast<unsigned __int128>(a) * b); }
// Both operands must be below p, here and in subm; one correction then brings the result back
// below p.
std::uint64_t addm(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = a + b;
  if (s < a) s += kEps;
  else if (s >= kP) s -= kP;
  return s;
}
std::uint64_t subm(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = a - b;
  // The wrap added 2^64, so taking off 2^64 mod p leaves a - b + p; subm(0, 1) gives p - 1.
  if (a < b) s -= kEps;
  return s;
}
// Square and multiply. With e = p - 2 it yields the inverse of a nonzero a, by Fermat's little
// theorem.
std::uint64_t powm(std::uint64_t a, std::uint64_t e) {
  std::uint64_t r = 1;
  while (e) {
    if (e & 1) r = mulm(r, a);
    a = mulm(a, a);
    e >>= 1;
  }
  return r;
}

// In-place transform; the size must be a power of two. Entries are first put in bit-reversed
// order, then combined in blocks of 2, 4, 8 and so on.
void ntt(std::vector<std::uint64_t>& a, bool inverse) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    // j is i with its bits reversed (for n = 8, i = 3 pairs with 6); i < j swaps each pair once,
    // not back again.
    if (i < j) std::swap(a[i], a[j]);
  }
  std::vector<std::uint64_t> roots(n / 2 + 1);
  for (std::size_t len = 2; len <= n; len <<= 1) {
    // 7 generates the multiplicative group modulo p.
    std::uint64_t w = powm(7, (kP - 1) / len);
    if (inverse) w = powm(w, kP - 2);
    const std::size_t half = len / 2;
    roots[0] = 1;
    for (std::size_t k = 1; k < half; ++k) roots[k] = mulm(roots[k - 1], w);
    for (std::size_t i = 0; i < n; i += len) {
      for (std::size_t k = 0; k < half; ++k) {
        std::uint64_t x = a[i + k], y = mulm(a[i + k + half], roots[k]);
        // The root for k + half is the negative of the one for k, so one product serves both
        // outputs.
        a[i + k] = addm(x, y);
        a[i + k + half] = subm(x, y);
      }
    }
  }
  if (inverse) {
    // A forward and an inverse pass together multiply each value by n.
    std::uint64_t inv_n = powm(n % kP, kP - 2);
    for (auto& v : a) v = mulm(v, inv_n);
  }
}

// Splits each limb into three base-1000 pieces, lowest first: 123456789 becomes 789, 456, 123. n
// must be at least 3 · a.size(); the rest stays zero.
std::vector<std::uint64_t> pieces(const Nat& a, std::size_t n) {
  std::vector<std::uint64_t> out(n, 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    out[3 * i] = a[i] % 1000;
    out[3 * i + 1] = a[i] / 1000 % 1000;
    out[3 * i + 2] = a[i] / 1000000;
  }
  return out;
}

Nat mul_ntt(const Nat& a, const Nat& b) {
  // Room for every piece of the product, so the cyclic convolution does not wrap high coefficients
  // onto low ones.
  std::size_t need = 3 * (a.size() + b.size());
  std::size_t n = 1;
  while (n < need) n <<= 1;
  std::vector<std::uint64_t> fa = pieces(a, n);
  ntt(fa, false);
  // Squaring, as power() does by passing the same object twice, saves one forward transform.
  if (&a == &b) {
    for (auto& v : fa) v = mulm(v, v);
  } else {
    std::vector<std::uint64_t> fb = pieces(b, n);
    ntt(fb, false);
    for (std::size_t i = 0; i < n; ++i) fa[i] = mulm(fa[i], fb[i]);
  }
  ntt(fa, true);
  // Carry in base 1000, then pack three pieces per limb.
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t v = fa[i] + carry;
    fa[i] = v % 1000;
    carry = v / 1000;
  }
  if (carry) throw std::logic_error("bignum: product overflows its transform");
  // n is a power of two and never divisible by 3, so the last limb is only partly filled.
  Nat out(n / 3 + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    static const std::uint32_t scale[] = {1, 1000, 1000000};
    out[i / 3] += static_cast<std::uint32_t>(fa[i]) * scale[i % 3];
  }
  trim(out);
  return out;
}

Nat mul(const Nat& a, const Nat& b) {
  // A zero operand also takes this path, which returns the empty vector.
  if (std::min(a.size(), b.size()) < 48) return mul_schoolbook(a, b);
  return mul_ntt(a, b);
}

class Converter {
 public:
  explicit Converter(std::uint32_t base) : base_(base) {}

  // Σ d[i] · base^(n-1-i) over d[first, last).
  Nat value(const std::vector<std::uint32_t>& d, std::size_t first, std::size_t last) {
    std::size_t n = last - first;
    if (n <= kDirect) {
      Nat out;
      for (std::size_t i = first; i < last; ++i) mul_add_small(out, base_, d[i]);
      return out;
    }
    // The low part takes the largest kDirect · 2^k below n, so only memoised powers are needed:
    // 100 digits split into 36 high and 64 low.
    std::size_t m = kDirect;
    while (m * 2 < n) m *= 2;
    Nat high = value(d, first, last - m);
    Nat low = value(d, last - m, last);
    Nat out = mul(high, power(m));
    add_to(out, low);
    return out;
  }

  // base^m for m = kDirect · 2^k (memoised: each is the square of the last).
  const Nat& power(std::size_t m) {
    auto it = powers_.find(m);
    if (it != powers_.end()) return it->second;
    Nat p;
    if (m <= kDirect) {
      p = {1};
      for (std::size_t i = 0; i < m; ++i) mul_add_small(p, base_, 0);
    } else {
      // References into a std::map survive later insertions, so half stays valid.
      const Nat& half = power(m / 2);
      p = mul(half, half);
    }
    return powers_.emplace(m, std::move(p)).first->second;
  }

  // base^n for any n, from the memoised squares.
  Nat power_any(std::size_t n) {
    Nat out{1};
    std::size_t m = kDirect;
    while (m * 2 <= n) m *= 2;
    // For n = 100 this multiplies by base^64 and base^32, leaving 4 single steps.
    while (n >= kDirect) {
      while (m > n) m /= 2;
      out = mul(out, power(m));
      n -= m;
    }
    for (std::size_t i = 0; i < n; ++i) mul_add_small(out, base_, 0);
    return out;
  }

 private:
  static constexpr std::size_t kDirect = 32;
  std::uint32_t base_;
  std::map<std::size_t, Nat> powers_;
};

// Reads nine digits at a time from the end: "1234567890" gives limbs 234567890 and 1. The caller
// must have checked that s holds only digits.
Nat from_decimal(std::string_view s) {
  Nat out;
  out.reserve(s.size() / 9 + 1);
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t begin = end >= 9 ? end - 9 : 0;
    std::uint32_t v = 0;
    for (std::size_t i = begin; i < end; ++i) v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
    out.push_back(v);
    end = begin;
  }
  trim(out);
  return out;
}

std::string decimal(const Nat& a) {
  if (a.empty()) return "0";
  std::string out = std::to_string(a.back());
  out.reserve(out.size() + 9 * (a.size() - 1));
  char buf[16];
  for (std::size_t i = a.size() - 1; i-- > 0;) {
    // Lower limbs need their leading zeros: {5, 1} prints as "1000000005".
    std::snprintf(buf, sizeof buf, "%09u", a[i]);
    out.append(buf, 9);
  }
  return out;
}

}  // namespace

std::string to_decimal(std::string_view head, const std::vector<std::uint32_t>& digits, std::uint32_t base) {
  if (base < 2 || base > kLimb) throw std::invalid_argument("bignum: base out of range");
  for (char c : head)
    if (c < '0' || c > '9') throw std::invalid_argument("bignum: head is not decimal");
  // Digits may exceed the base, since the excess simply carries: {1, 15} in base 10 is 25.
  for (std::uint32_t d : digits)
    if (d >= kLimb) throw std::invalid_argument("bignum: digit out of range");
  Converter conv(base);
  Nat out = digits.empty() ? Nat{} : conv.value(digits, 0, digits.size());
  Nat h = from_decimal(head);
  // An empty or all-zero head adds nothing, so the power is not computed.
  if (!h.empty()) {
    Nat scaled = mul(h, conv.power_any(digits.size()));
    add_to(scaled, out);
    out = std::move(scaled);
  }
  return decimal(out);
}

}  // namespace murvel::bignum
