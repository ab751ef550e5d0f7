#pragma once
// Signed integers of any size: a sign and a little-endian magnitude of 32-bit
// limbs without leading zeros (zero has no limbs and is never negative).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::starlark {

class BigInt {
 public:
  BigInt() = default;
  static BigInt from_i64(int64_t v);
  // Truncates toward zero; the value must be finite.
  static BigInt from_double(double d);
  // Digits in the base (2 to 36) without sign, prefix or underscores; none if
  // a character is no digit of the base.
  static std::optional<BigInt> parse(std::string_view digits, int base);

  bool is_zero() const { return mag_.empty(); }
  bool negative() const { return neg_; }
  size_t limbs() const { return mag_.size(); }
  size_t bit_length() const;
  std::optional<int64_t> to_i64() const;
  // Nearest double, halves to even; infinite past the double range.
  double to_double() const;
  std::string to_string(int base = 10) const;
  uint64_t hash() const;

  static int compare(const BigInt& a, const BigInt& b);
  // Compares with a finite or infinite double (not NaN).
  static int compare_double(const BigInt& a, double d);

  BigInt operator-() const;
  static BigInt add(const BigInt& a, const BigInt& b);
  static BigInt sub(const BigInt& a, const BigInt& b);
  static BigInt mul(const BigInt& a, const BigInt& b);
  // Floored division and the modulo with the divisor's sign; b is not zero.
  static void divmod_floor(const BigInt& a, const BigInt& b, BigInt* q, BigInt* r);
  static BigInt bit_and(const BigInt& a, const BigInt& b);
  static BigInt bit_or(const BigInt& a, const BigInt& b);
  static BigInt bit_xor(const BigInt& a, const BigInt& b);
  BigInt bit_not() const;
  BigInt shl(uint64_t n) const;
  BigInt shr(uint64_t n) const;  // floor

 private:
  using Mag = std::vector<uint32_t>;
  static int cmp_mag(const Mag& a, const Mag& b);
  static Mag add_mag(const Mag& a, const Mag& b);
  static Mag sub_mag(const Mag& a, const Mag& b);  // a >= b
  static Mag mul_mag(const Mag& a, const Mag& b);
  static void divmod_mag(const Mag& a, const Mag& b, Mag* q, Mag* r);
  static uint32_t divmod_small(Mag& a, uint32_t d);  // in place, returns remainder
  static void trim(Mag& m);
  void normalize();
  // Two's complement of n limbs (n large enough to hold the sign).
  Mag twos(size_t n) const;
  static BigInt from_twos(Mag m);
  enum class BitOp { And, Or, Xor };
  static BigInt bitwise(const BigInt& a, const BigInt& b, BitOp op);

  bool neg_ = false;
  Mag mag_;
};

}  // namespace tarnwick::starlark
