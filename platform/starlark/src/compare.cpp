// Values compared: numbers of either kind, equality, order and hashing.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal.h"
#include "lexer.h"
#include "utf8.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::starlark {

// ---- numbers ----

namespace {

// A big int operand without a copy; a small one is made.
struct BigRef {
  BigInt small;
  const BigInt* p;
  explicit BigRef(Value v) : p(&small) {
    if (v.is_small_int()) {
      small = BigInt::from_i64(v.as_small_int());
    } else {
      p = &as_bigint(v)->value;
      charge_limbs(p->limbs());
    }
  }
  BigRef(const BigRef&) = delete;
  operator const BigInt&() const { return *p; }
};
BigRef as_bigint_ref(Value v) { return BigRef(v); }

// Compares an int with a float exactly; NaN is greater than everything.
int cmp_int_float(Value a, double d) {
  if (std::isnan(d)) return -1;
  if (a.is_small_int()) {
    int64_t i = a.as_small_int();
    if (i > -(int64_t(1) << 53) && i < (int64_t(1) << 53)) {
      double x = double(i);
      return x < d ? -1 : x > d ? 1 : 0;
    }
  }
  return BigInt::compare_double(as_bigint_ref(a), d);
}

int cmp_float(double a, double b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na && nb ? 0 : na ? 1 : -1;
  return a < b ? -1 : a > b ? 1 : 0;
}

int cmp_numbers(Value a, Value b) {
  if (a.is_small_int() && b.is_small_int()) {
    int64_t x = a.as_small_int(), y = b.as_small_int();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_float() && b.is_float()) return cmp_float(a.as_float(), b.as_float());
  if (a.is_float()) return -cmp_int_float(b, a.as_float());
  if (b.is_float()) return cmp_int_float(a, b.as_float());
  return BigInt::compare(as_bigint_ref(a), as_bigint_ref(b));
}

bool is_number(Value v) { return v.is_int() || v.is_float(); }

}  // namespace

// ---- equality, order, hash ----

bool value_equals(Value a, Value b, int depth) {
  if (a.same(b) && !a.is_float()) return true;
  note_work();
  if (depth > kMaxValueDepth) fail("the values are nested too deep to compare");
  if (is_number(a) && is_number(b)) return cmp_numbers(a, b) == 0;
  if (a.tag() != Tag::Object || b.tag() != Tag::Object) {
    if (a.is_kind(Kind::Host)) return static_cast<HostValue*>(a.obj())->equals(b);
    if (b.is_kind(Kind::Host)) return static_cast<HostValue*>(b.obj())->equals(a);
    return a.tag() == b.tag() && a.tag() != Tag::Object && a.same(b);
  }
  Kind ka = a.obj()->kind(), kb = b.obj()->kind();
  if (ka == Kind::Host) return static_cast<HostValue*>(a.obj())->equals(b);
  if (kb == Kind::Host) return static_cast<HostValue*>(b.obj())->equals(a);
  if (ka != kb) return false;
  switch (ka) {
    case Kind::String:
    case Kind::Bytes: {
      const std::string& x = ka == Kind::String ? as_string(a)->text : as_bytes(a)->data;
      const std::string& y = ka == Kind::String ? as_string(b)->text : as_bytes(b)->data;
      if (x.size() != y.size()) return false;
      charge_bytes(x.size());
      return x == y;
    }
    case Kind::List:
    case Kind::Tuple: {
      const auto& x = ka == Kind::List ? as_list(a)->items : as_tuple(a)->items;
      const auto& y = ka == Kind::List ? as_list(b)->items : as_tuple(b)->items;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        note_work();
        if (!value_equals(x[i], y[i], depth + 1)) return false;
      }
      return true;
    }
    case Kind::Dict: {
      auto* x = as_dict(a);
      auto* y = as_dict(b);
      if (x->size() != y->size()) return false;
      for (auto& e : x->entries) {
        note_work();
        if (!e.live()) continue;
        auto* f = y->find(e.key, e.hash);
        if (!f || !value_equals(e.value, f->value, depth + 1)) return false;
      }
      return true;
    }
    case Kind::Range: {
      auto* x = static_cast<RangeObj*>(a.obj());
      auto* y = static_cast<RangeObj*>(b.obj());
      uint64_t n = x->length();
      if (n != y->length()) return false;
      if (n == 0) return true;
      if (x->start != y->start) return false;
      return n == 1 || x->step == y->step;
    }
    default: return false;
  }
}

int value_compare(Value a, Value b, int depth) {
  note_work();
  if (depth > kMaxValueDepth) fail("the values are nested too deep to compare");
  if (is_number(a) && is_number(b)) return cmp_numbers(a, b);
  if (a.is_bool() && b.is_bool()) return int(a.as_bool()) - int(b.as_bool());
  if (a.is_object() && b.is_object() && a.obj()->kind() == b.obj()->kind()) {
    switch (a.obj()->kind()) {
      case Kind::String:
      case Kind::Bytes: {
        const std::string& x = a.is_str() ? as_string(a)->text : as_bytes(a)->data;
        const std::string& y = a.is_str() ? as_string(b)->text : as_bytes(b)->data;
        charge_bytes(std::min(x.size(), y.size()));
        int c = x.compare(y);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
      }
      case Kind::List:
      case Kind::Tuple: {
        bool list = a.is_list();
        const auto& x = list ? as_list(a)->items : as_tuple(a)->items;
        const auto& y = list ? as_list(b)->items : as_tuple(b)->items;
        for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
          note_work();
          if (!value_equals(x[i], y[i], depth + 1)) return value_compare(x[i], y[i], depth + 1);
        }
        return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
      }
      default: break;
    }
  }
  fail(fmt::format("values of types {} and {} can't be ordered", value_type_name(a), value_type_name(b)));
}

bool value_less(Value a, Value b) { return value_compare(a, b) < 0; }

namespace {
uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}
uint64_t hash_bytes(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}
// Equal numbers hash alike, whatever their form.
uint64_t hash_double(double d) {
  if (std::isnan(d)) return 0x7ff8000000000000ull;
  if (d == std::trunc(d) && std::fabs(d) < 9.2e18) return uint64_t(int64_t(d));
  if (d == std::trunc(d)) return BigInt::from_double(d).hash();
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return mix(bits);
}
}  // namespace

uint64_t value_hash(Value v, int depth) {
  note_work();
  if (depth > kMaxValueDepth) fail("the value is nested too deep to hash");
  switch (v.tag()) {
    case Tag::None: return 0x1234567;
    case Tag::Bool: return v.as_bool() ? mix(1) : mix(0);
    // An int is its own hash, as in most hash tables: neighbouring keys go to
    // neighbouring slots, and the probing mixes in the high bits.
    case Tag::Int: return uint64_t(v.as_small_int());
    case Tag::Float: return hash_double(v.as_float());
    case Tag::Object: break;
  }
  Object* o = v.obj();
  switch (o->kind()) {
    // Hashing reads a byte at a time.
    case Kind::String: charge_chars(as_string(v)->text.size()); return hash_bytes(as_string(v)->text);
    case Kind::Bytes:
      charge_chars(as_bytes(v)->data.size());
      return hash_bytes(as_bytes(v)->data) ^ 0x5bd1e995;
    case Kind::BigInt: {
      // Beyond 64 bits an int equal to a float hashes as that float does.
      const BigInt& b = as_bigint(v)->value;
      charge_limbs(3 * b.limbs());
      double d = b.to_double();
      if (!std::isinf(d) && BigInt::compare_double(b, d) == 0) return hash_double(d);
      return b.hash();
    }
    case Kind::Tuple: {
      uint64_t h = 0x345678;
      for (Value x : as_tuple(v)->items) h = mix(h * 1000003 ^ value_hash(x, depth + 1));
      return h;
    }
    case Kind::Function:
    case Kind::Native:
    case Kind::BoundMethod: return mix(uint64_t(reinterpret_cast<uintptr_t>(o)));
    case Kind::Host: {
      auto h = static_cast<HostValue*>(o)->hash();
      if (!h) break;
      return mix(*h);
    }
    default: break;
  }
  fail(fmt::format("unhashable type: {}", value_type_name(v)));
}

uint64_t key_hash(Value v) { return value_hash(v); }
void check_hashable(Value v) { (void)value_hash(v); }

}  // namespace tarnwick::starlark
