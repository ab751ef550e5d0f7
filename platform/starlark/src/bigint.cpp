#include "bigint.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarnwick::starlark {

void BigInt::trim(Mag& m) {
  while (!m.empty() && m.back() == 0) m.pop_back();
}

void BigInt::normalize() {
  trim(mag_);
  if (mag_.empty()) neg_ = false;
}

BigInt BigInt::from_i64(int64_t v) {
  BigInt r;
  uint64_t u = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  r.neg_ = v < 0;
  while (u) {
    r.mag_.push_back(uint32_t(u));
    u >>= 32;
  }
  return r;
}

BigInt BigInt::from_double(double d) {
  BigInt r;
  d = std::trunc(d);
  if (d == 0) return r;
  bool neg = d < 0;
  d = std::fabs(d);
  int exp = 0;
  double m = std::frexp(d, &exp);  // d = m * 2^exp, m in [0.5, 1)
  uint64_t mant = uint64_t(std::ldexp(m, 53));
  r = from_i64(int64_t(mant));
  if (exp >= 53) {
    r = r.shl(uint64_t(exp - 53));
  } else {
    r = r.shr(uint64_t(53 - exp));
  }
  r.neg_ = neg && !r.mag_.empty();
  return r;
}

std::optional<BigInt> BigInt::parse(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  BigInt r;
  // Chunks of digits that fit in 32 bits.
  uint32_t chunk_mul = 1;
  uint32_t chunk = 0;
  int chunk_len = 0;
  int max_len = 0;
  {
    uint64_t p = 1;
    while (p * uint64_t(base) <= 0xFFFFFFFFull) {
      p *= uint64_t(base);
      ++max_len;
    }
  }
  auto flush = [&] {
    uint64_t carry = chunk;
    for (auto& limb : r.mag_) {
      uint64_t t = uint64_t(limb) * chunk_mul + carry;
      limb = uint32_t(t);
      carry = t >> 32;
    }
    if (carry) r.mag_.push_back(uint32_t(carry));
    chunk = 0;
    chunk_mul = 1;
    chunk_len = 0;
  };
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    chunk = chunk * uint32_t(base) + uint32_t(d);
    chunk_mul *= uint32_t(base);
    if (++chunk_len == max_len) flush();
  }
  if (chunk_len) flush();
  r.normalize();
  return r;
}

size_t BigInt::bit_length() const {
  if (mag_.empty()) return 0;
  return (mag_.size() - 1) * 32 + (32 - size_t(__builtin_clz(mag_.back())));
}

std::optional<int64_t> BigInt::to_i64() const {
  if (mag_.size() > 2) return std::nullopt;
  uint64_t u = 0;
  if (mag_.size() > 0) u = mag_[0];
  if (mag_.size() > 1) u |= uint64_t(mag_[1]) << 32;
  if (neg_) {
    if (u > (uint64_t(1) << 63)) return std::nullopt;
    return int64_t(uint64_t(0) - u);
  }
  if (u > uint64_t(INT64_MAX)) return std::nullopt;
  return int64_t(u);
}

double BigInt::to_double() const {
  size_t bits = bit_length();
  if (bits == 0) return 0.0;
  if (bits > 1025) return neg_ ? -HUGE_VAL : HUGE_VAL;
  // The top 64 bits with a sticky bit for everything below: one correctly
  // rounded conversion of that word then rounds the whole value correctly,
  // since the sticky bit lies below the rounding bit.
  uint64_t top = 0;
  size_t shift = 0;
  if (bits <= 64) {
    for (size_t i = mag_.size(); i-- > 0;) top = (top << 32) | mag_[i];
  } else {
    shift = bits - 64;
    size_t li = shift / 32, off = shift % 32;
    unsigned __int128 w = 0;
    for (size_t k = 3; k-- > 0;) {
      w <<= 32;
      if (li + k < mag_.size()) w |= mag_[li + k];
    }
    top = uint64_t(w >> off);
    bool sticky = (off && (mag_[li] & ((uint32_t(1) << off) - 1)));
    for (size_t i = 0; i < li && !sticky; ++i) sticky = mag_[i] != 0;
    if (sticky) top |= 1;
  }
  double d = std::ldexp(double(top), int(shift));
  return neg_ ? -d : d;
}

std::string BigInt::to_string(int base) const {
  if (mag_.empty()) return "0";
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  if ((base & (base - 1)) == 0) {
    // A power of two: each digit is a run of bits, read in one pass.
    int bits = __builtin_ctz(unsigned(base));
    std::string out;
    size_t total = bit_length();
    out.reserve(total / size_t(bits) + 2);
    for (size_t pos = 0; pos < total; pos += size_t(bits)) {
      // A window of the two limbs the digit may straddle.
      size_t li = pos / 32;
      uint64_t w = mag_[li];
      if (li + 1 < mag_.size()) w |= uint64_t(mag_[li + 1]) << 32;
      out.push_back(digits[(w >> (pos % 32)) & uint64_t(base - 1)]);
    }
    if (neg_) out.push_back('-');
    std::reverse(out.begin(), out.end());
    return out;
  }
  uint32_t chunk = 1;
  int per = 0;
  while (uint64_t(chunk) * uint64_t(base) <= 0xFFFFFFFFull) {
    chunk *= uint32_t(base);
    ++per;
  }
  Mag m = mag_;
  std::string out;
  while (!m.empty()) {
    uint32_t rem = divmod_small(m, chunk);
    for (int i = 0; i < per; ++i) {
      out.push_back(digits[rem % uint32_t(base)]);
      rem /= uint32_t(base);
      if (m.empty() && rem == 0) break;
    }
  }
  while (out.size() > 1 && out.back() == '0') out.pop_back();
  if (neg_) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

uint64_t BigInt::hash() const {
  uint64_t h = neg_ ? 0x9e3779b97f4a7c15ull : 0xcbf29ce484222325ull;
  for (uint32_t limb : mag_) {
    h ^= limb;
    h *= 0x100000001b3ull;
  }
  return h;
}

int BigInt::cmp_mag(const Mag& a, const Mag& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

int BigInt::compare(const BigInt& a, const BigInt& b) {
  if (a.neg_ != b.neg_) return a.neg_ ? -1 : 1;
  int c = cmp_mag(a.mag_, b.mag_);
  return a.neg_ ? -c : c;
}

int BigInt::compare_double(const BigInt& a, double d) {
  if (std::isinf(d)) return d > 0 ? -1 : 1;
  double t = std::trunc(d);
  BigInt b = from_double(t);
  int c = compare(a, b);
  if (c != 0) return c;
  double frac = d - t;
  if (frac > 0) return -1;
  if (frac < 0) return 1;
  return 0;
}

BigInt BigInt::operator-() const {
  BigInt r = *this;
  if (!r.mag_.empty()) r.neg_ = !r.neg_;
  return r;
}

BigInt::Mag BigInt::add_mag(const Mag& a, const Mag& b) {
  const Mag& x = a.size() >= b.size() ? a : b;
  const Mag& y = a.size() >= b.size() ? b : a;
  Mag r(x.size() + 1);
  uint64_t carry = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    uint64_t t = uint64_t(x[i]) + (i < y.size() ? y[i] : 0) + carry;
    r[i] = uint32_t(t);
    carry = t >> 32;
  }
  r[x.size()] = uint32_t(carry);
  trim(r);
  return r;
}

BigInt::Mag BigInt::sub_mag(const Mag& a, const Mag& b) {
  Mag r(a.size());
  int64_t borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int64_t t = int64_t(a[i]) - (i < b.size() ? int64_t(b[i]) : 0) - borrow;
    borrow = t < 0 ? 1 : 0;
    if (t < 0) t += int64_t(1) << 32;
    r[i] = uint32_t(t);
  }
  trim(r);
  return r;
}

BigInt BigInt::add(const BigInt& a, const BigInt& b) {
  BigInt r;
  if (a.neg_ == b.neg_) {
    r.mag_ = add_mag(a.mag_, b.mag_);
    r.neg_ = a.neg_;
  } else {
    int c = cmp_mag(a.mag_, b.mag_);
    if (c == 0) return r;
    if (c > 0) {
      r.mag_ = sub_mag(a.mag_, b.mag_);
      r.neg_ = a.neg_;
    } else {
      r.mag_ = sub_mag(b.mag_, a.mag_);
      r.neg_ = b.neg_;
    }
  }
  r.normalize();
  return r;
}

BigInt BigInt::sub(const BigInt& a, const BigInt& b) { return add(a, -b); }

BigInt::Mag BigInt::mul_mag(const Mag& a, const Mag& b) {
  if (a.empty() || b.empty()) return {};
  Mag r(a.size() + b.size(), 0);
  for (size_t i = 0; i < a.size(); ++i) {
    uint64_t carry = 0;
    uint64_t ai = a[i];
    for (size_t j = 0; j < b.size(); ++j) {
      uint64_t t = ai * b[j] + r[i + j] + carry;
      r[i + j] = uint32_t(t);
      carry = t >> 32;
    }
    r[i + b.size()] = uint32_t(carry);
  }
  trim(r);
  return r;
}

BigInt BigInt::mul(const BigInt& a, const BigInt& b) {
  BigInt r;
  r.mag_ = mul_mag(a.mag_, b.mag_);
  r.neg_ = a.neg_ != b.neg_;
  r.normalize();
  return r;
}

uint32_t BigInt::divmod_small(Mag& a, uint32_t d) {
  uint64_t rem = 0;
  for (size_t i = a.size(); i-- > 0;) {
    uint64_t cur = (rem << 32) | a[i];
    a[i] = uint32_t(cur / d);
    rem = cur % d;
  }
  trim(a);
  return uint32_t(rem);
}

// Knuth's algorithm D on 32-bit limbs.
void BigInt::divmod_mag(const Mag& a, const Mag& b, Mag* q, Mag* r) {
  if (cmp_mag(a, b) < 0) {
    *q = {};
    *r = a;
    return;
  }
  if (b.size() == 1) {
    Mag t = a;
    uint32_t rem = divmod_small(t, b[0]);
    *q = t;
    *r = rem ? Mag{rem} : Mag{};
    return;
  }
  int s = __builtin_clz(b.back());
  size_t n = b.size(), m = a.size() - b.size();
  Mag bn(n), an(a.size() + 1);
  for (size_t i = n; i-- > 0;) {
    bn[i] = (b[i] << s) | (s && i > 0 ? uint32_t(uint64_t(b[i - 1]) >> (32 - s)) : 0);
  }
  an[a.size()] = s ? uint32_t(uint64_t(a.back()) >> (32 - s)) : 0;
  for (size_t i = a.size(); i-- > 0;) {
    an[i] = (a[i] << s) | (s && i > 0 ? uint32_t(uint64_t(a[i - 1]) >> (32 - s)) : 0);
  }
  Mag qq(m + 1, 0);
  const uint64_t base = uint64_t(1) << 32;
  for (size_t j = m + 1; j-- > 0;) {
    uint64_t num = (uint64_t(an[j + n]) << 32) | an[j + n - 1];
    uint64_t qhat = num / bn[n - 1];
    uint64_t rhat = num % bn[n - 1];
    while (qhat >= base || qhat * bn[n - 2] > ((rhat << 32) | an[j + n - 2])) {
      --qhat;
      rhat += bn[n - 1];
      if (rhat >= base) break;
    }
    int64_t borrow = 0;
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
      uint64_t p = qhat * bn[i] + carry;
      carry = p >> 32;
      int64_t t = int64_t(an[i + j]) - int64_t(uint32_t(p)) - borrow;
      borrow = t < 0 ? 1 : 0;
      an[i + j] = uint32_t(t + (t < 0 ? int64_t(base) : 0));
    }
    int64_t t = int64_t(an[j + n]) - int64_t(carry) - borrow;
    if (t < 0) {
      an[j + n] = uint32_t(t + int64_t(base));
      --qhat;
      uint64_t c = 0;
      for (size_t i = 0; i < n; ++i) {
        uint64_t sum = uint64_t(an[i + j]) + bn[i] + c;
        an[i + j] = uint32_t(sum);
        c = sum >> 32;
      }
      an[j + n] = uint32_t(uint64_t(an[j + n]) + c);
    } else {
      an[j + n] = uint32_t(t);
    }
    qq[j] = uint32_t(qhat);
  }
  Mag rr(n);
  for (size_t i = 0; i < n; ++i) {
    rr[i] = (an[i] >> s) | (s ? uint32_t(uint64_t(an[i + 1]) << (32 - s)) : 0);
  }
  trim(qq);
  trim(rr);
  *q = std::move(qq);
  *r = std::move(rr);
}

void BigInt::divmod_floor(const BigInt& a, const BigInt& b, BigInt* q, BigInt* r) {
  BigInt qq, rr;
  divmod_mag(a.mag_, b.mag_, &qq.mag_, &rr.mag_);
  qq.neg_ = a.neg_ != b.neg_;
  rr.neg_ = a.neg_;
  qq.normalize();
  rr.normalize();
  // Truncated to floored: adjust when the remainder's sign differs from b's.
  if (!rr.is_zero() && rr.neg_ != b.neg_) {
    qq = sub(qq, from_i64(1));
    rr = add(rr, b);
  }
  if (q) *q = std::move(qq);
  if (r) *r = std::move(rr);
}

BigInt::Mag BigInt::twos(size_t n) const {
  Mag m = mag_;
  m.resize(n, 0);
  if (neg_) {
    uint64_t carry = 1;
    for (auto& limb : m) {
      uint64_t t = uint64_t(uint32_t(~limb)) + carry;
      limb = uint32_t(t);
      carry = t >> 32;
    }
  }
  return m;
}

BigInt BigInt::from_twos(Mag m) {
  BigInt r;
  bool neg = !m.empty() && (m.back() & 0x80000000u);
  if (neg) {
    uint64_t carry = 1;
    for (auto& limb : m) {
      uint64_t t = uint64_t(uint32_t(~limb)) + carry;
      limb = uint32_t(t);
      carry = t >> 32;
    }
  }
  r.mag_ = std::move(m);
  r.neg_ = neg;
  r.normalize();
  return r;
}

BigInt BigInt::bitwise(const BigInt& a, const BigInt& b, BitOp op) {
  size_t n = std::max(a.mag_.size(), b.mag_.size()) + 1;
  Mag x = a.twos(n), y = b.twos(n);
  for (size_t i = 0; i < n; ++i) {
    switch (op) {
      case BitOp::And: x[i] &= y[i]; break;
      case BitOp::Or: x[i] |= y[i]; break;
      case BitOp::Xor: x[i] ^= y[i]; break;
    }
  }
  return from_twos(std::move(x));
}

BigInt BigInt::bit_and(const BigInt& a, const BigInt& b) { return bitwise(a, b, BitOp::And); }
BigInt BigInt::bit_or(const BigInt& a, const BigInt& b) { return bitwise(a, b, BitOp::Or); }
BigInt BigInt::bit_xor(const BigInt& a, const BigInt& b) { return bitwise(a, b, BitOp::Xor); }

BigInt BigInt::bit_not() const { return sub(-*this, from_i64(1)); }

BigInt BigInt::shl(uint64_t n) const {
  if (mag_.empty()) return *this;
  size_t limbs = size_t(n / 32), bits = size_t(n % 32);
  BigInt r;
  r.neg_ = neg_;
  r.mag_.assign(limbs, 0);
  uint32_t carry = 0;
  for (uint32_t limb : mag_) {
    r.mag_.push_back((limb << bits) | carry);
    carry = bits ? uint32_t(uint64_t(limb) >> (32 - bits)) : 0;
  }
  if (carry) r.mag_.push_back(carry);
  r.normalize();
  return r;
}

BigInt BigInt::shr(uint64_t n) const {
  if (mag_.empty()) return *this;
  size_t limbs = size_t(std::min<uint64_t>(n / 32, mag_.size()));
  size_t bits = size_t(n % 32);
  bool lost = false;
  for (size_t i = 0; i < limbs; ++i) lost = lost || mag_[i] != 0;
  BigInt r;
  r.neg_ = neg_;
  if (limbs < mag_.size()) {
    if (bits && (mag_[limbs] & ((uint32_t(1) << bits) - 1))) lost = true;
    for (size_t i = limbs; i < mag_.size(); ++i) {
      uint32_t hi = i + 1 < mag_.size() ? mag_[i + 1] : 0;
      r.mag_.push_back(bits ? (mag_[i] >> bits) | uint32_t(uint64_t(hi) << (32 - bits)) : mag_[i]);
    }
  }
  r.normalize();
  if (neg_ && lost) r = sub(r.is_zero() ? BigInt() : r, from_i64(1));
  if (neg_ && !lost && r.is_zero()) return r;
  return r;
}

}  // namespace tarnwick::starlark
