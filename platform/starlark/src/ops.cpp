// Operators, indexing, slicing and attributes.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "internal.h"
#include "tarnwick/base/excerpt.h"

namespace tarnwick::starlark {

std::string_view op_text(Op op) {
  switch (op) {
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::FloorDiv: return "//";
    case Op::Mod: return "%";
    case Op::BitAnd: return "&";
    case Op::BitOr: return "|";
    case Op::BitXor: return "^";
    case Op::Shl: return "<<";
    case Op::Shr: return ">>";
    case Op::In: return "in";
    case Op::NotIn: return "not in";
    case Op::Eq: return "==";
    case Op::Ne: return "!=";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    case Op::Neg: return "-";
    case Op::Plus: return "+";
    case Op::Invert: return "~";
    case Op::Not: return "not";
  }
  return "?";
}

void fail_unsupported_binary(Op op, Value a, Value b) {
  fail(fmt::format("unsupported binary operation: {} {} {}", value_type_name(a), op_text(op), value_type_name(b)));
}

int64_t to_index_int(Value v, std::string_view what) {
  if (v.is_small_int()) return v.as_small_int();
  if (v.is_kind(Kind::BigInt)) fail(fmt::format("{} is out of range", what));
  fail(fmt::format("{} must be an int, not {}", what, value_type_name(v)));
}

// ---- ints ----

Value percent_format(Ctx& cx, std::string_view f, Value args);

namespace {

void charge_big(Ctx* cx, Heap& h, size_t limbs, uint64_t work) {
  h.charge(limbs * 4);
  if (cx) cx->work(work);
}

Value big_result(Heap& h, BigInt r, size_t charged_limbs) {
  h.release(charged_limbs * 4);
  return make_int(h, std::move(r));
}

}  // namespace

Value int_add(Heap& h, Value a, Value b) {
  int64_t r;
  if (a.is_small_int() && b.is_small_int() && !__builtin_add_overflow(a.as_small_int(), b.as_small_int(), &r)) {
    return Value::small_int(r);
  }
  BigInt x = to_bigint(a), y = to_bigint(b);
  size_t n = std::max(x.limbs(), y.limbs()) + 1;
  charge_big(nullptr, h, n, 0);
  return big_result(h, BigInt::add(x, y), n);
}

Value int_sub(Heap& h, Value a, Value b) {
  int64_t r;
  if (a.is_small_int() && b.is_small_int() && !__builtin_sub_overflow(a.as_small_int(), b.as_small_int(), &r)) {
    return Value::small_int(r);
  }
  BigInt x = to_bigint(a), y = to_bigint(b);
  size_t n = std::max(x.limbs(), y.limbs()) + 1;
  charge_big(nullptr, h, n, 0);
  return big_result(h, BigInt::sub(x, y), n);
}

Value int_mul(Heap& h, Value a, Value b) {
  int64_t r;
  if (a.is_small_int() && b.is_small_int() && !__builtin_mul_overflow(a.as_small_int(), b.as_small_int(), &r)) {
    return Value::small_int(r);
  }
  BigInt x = to_bigint(a), y = to_bigint(b);
  size_t n = x.limbs() + y.limbs();
  charge_big(nullptr, h, n, 0);
  return big_result(h, BigInt::mul(x, y), n);
}

namespace {

bool is_num(Value v) { return v.is_int() || v.is_float(); }

double num_to_double(Value v) {
  if (v.is_float()) return v.as_float();
  if (v.is_small_int()) return double(v.as_small_int());
  charge_limbs(as_bigint(v)->value.limbs());
  double d = as_bigint(v)->value.to_double();
  if (std::isinf(d)) fail("the int is too large to convert to a float");
  return d;
}

double float_mod(double a, double b) {
  double m = std::fmod(a, b);
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  if (m == 0) m = std::copysign(0.0, b);
  return m;
}

// The floor of the quotient (1 // -inf is -0.0).
double float_floordiv(double a, double b) { return std::floor(a / b); }

Value int_divmod(Ctx& cx, Value a, Value b, bool want_div) {
  if (b.is_small_int() && b.as_small_int() == 0) {
    fail(want_div ? "integer division by zero" : "integer modulo by zero");
  }
  if (a.is_small_int() && b.is_small_int()) {
    int64_t x = a.as_small_int(), y = b.as_small_int();
    if (!(x == INT64_MIN && y == -1)) {
      int64_t q = x / y, r = x % y;
      if (r != 0 && ((r < 0) != (y < 0))) {
        q -= 1;
        r += y;
      }
      return Value::small_int(want_div ? q : r);
    }
  }
  BigInt x = to_bigint(a), y = to_bigint(b), q, r;
  cx.heap->charge(x.limbs() * 4 + 8);
  charge_limb_products(x.limbs(), std::max<size_t>(1, y.limbs()));
  BigInt::divmod_floor(x, y, &q, &r);
  cx.heap->release(x.limbs() * 4 + 8);
  return make_int(*cx.heap, want_div ? std::move(q) : std::move(r));
}

Value repeat(Ctx& cx, Value seq, Value count) {
  int64_t n;
  if (count.is_small_int()) {
    n = count.as_small_int();
  } else {
    if (as_bigint(count)->value.negative()) n = 0;
    else fail("the repeat count is too large");
  }
  if (n < 0) n = 0;
  int64_t len = value_len(seq);
  unsigned __int128 total = (unsigned __int128)len * (unsigned __int128)n;
  if (total > (unsigned __int128)(int64_t(1) << 40)) fail("the repeated value would be too large");
  size_t tot = size_t(total);
  if (seq.is_str() || seq.is_kind(Kind::Bytes)) {
    cx.heap->charge(tot);
    charge_bytes(tot);
    const std::string& s = seq.is_str() ? as_string(seq)->text : as_bytes(seq)->data;
    std::string out;
    out.reserve(tot);
    for (int64_t i = 0; i < n && !s.empty(); ++i) out += s;
    cx.heap->release(tot);
    return seq.is_str() ? cx.heap->str(std::move(out)) : cx.heap->bytes(std::move(out));
  }
  cx.heap->charge(tot * sizeof(Value));
  cx.work(tot);
  const auto& items = seq.is_list() ? as_list(seq)->items : as_tuple(seq)->items;
  std::vector<Value> out;
  out.reserve(tot);
  for (int64_t i = 0; i < n && !items.empty(); ++i) out.insert(out.end(), items.begin(), items.end());
  cx.heap->release(tot * sizeof(Value));
  return seq.is_list() ? cx.list(std::move(out)) : cx.tuple(std::move(out));
}

bool repeatable(Value v) { return v.is_str() || v.is_list() || v.is_tuple() || v.is_kind(Kind::Bytes); }

std::optional<Value> builtin_binary(Ctx& cx, Op op, Value a, Value b) {
  Heap& h = *cx.heap;
  bool nums = is_num(a) && is_num(b);
  bool ints = a.is_int() && b.is_int();
  switch (op) {
    case Op::Add:
      if (ints) return int_add(h, a, b);
      if (nums) return Value::floating(num_to_double(a) + num_to_double(b));
      if (a.is_str() && b.is_str()) {
        const auto& x = as_string(a)->text;
        const auto& y = as_string(b)->text;
        h.charge(x.size() + y.size());
        charge_bytes(x.size() + y.size());
        std::string s;
        s.reserve(x.size() + y.size());
        s += x;
        s += y;
        h.release(x.size() + y.size());
        return h.str(std::move(s));
      }
      if (a.is_kind(Kind::Bytes) && b.is_kind(Kind::Bytes)) {
        const auto& x = as_bytes(a)->data;
        const auto& y = as_bytes(b)->data;
        h.charge(x.size() + y.size());
        h.release(x.size() + y.size());
        charge_bytes(x.size() + y.size());
        return h.bytes(x + y);
      }
      if ((a.is_list() && b.is_list()) || (a.is_tuple() && b.is_tuple())) {
        const auto& x = a.is_list() ? as_list(a)->items : as_tuple(a)->items;
        const auto& y = b.is_list() ? as_list(b)->items : as_tuple(b)->items;
        h.charge((x.size() + y.size()) * sizeof(Value));
        cx.work(x.size() + y.size());
        std::vector<Value> out;
        out.reserve(x.size() + y.size());
        out.insert(out.end(), x.begin(), x.end());
        out.insert(out.end(), y.begin(), y.end());
        h.release((x.size() + y.size()) * sizeof(Value));
        return a.is_list() ? cx.list(std::move(out)) : cx.tuple(std::move(out));
      }
      return std::nullopt;
    case Op::Sub:
      if (ints) return int_sub(h, a, b);
      if (nums) return Value::floating(num_to_double(a) - num_to_double(b));
      return std::nullopt;
    case Op::Mul:
      if (ints) {
        if (!a.is_small_int() || !b.is_small_int()) {
          size_t la = a.is_small_int() ? 2 : as_bigint(a)->value.limbs();
          size_t lb = b.is_small_int() ? 2 : as_bigint(b)->value.limbs();
          charge_limb_products(la, lb);
        }
        return int_mul(h, a, b);
      }
      if (nums) return Value::floating(num_to_double(a) * num_to_double(b));
      if (repeatable(a) && b.is_int()) return repeat(cx, a, b);
      if (a.is_int() && repeatable(b)) return repeat(cx, b, a);
      return std::nullopt;
    case Op::Div:
      if (nums) {
        double y = num_to_double(b);
        if (y == 0) fail("floating-point division by zero");
        return Value::floating(num_to_double(a) / y);
      }
      return std::nullopt;
    case Op::FloorDiv:
      if (ints) return int_divmod(cx, a, b, true);
      if (nums) {
        double y = num_to_double(b);
        if (y == 0) fail("floored division by zero");
        return Value::floating(float_floordiv(num_to_double(a), y));
      }
      return std::nullopt;
    case Op::Mod:
      if (ints) return int_divmod(cx, a, b, false);
      if (nums) {
        double y = num_to_double(b);
        if (y == 0) fail("floating-point modulo by zero");
        return Value::floating(float_mod(num_to_double(a), y));
      }
      if (a.is_str()) {
        return percent_format(cx, as_string(a)->text, b);
      }
      return std::nullopt;
    case Op::BitAnd:
    case Op::BitOr:
    case Op::BitXor:
      if (ints) {
        if (a.is_small_int() && b.is_small_int()) {
          int64_t x = a.as_small_int(), y = b.as_small_int();
          return Value::small_int(op == Op::BitAnd ? (x & y) : op == Op::BitOr ? (x | y) : (x ^ y));
        }
        BigInt x = to_bigint(a), y = to_bigint(b);
        h.charge((std::max(x.limbs(), y.limbs()) + 1) * 4);
        BigInt r = op == Op::BitAnd ? BigInt::bit_and(x, y) : op == Op::BitOr ? BigInt::bit_or(x, y) : BigInt::bit_xor(x, y);
        return make_int(h, std::move(r));
      }
      if (op == Op::BitOr && a.is_dict() && b.is_dict()) {
        Value d = h.dict();
        for (Value src : {a, b}) {
          for (auto& e : as_dict(src)->entries) {
            if (e.live()) as_dict(d)->set(h, e.key, e.hash, e.value);
          }
        }
        return d;
      }
      return std::nullopt;
    case Op::Shl:
    case Op::Shr: {
      if (!ints) return std::nullopt;
      if (!b.is_small_int()) {
        if (as_bigint(b)->value.negative()) fail("negative shift count");
        if (op == Op::Shr) return Value::small_int(to_bigint(a).negative() ? -1 : 0);
        if (a.is_small_int() && a.as_small_int() == 0) return Value::small_int(0);
        fail("the shift count is too large");
      }
      int64_t n = b.as_small_int();
      if (n < 0) fail("negative shift count");
      if (op == Op::Shr) {
        if (a.is_small_int()) return Value::small_int(n >= 63 ? (a.as_small_int() < 0 ? -1 : 0) : a.as_small_int() >> n);
        charge_limbs(as_bigint(a)->value.limbs());
        return make_int(h, as_bigint(a)->value.shr(uint64_t(n)));
      }
      if (a.is_small_int() && a.as_small_int() == 0) return a;
      if (a.is_small_int() && n < 62) {
        int64_t x = a.as_small_int();
        int64_t lim = int64_t(1) << (62 - n);
        if (x < lim && x > -lim) return Value::small_int(x << n);
      }
      h.charge(size_t(n / 8) + 16);
      charge_limbs(uint64_t(n) / 32);
      h.release(size_t(n / 8) + 16);
      return make_int(h, to_bigint(a).shl(uint64_t(n)));
    }
    default: return std::nullopt;
  }
}

}  // namespace

Value binary_op(Ctx& cx, Op op, Value a, Value b) {
  switch (op) {
    case Op::Eq: return Value::boolean(value_equals(a, b));
    case Op::Ne: return Value::boolean(!value_equals(a, b));
    case Op::Lt: return Value::boolean(value_compare(a, b) < 0);
    case Op::Le: return Value::boolean(value_compare(a, b) <= 0);
    case Op::Gt: return Value::boolean(value_compare(a, b) > 0);
    case Op::Ge: return Value::boolean(value_compare(a, b) >= 0);
    case Op::In: return Value::boolean(value_in(cx, a, b));
    case Op::NotIn: return Value::boolean(!value_in(cx, a, b));
    default: break;
  }
  BinOp bop = static_cast<BinOp>(op);
  if (a.is_kind(Kind::Host)) {
    BinaryReply r = static_cast<HostValue*>(a.obj())->binary(bop, b, false, *cx.heap);
    if (r.state == BinaryReply::State::Done) return r.value;
    if (r.state == BinaryReply::State::Unsupported) fail_unsupported_binary(op, a, b);
  } else if (auto r = builtin_binary(cx, op, a, b)) {
    return *r;
  }
  if (b.is_kind(Kind::Host)) {
    BinaryReply r = static_cast<HostValue*>(b.obj())->binary(bop, a, true, *cx.heap);
    if (r.state == BinaryReply::State::Done) return r.value;
  }
  fail_unsupported_binary(op, a, b);
}

Value unary_op(Ctx& cx, Op op, Value a) {
  switch (op) {
    case Op::Neg:
      if (a.is_small_int()) {
        if (a.as_small_int() != INT64_MIN) return Value::small_int(-a.as_small_int());
        return make_int(*cx.heap, -BigInt::from_i64(INT64_MIN));
      }
      if (a.is_kind(Kind::BigInt)) return make_int(*cx.heap, -to_bigint(a));
      if (a.is_float()) return Value::floating(-a.as_float());
      if (a.is_kind(Kind::Host)) {
        if (auto r = static_cast<HostValue*>(a.obj())->negate(*cx.heap)) return *r;
      }
      break;
    case Op::Plus:
      if (a.is_int() || a.is_float()) return a;
      break;
    case Op::Invert:
      if (a.is_small_int()) return Value::small_int(~a.as_small_int());
      if (a.is_kind(Kind::BigInt)) return make_int(*cx.heap, to_bigint(a).bit_not());
      break;
    case Op::Not: return Value::boolean(!value_truth(a));
    default: break;
  }
  fail(fmt::format("unsupported unary operation: {}{}", op_text(op), value_type_name(a)));
}

bool value_in(Ctx& cx, Value needle, Value c) {
  if (c.is_object()) {
    switch (c.obj()->kind()) {
      case Kind::String:
        if (!needle.is_str()) {
          fail(fmt::format("`in string` needs a string on the left, not {}", value_type_name(needle)));
        }
        charge_search(cx, as_string(c)->text.size(), as_string(needle)->text.size());
        return find_text(as_string(c)->text, as_string(needle)->text) != std::string::npos;
      case Kind::Bytes:
        if (needle.is_kind(Kind::Bytes)) {
          charge_search(cx, as_bytes(c)->data.size(), as_bytes(needle)->data.size());
          return find_text(as_bytes(c)->data, as_bytes(needle)->data) != std::string::npos;
        }
        if (needle.is_small_int()) {
          int64_t b = needle.as_small_int();
          if (b < 0 || b > 255) fail(fmt::format("int in bytes: {} out of range", b));
          charge_search(cx, as_bytes(c)->data.size(), 1);
          return as_bytes(c)->data.find(char(b)) != std::string::npos;
        }
        fail(fmt::format("`in bytes` needs bytes or an int on the left, not {}", value_type_name(needle)));
      case Kind::List:
      case Kind::Tuple: {
        const auto& items = c.is_list() ? as_list(c)->items : as_tuple(c)->items;
        for (size_t i = 0; i < items.size(); ++i) {
          cx.work(1);
          if (value_equals(items[i], needle)) return true;
        }
        return false;
      }
      case Kind::Dict: return as_dict(c)->find(needle, key_hash(needle)) != nullptr;
      case Kind::Range: {
        auto* r = static_cast<RangeObj*>(c.obj());
        int64_t x;
        if (needle.is_small_int()) {
          x = needle.as_small_int();
        } else if (needle.is_float() && std::trunc(needle.as_float()) == needle.as_float() &&
                   std::fabs(needle.as_float()) < 9.2e18) {
          x = int64_t(needle.as_float());
        } else if (needle.is_kind(Kind::BigInt) || needle.is_float()) {
          return false;  // a number no range of int64 steps can hold
        } else {
          // Bool is not an int here, and `"one" in range(10)` is a mistake, not a miss.
          fail(fmt::format("`in range` needs an int on the left, not {}", value_type_name(needle)));
        }
        uint64_t n = r->length();
        if (n == 0) return false;
        __int128 off = (__int128)x - r->start;
        if (off % r->step != 0) return false;
        __int128 i = off / r->step;
        return i >= 0 && i < (__int128)n;
      }
      default: break;
    }
  }
  fail_unsupported_binary(Op::In, needle, c);
}

namespace {

int64_t norm_index(int64_t i, int64_t len, std::string_view type) {
  int64_t j = i < 0 ? i + len : i;
  if (j < 0 || j >= len) fail(fmt::format("index {} out of range for a {} of length {}", i, type, len));
  return j;
}

}  // namespace

Value index_get(Ctx& cx, Value obj, Value key) {
  if (obj.is_object()) {
    switch (obj.obj()->kind()) {
      case Kind::List: {
        auto& items = as_list(obj)->items;
        return items[size_t(norm_index(to_index_int(key, "a list index"), int64_t(items.size()), "list"))];
      }
      case Kind::Tuple: {
        auto& items = as_tuple(obj)->items;
        return items[size_t(norm_index(to_index_int(key, "a tuple index"), int64_t(items.size()), "tuple"))];
      }
      case Kind::String: {
        auto& s = as_string(obj)->text;
        int64_t i = norm_index(to_index_int(key, "a string index"), int64_t(s.size()), "string");
        return cx.heap->str(std::string_view(s).substr(size_t(i), 1));
      }
      case Kind::Bytes: {
        auto& s = as_bytes(obj)->data;
        int64_t i = norm_index(to_index_int(key, "a bytes index"), int64_t(s.size()), "bytes value");
        return Value::small_int(static_cast<unsigned char>(s[size_t(i)]));
      }
      case Kind::Range: {
        // A range may be longer than an int64 can count: index it in 128 bits.
        auto* r = static_cast<RangeObj*>(obj.obj());
        int64_t i = to_index_int(key, "a range index");
        __int128 len = r->length();
        __int128 j = i < 0 ? i + len : i;
        if (j < 0 || j >= len) {
          std::string text;
          value_repr(text, obj);
          fail(fmt::format("index {} out of range for {}", i, text));
        }
        return Value::small_int(r->at(uint64_t(j)));
      }
      case Kind::Dict: {
        auto* e = as_dict(obj)->find(key, key_hash(key));
        if (!e) fail(fmt::format("key {} is not in the dict", excerpt(repr(key))));
        return e->value;
      }
      default: break;
    }
  }
  fail(fmt::format("a value of type {} can't be indexed", value_type_name(obj)));
}

void index_set(Ctx& cx, Value obj, Value key, Value value) {
  if (obj.is_list()) {
    check_mutable(obj, "list");
    auto& items = as_list(obj)->items;
    items[size_t(norm_index(to_index_int(key, "a list index"), int64_t(items.size()), "list"))] = value;
    return;
  }
  if (obj.is_dict()) {
    check_mutable(obj, "dict");
    as_dict(obj)->set(*cx.heap, key, key_hash(key), value);
    return;
  }
  fail(fmt::format("a value of type {} doesn't take item assignment", value_type_name(obj)));
}

namespace {

// Python's slice.indices: the start, stop and step over a length.
void slice_bounds(Value lo, Value hi, Value st, int64_t len, int64_t* start, int64_t* stop, int64_t* step) {
  int64_t s = 1;
  if (!st.is_none()) {
    s = to_index_int(st, "a slice step");
    if (s == 0) fail("a slice step can't be zero");
  }
  auto clamp = [&](Value v, int64_t dflt) -> int64_t {
    if (v.is_none()) return dflt;
    int64_t i;
    if (v.is_kind(Kind::BigInt)) {
      i = as_bigint(v)->value.negative() ? INT64_MIN / 2 : INT64_MAX / 2;
    } else {
      i = to_index_int(v, "a slice index");
    }
    if (i < 0) {
      i += len;
      if (i < 0) i = s < 0 ? -1 : 0;
    } else if (i >= len) {
      i = s < 0 ? len - 1 : len;
    }
    return i;
  };
  *start = clamp(lo, s < 0 ? len - 1 : 0);
  *stop = clamp(hi, s < 0 ? -1 : len);
  *step = s;
}

template <class F>
void for_slice(int64_t start, int64_t stop, int64_t step, F&& f) {
  if (step > 0) {
    for (int64_t i = start; i < stop; i += step) f(i);
  } else {
    for (int64_t i = start; i > stop; i += step) f(i);
  }
}

}  // namespace

Value slice_get(Ctx& cx, Value obj, Value lo, Value hi, Value stv) {
  int64_t len = value_len(obj);
  if (len < 0 || obj.is_dict()) fail(fmt::format("a value of type {} can't be sliced", value_type_name(obj)));
  int64_t start, stop, step;
  slice_bounds(lo, hi, stv, len, &start, &stop, &step);
  if (obj.is_kind(Kind::Range)) {
    auto* r = static_cast<RangeObj*>(obj.obj());
    __int128 nstart = (__int128)r->start + (__int128)start * r->step;
    __int128 nstop = (__int128)r->start + (__int128)stop * r->step;
    __int128 nstep = (__int128)r->step * step;
    auto fits = [](__int128 x) { return x >= INT64_MIN && x <= INT64_MAX; };
    if (!fits(nstart) || !fits(nstop) || !fits(nstep)) fail("the range slice is out of range");
    return Value::object(cx.heap->make<RangeObj>(int64_t(nstart), int64_t(nstop), int64_t(nstep)));
  }
  // The slice's length: its elements are all the work.
  uint64_t n = step > 0 ? (stop > start ? uint64_t(stop - start - 1) / uint64_t(step) + 1 : 0)
                        : (start > stop ? uint64_t(start - stop - 1) / uint64_t(-step) + 1 : 0);
  if (obj.is_str() || obj.is_kind(Kind::Bytes)) {
    charge_bytes(n);
    const std::string& s = obj.is_str() ? as_string(obj)->text : as_bytes(obj)->data;
    std::string out;
    if (step == 1) {
      if (start < stop) out = s.substr(size_t(start), size_t(stop - start));
    } else {
      for_slice(start, stop, step, [&](int64_t i) { out.push_back(s[size_t(i)]); });
    }
    return obj.is_str() ? cx.heap->str(std::move(out)) : cx.heap->bytes(std::move(out));
  }
  check_room(cx, n);
  const auto& items = obj.is_list() ? as_list(obj)->items : as_tuple(obj)->items;
  std::vector<Value> out;
  out.reserve(n);
  for_slice(start, stop, step, [&](int64_t i) { out.push_back(items[size_t(i)]); });
  return obj.is_list() ? cx.list(std::move(out)) : cx.tuple(std::move(out));
}

// ---- attributes ----

namespace {

using MethodMap = std::unordered_map<std::string_view, const MethodEntry*>;

// Built once, before any lookup, so that lookups from several threads only read.
const MethodMap& map_for(const MethodEntry* table) {
  static const std::unordered_map<const MethodEntry*, MethodMap> maps = [] {
    std::unordered_map<const MethodEntry*, MethodMap> all;
    for (const MethodEntry* t : {string_methods(), list_methods(), dict_methods(), bytes_methods()}) {
      MethodMap m;
      for (const MethodEntry* e = t; e->name; ++e) m.emplace(e->name, e);
      all.emplace(t, std::move(m));
    }
    return all;
  }();
  return maps.at(table);
}

const MethodEntry* table_of(Value v) {
  if (!v.is_object()) return nullptr;
  switch (v.obj()->kind()) {
    case Kind::String: return string_methods();
    case Kind::List: return list_methods();
    case Kind::Dict: return dict_methods();
    case Kind::Bytes: return bytes_methods();
    default: return nullptr;
  }
}

}  // namespace

const MethodEntry* find_method(Value obj, std::string_view name) {
  const MethodEntry* t = table_of(obj);
  if (!t) return nullptr;
  const MethodMap& m = map_for(t);
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

std::optional<Value> attr_find(Ctx& cx, Value obj, std::string_view name) {
  charge_bytes(name.size());
  if (const MethodEntry* m = find_method(obj, name)) {
    return Value::object(cx.heap->make<BoundMethodObj>(obj, m));
  }
  if (obj.is_kind(Kind::Host)) return static_cast<HostValue*>(obj.obj())->get_attr(name, *cx.heap);
  return std::nullopt;
}

Value attr_get(Ctx& cx, Value obj, Value name) {
  std::string_view n = name.str();
  if (auto v = attr_find(cx, obj, n)) return *v;
  fail(fmt::format("a value of type {} has no attribute `{}`", value_type_name(obj), excerpt(n)));
}

void attr_set(Ctx& cx, Value obj, std::string_view name, Value value) {
  if (obj.is_kind(Kind::Host)) {
    auto* h = static_cast<HostValue*>(obj.obj());
    if (h->frozen()) fail(fmt::format("can't change a frozen {}", h->type_name()));
    if (h->set_attr(name, value, *cx.heap)) return;
  }
  fail(fmt::format("a value of type {} doesn't take assignment to the attribute `{}`", value_type_name(obj), excerpt(name)));
}

std::vector<std::string> attr_names(Value obj) {
  std::vector<std::string> out;
  if (const MethodEntry* t = table_of(obj)) {
    for (const MethodEntry* e = t; e->name; ++e) out.emplace_back(e->name);
  }
  std::sort(out.begin(), out.end());
  // A host type lists its attributes in its own order.
  if (obj.is_kind(Kind::Host)) {
    for (auto& n : static_cast<HostValue*>(obj.obj())->dir_attr()) out.push_back(n);
  }
  return out;
}

}  // namespace tarnwick::starlark
