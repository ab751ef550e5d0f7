// The standard global functions and string formatting.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "lexer.h"
#include "utf8.h"
#include "tarnwick/base/excerpt.h"

namespace tarnwick::starlark {

void unpack(std::string_view fn, Args& args, std::initializer_list<const char*> params, Value* out,
            size_t named_from) {
  size_t n = params.size();
  for (size_t i = 0; i < n; ++i) out[i] = unset();
  if (args.npos > n) {
    fail(fmt::format("`{}` takes at most {} argument{} ({} given)", fn, n, n == 1 ? "" : "s", args.npos));
  }
  for (size_t i = 0; i < args.npos; ++i) out[i] = args.pos[i];
  for (size_t k = 0; k < args.nnamed; ++k) {
    std::string_view name = args.named[k].first.str();
    size_t i = 0;
    for (const char* p : params) {
      std::string_view pn = p;
      if (!pn.empty() && pn.back() == '?') pn.remove_suffix(1);
      if (pn == name) break;
      ++i;
    }
    if (i == n) fail(fmt::format("`{}` has no parameter `{}`", fn, excerpt(name)));
    // Built-ins take their arguments by position, but for the few
    // parameters the language lets a call name.
    if (i < named_from) fail(fmt::format("`{}` takes `{}` by position, not by name", fn, excerpt(name)));
    if (!is_unset(out[i])) fail(fmt::format("`{}` got more than one value for parameter `{}`", fn, excerpt(name)));
    out[i] = args.named[k].second;
  }
  size_t i = 0;
  for (const char* p : params) {
    std::string_view pn = p;
    if (is_unset(out[i]) && (pn.empty() || pn.back() != '?')) {
      fail(fmt::format("`{}` is missing the argument for parameter `{}`", fn, excerpt(pn)));
    }
    ++i;
  }
}

void no_named(std::string_view fn, Args& args) {
  if (args.nnamed) fail(fmt::format("`{}` takes no named arguments", fn));
}

namespace {

// The elements of an iterable as a new vector, for a result of about the
// same size; its room is checked first.
std::vector<Value> collect(Ctx& cx, Value v) {
  std::vector<Value> out;
  int64_t n = iter_len(v);
  if (n > 0) check_room(cx, uint64_t(n));
  if (v.is_list()) return as_list(v)->items;
  if (v.is_tuple()) return as_tuple(v)->items;
  if (n > 0) out.reserve(size_t(n));
  for_each(cx, v, [&](Value x) { out.push_back(x); });
  return out;
}

// Calls f on each element of an iterable without copying it, charging each.
template <class F>
void walk(Ctx& cx, Value v, F&& f) {
  Iter it(cx, v);
  Value x;
  while (it.next(x)) {
    cx.work(1);
    if (!f(x)) return;
  }
}

std::string_view need_str(Value v, std::string_view what) {
  if (!v.is_str()) fail(fmt::format("{} must be a string, not {}", what, value_type_name(v)));
  return v.str();
}

// ---- functions ----

Value f_abs(Ctx& cx, Args& a) {
  Value x[1];
  unpack("abs", a, {"x"}, x);
  if (x[0].is_float()) return Value::floating(std::fabs(x[0].as_float()));
  if (x[0].is_int()) {
    if (to_bigint(x[0]).negative()) return unary_op(cx, Op::Neg, x[0]);
    return x[0];
  }
  fail(fmt::format("`abs` takes a number, not {}", value_type_name(x[0])));
}

Value f_all(Ctx& cx, Args& a) {
  Value x[1];
  unpack("all", a, {"x"}, x);
  bool r = true;
  walk(cx, x[0], [&](Value v) { return r = value_truth(v); });
  return Value::boolean(r);
}

Value f_any(Ctx& cx, Args& a) {
  Value x[1];
  unpack("any", a, {"x"}, x);
  bool r = false;
  walk(cx, x[0], [&](Value v) { return !(r = value_truth(v)); });
  return Value::boolean(r);
}

Value f_bool(Ctx&, Args& a) {
  Value x[1];
  unpack("bool", a, {"x?"}, x);
  return Value::boolean(!is_unset(x[0]) && value_truth(x[0]));
}

Value f_bytes(Ctx& cx, Args& a) {
  Value x[1];
  unpack("bytes", a, {"x"}, x);
  if (x[0].is_str()) {
    // Bytes that are no UTF-8 become the encoding of U+FFFD.
    std::string_view s = x[0].str();
    charge_chars(s.size());
    return cx.heap->bytes(text::utf8_lossy(s));
  }
  if (x[0].is_kind(Kind::Bytes)) return x[0];
  int64_t n = iter_len(x[0]);
  if (n > 0) check_room(cx, uint64_t(n), 1);
  std::string out;
  walk(cx, x[0], [&](Value v) {
    int64_t b = to_index_int(v, "a byte");
    if (b < 0 || b > 255) fail(fmt::format("a byte must be between 0 and 255, not {}", b));
    out.push_back(char(b));
    return true;
  });
  return cx.heap->bytes(std::move(out));
}

Value f_chr(Ctx& cx, Args& a) {
  Value x[1];
  unpack("chr", a, {"i"}, x);
  int64_t i = to_index_int(x[0], "the argument of `chr`");
  if (!is_scalar_value(i)) fail(fmt::format("`chr` of {} is not a Unicode code point", i));
  std::string s;
  append_utf8(s, uint32_t(i));
  return cx.heap->str(s);
}

void dict_update(Ctx& cx, Value d, std::string_view fn, Args& a) {
  if (a.npos > 1) fail(fmt::format("`{}` takes at most 1 positional argument", fn));
  auto* dict = as_dict(d);
  if (a.npos == 1) {
    Value src = a.pos[0];
    if (src.is_dict()) {
      for (auto& e : dict_entries(src)) dict->set(*cx.heap, e.first, key_hash(e.first), e.second);
    } else {
      size_t i = 0;
      walk(cx, src, [&](Value item) {
        const std::vector<Value>* pair = item.is_list()    ? &as_list(item)->items
                                         : item.is_tuple() ? &as_tuple(item)->items
                                                           : nullptr;
        if (!pair || pair->size() != 2) {
          fail(fmt::format("`{}`: element {} is not a pair", fn, i));
        }
        Value k = (*pair)[0], v = (*pair)[1];
        dict->set(*cx.heap, k, key_hash(k), v);
        ++i;
        return true;
      });
    }
  }
  for (size_t k = 0; k < a.nnamed; ++k) {
    cx.work(1);
    dict->set(*cx.heap, a.named[k].first, key_hash(a.named[k].first), a.named[k].second);
  }
}

Value f_dict(Ctx& cx, Args& a) {
  Value d = cx.heap->dict();
  dict_update(cx, d, "dict", a);
  return d;
}

Value f_dir(Ctx& cx, Args& a) {
  Value x[1];
  unpack("dir", a, {"x"}, x);
  std::vector<Value> out;
  for (auto& n : attr_names(x[0])) out.push_back(cx.heap->str(n));
  return cx.list(std::move(out));
}

Value f_enumerate(Ctx& cx, Args& a) {
  Value x[2];
  unpack("enumerate", a, {"x", "start?"}, x);
  int64_t start = is_unset(x[1]) ? 0 : to_index_int(x[1], "the start of `enumerate`");
  int64_t n = iter_len(x[0]);
  // Each element becomes a pair as well.
  if (n > 0) check_room(cx, uint64_t(n), 4 * sizeof(Value));
  std::vector<Value> out;
  walk(cx, x[0], [&](Value v) {
    out.push_back(cx.tuple({Value::small_int(start++), v}));
    return true;
  });
  return cx.list(std::move(out));
}

Value f_fail(Ctx&, Args& a) {
  std::string sep = " ";
  for (size_t k = 0; k < a.nnamed; ++k) {
    if (a.named[k].first.str() != "sep") fail(fmt::format("`fail` has no parameter `{}`", excerpt(a.named[k].first.str())));
    sep = std::string(need_str(a.named[k].second, "the separator of `fail`"));
  }
  std::string msg;
  for (size_t i = 0; i < a.npos; ++i) {
    if (i) msg += sep;
    value_str(msg, a.pos[i]);
  }
  // The script's own words, of any length: the error repeats a part.
  fail(excerpt(msg));
}

Value float_from_string(std::string_view s) {
  charge_chars(s.size());
  std::string lower;
  for (char c : s) lower.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  std::string_view l = lower;
  bool neg = false;
  std::string_view body = l;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") return Value::floating(neg ? -HUGE_VAL : HUGE_VAL);
  if (body == "nan") return Value::floating(std::nan(""));
  // Digits, an optional point and an optional exponent; nothing else.
  size_t i = 0;
  bool digits = false;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, digits = true;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, digits = true;
  }
  if (digits && i < body.size() && body[i] == 'e') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    bool ed = false;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ed = true;
    if (!ed) digits = false;
  }
  if (!digits || i != body.size()) fail(fmt::format("invalid float literal: {}", excerpt(repr_text(s))));
  double d = decimal_to_double(body);
  if (std::isinf(d)) fail(fmt::format("float literal out of range: {}", excerpt(repr_text(s))));
  return Value::floating(neg ? -d : d);
}

Value f_float(Ctx&, Args& a) {
  Value x[1];
  unpack("float", a, {"x?"}, x);
  Value v = x[0];
  if (is_unset(v)) return Value::floating(0.0);
  if (v.is_float()) return v;
  if (v.is_bool()) return Value::floating(v.as_bool() ? 1.0 : 0.0);
  if (v.is_int()) {
    double d = *as_number(v);
    if (std::isinf(d)) fail("the int is too large to convert to a float");
    return Value::floating(d);
  }
  if (v.is_str()) return float_from_string(v.str());
  fail(fmt::format("`float` takes a number or a string, not {}", value_type_name(v)));
}

Value f_getattr(Ctx& cx, Args& a) {
  Value x[3];
  unpack("getattr", a, {"x", "name", "default?"}, x);
  std::string_view name = need_str(x[1], "the attribute name");
  charge_bytes(name.size());
  if (auto v = attr_find(cx, x[0], name)) return *v;
  if (!is_unset(x[2])) return x[2];
  fail(fmt::format("a value of type {} has no attribute `{}`", value_type_name(x[0]), excerpt(name)));
}

Value f_hasattr(Ctx& cx, Args& a) {
  Value x[2];
  unpack("hasattr", a, {"x", "name"}, x);
  std::string_view name = need_str(x[1], "the attribute name");
  charge_bytes(name.size());
  if (find_method(x[0], name)) return Value::boolean(true);
  if (x[0].is_kind(Kind::Host)) return Value::boolean(static_cast<HostValue*>(x[0].obj())->has_attr(name));
  (void)cx;
  return Value::boolean(false);
}

Value f_hash(Ctx&, Args& a) {
  Value x[1];
  unpack("hash", a, {"x"}, x);
  if (x[0].is_kind(Kind::Bytes)) {
    // Bytes hash by 32-bit FNV-1a.
    std::string_view b = as_bytes(x[0])->data;
    charge_chars(b.size());
    uint32_t h = 2166136261u;
    for (unsigned char c : b) {
      h ^= c;
      h *= 16777619u;
    }
    return Value::small_int(int64_t(h));
  }
  if (!x[0].is_str()) fail(fmt::format("`hash` takes a string or bytes, not {}", value_type_name(x[0])));
  std::string_view s = x[0].str();
  charge_chars(s.size());
  // The 32-bit hash that Java gives the same text, over UTF-16 code units
  // (bytes that are no UTF-8 count as U+FFFD).
  int32_t h = 0;
  for (size_t i = 0; i < s.size();) {
    CodePoint c = decode_utf8(s, i);
    uint32_t cp = c.cp;
    i += c.len;
    auto add = [&](uint32_t unit) { h = int32_t(uint32_t(h) * 31u + unit); };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      add(0xD800 + (cp >> 10));
      add(0xDC00 + (cp & 0x3FF));
    } else {
      add(cp);
    }
  }
  return Value::small_int(h);
}

Value int_from_string(Ctx& cx, std::string_view s, int64_t base, bool base_given) {
  std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto bad = [&]() -> Value {
    fail(fmt::format("invalid literal for `int` with base {}: {}", base, excerpt(repr_text(orig))));
  };
  if (s.size() > 1 && s[0] == '0') {
    char p = char(std::tolower(static_cast<unsigned char>(s[1])));
    int pb = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    if (pb && (base == 0 || base == pb)) {
      base = pb;
      s.remove_prefix(2);
    } else if (base == 0) {
      // A decimal written with leading zeros is refused in base 0.
      if (s.find_first_not_of('0') != std::string_view::npos) return bad();
    }
  }
  if (base == 0) base = 10;
  (void)base_given;
  if (s.size() > kMaxIntDigits) fail(fmt::format("the int has more than {} digits to convert", kMaxIntDigits));
  // Each chunk of nine or so digits multiplies the number made so far.
  charge_bytes(s.size());
  charge_limb_products(s.size() / 9 + 1, s.size() / 9 + 1);
  auto b = BigInt::parse(s, int(base));
  if (!b) return bad();
  return make_int(*cx.heap, neg ? -*b : *b);
}

Value f_int(Ctx& cx, Args& a) {
  Value x[2];
  unpack("int", a, {"x", "base?"}, x, 1);
  Value v = x[0];
  if (!is_unset(x[1])) {
    if (!v.is_str()) fail("`int` takes a base only with a string");
    int64_t base = to_index_int(x[1], "the base of `int`");
    if (base != 0 && (base < 2 || base > 36)) fail("the base of `int` must be 0 or between 2 and 36");
    return int_from_string(cx, v.str(), base, true);
  }
  if (v.is_int()) return v;
  if (v.is_bool()) return Value::small_int(v.as_bool() ? 1 : 0);
  if (v.is_float()) {
    double d = v.as_float();
    if (std::isnan(d) || std::isinf(d)) fail(fmt::format("can't convert {} to an int", excerpt(repr(v))));
    return make_int(*cx.heap, BigInt::from_double(d));
  }
  if (v.is_str()) return int_from_string(cx, v.str(), 10, false);
  fail(fmt::format("`int` takes a number or a string, not {}", value_type_name(v)));
}

Value f_len(Ctx&, Args& a) {
  Value x[1];
  unpack("len", a, {"x"}, x);
  int64_t n = value_len(x[0]);
  if (n < 0) fail(fmt::format("a value of type {} has no length", value_type_name(x[0])));
  return Value::small_int(n);
}

Value f_list(Ctx& cx, Args& a) {
  Value x[1];
  unpack("list", a, {"x?"}, x);
  if (is_unset(x[0])) return cx.list({});
  return cx.list(collect(cx, x[0]));
}

Value f_tuple(Ctx& cx, Args& a) {
  Value x[1];
  unpack("tuple", a, {"x?"}, x);
  if (is_unset(x[0])) return cx.tuple({});
  if (x[0].is_tuple()) return x[0];
  return cx.tuple(collect(cx, x[0]));
}

Value minmax(Ctx& cx, Args& a, bool want_max) {
  const char* name = want_max ? "max" : "min";
  Value key;
  for (size_t k = 0; k < a.nnamed; ++k) {
    if (a.named[k].first.str() != "key") fail(fmt::format("`{}` has no parameter `{}`", name, excerpt(a.named[k].first.str())));
    key = a.named[k].second;
  }
  if (a.npos == 0) fail(fmt::format("`{}` needs at least one argument", name));
  bool any = false;
  Value best, best_key;
  auto see = [&](Value v) {
    Value k = key.is_none() ? v : cx.call_positional(key, {v});
    if (!any) {
      any = true;
      best = v;
      best_key = k;
      return true;
    }
    int c = value_compare(k, best_key);
    if (want_max ? c > 0 : c < 0) {
      best = v;
      best_key = k;
    }
    return true;
  };
  if (a.npos == 1) {
    walk(cx, a.pos[0], see);
  } else {
    for (size_t i = 0; i < a.npos; ++i) see(a.pos[i]);
  }
  if (!any) fail(fmt::format("`{}` of an empty sequence", name));
  return best;
}

Value f_max(Ctx& cx, Args& a) { return minmax(cx, a, true); }
Value f_min(Ctx& cx, Args& a) { return minmax(cx, a, false); }

Value f_ord(Ctx&, Args& a) {
  Value x[1];
  unpack("ord", a, {"c"}, x);
  if (x[0].is_kind(Kind::Bytes)) {
    auto& d = as_bytes(x[0])->data;
    if (d.size() != 1) fail(fmt::format("`ord` takes one byte, not {}", d.size()));
    return Value::small_int(static_cast<unsigned char>(d[0]));
  }
  std::string_view s = need_str(x[0], "the argument of `ord`");
  if (s.empty()) fail("`ord` takes one character, not an empty string");
  // A byte that is no UTF-8 reads as U+FFFD.
  CodePoint c = decode_utf8(s, 0);
  if (c.len != s.size()) {
    size_t n = 0;
    for (size_t i = 0; i < s.size() && n < 1000; i += decode_utf8(s, i).len) ++n;
    fail(fmt::format("`ord` takes one character, not {}{}", n, n < 1000 ? "" : " or more"));
  }
  return Value::small_int(c.cp);
}

Value f_range(Ctx& cx, Args& a) {
  no_named("range", a);
  if (a.npos < 1 || a.npos > 3) fail(fmt::format("`range` takes 1 to 3 arguments ({} given)", a.npos));
  int64_t start = 0, stop, step = 1;
  if (a.npos == 1) {
    stop = to_index_int(a.pos[0], "the stop of `range`");
  } else {
    start = to_index_int(a.pos[0], "the start of `range`");
    stop = to_index_int(a.pos[1], "the stop of `range`");
    if (a.npos == 3) step = to_index_int(a.pos[2], "the step of `range`");
  }
  if (step == 0) fail("the step of `range` can't be zero");
  return Value::object(cx.heap->make<RangeObj>(start, stop, step));
}

Value f_repr(Ctx& cx, Args& a) {
  Value x[1];
  unpack("repr", a, {"x"}, x);
  std::string s;
  value_repr(s, x[0]);
  return cx.heap->str(std::move(s));
}

Value f_str(Ctx& cx, Args& a) {
  Value x[1];
  unpack("str", a, {"x?"}, x);
  if (is_unset(x[0])) return cx.heap->str("");
  if (x[0].is_str()) return x[0];
  std::string s;
  value_str(s, x[0]);
  return cx.heap->str(std::move(s));
}

Value f_reversed(Ctx& cx, Args& a) {
  Value x[1];
  unpack("reversed", a, {"x"}, x);
  std::vector<Value> v = collect(cx, x[0]);
  std::reverse(v.begin(), v.end());
  return cx.list(std::move(v));
}

Value f_sorted(Ctx& cx, Args& a) {
  if (a.npos != 1) fail(fmt::format("`sorted` takes 1 positional argument ({} given)", a.npos));
  Value key, rev;
  for (size_t k = 0; k < a.nnamed; ++k) {
    std::string_view n = a.named[k].first.str();
    if (n == "key") key = a.named[k].second;
    else if (n == "reverse") rev = a.named[k].second;
    else fail(fmt::format("`sorted` has no parameter `{}`", excerpt(n)));
  }
  std::vector<Value> items = collect(cx, a.pos[0]);
  cx.heap->charge(items.size() * sizeof(Value) * 2);
  cx.work(items.size());
  std::vector<std::pair<Value, Value>> keyed;
  keyed.reserve(items.size());
  for (Value v : items) keyed.emplace_back(key.is_none() ? v : cx.call_positional(key, {v}), v);
  bool reverse = value_truth(rev);
  // A stable merge sort stays within bounds even if an order is inconsistent.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
    return reverse ? value_compare(y.first, x.first) < 0 : value_compare(x.first, y.first) < 0;
  });
  std::vector<Value> out;
  out.reserve(keyed.size());
  for (auto& p : keyed) out.push_back(p.second);
  cx.heap->release(items.size() * sizeof(Value) * 2);
  return cx.list(std::move(out));
}

Value f_type(Ctx& cx, Args& a) {
  Value x[1];
  unpack("type", a, {"x"}, x);
  return cx.heap->str(value_type_name(x[0]));
}

Value f_zip(Ctx& cx, Args& a) {
  no_named("zip", a);
  // Lists, tuples and ranges are read in place; anything else is copied
  // first (its room counted while the copy lives).
  std::vector<std::vector<Value>> copies;
  HeapHold held(*cx.heap);
  struct Col {
    const std::vector<Value>* items = nullptr;
    const RangeObj* range = nullptr;
  };
  std::vector<Col> cols(a.npos);
  uint64_t n = a.npos ? UINT64_MAX : 0;
  for (size_t i = 0; i < a.npos; ++i) {
    Value v = a.pos[i];
    if (v.is_list()) {
      cols[i].items = &as_list(v)->items;
    } else if (v.is_tuple()) {
      cols[i].items = &as_tuple(v)->items;
    } else if (v.is_kind(Kind::Range)) {
      cols[i].range = static_cast<const RangeObj*>(v.obj());
    } else {
      int64_t len = iter_len(v);
      if (len < 0) fail(fmt::format("`zip`: a value of type {} is not iterable", value_type_name(v)));
      held.add(size_t(len) * sizeof(Value));
      copies.push_back(collect(cx, v));
      cols[i].items = &copies.back();
    }
    uint64_t len = cols[i].items ? cols[i].items->size() : cols[i].range->length();
    n = std::min(n, len);
  }
  // Copies are made before any column pointer into them is kept.
  for (size_t i = 0, c = 0; i < a.npos; ++i) {
    Value v = a.pos[i];
    if (!v.is_list() && !v.is_tuple() && !v.is_kind(Kind::Range)) cols[i].items = &copies[c++];
  }
  check_room(cx, n, (a.npos + 4) * sizeof(Value));
  std::vector<Value> out;
  out.reserve(size_t(n));
  for (uint64_t r = 0; r < n; ++r) {
    std::vector<Value> row;
    row.reserve(cols.size());
    for (auto& c : cols) row.push_back(c.items ? (*c.items)[r] : Value::small_int(c.range->at(r)));
    out.push_back(cx.tuple(std::move(row)));
  }
  return cx.list(std::move(out));
}

}  // namespace

std::string repr_text(std::string_view s) {
  std::string out;
  quote_string(out, s);
  return out;
}

const std::vector<BuiltinEntry>& builtin_functions() {
  static const std::vector<BuiltinEntry> table = {
      {"abs", f_abs},         {"all", f_all},       {"any", f_any},         {"bool", f_bool},
      {"bytes", f_bytes},     {"chr", f_chr},       {"dict", f_dict},       {"dir", f_dir},
      {"enumerate", f_enumerate}, {"fail", f_fail}, {"float", f_float},     {"getattr", f_getattr},
      {"hasattr", f_hasattr}, {"hash", f_hash},     {"int", f_int},         {"len", f_len},
      {"list", f_list},       {"max", f_max},       {"min", f_min},         {"ord", f_ord},
      {"range", f_range},     {"repr", f_repr},     {"reversed", f_reversed}, {"sorted", f_sorted},
      {"str", f_str},         {"tuple", f_tuple},   {"type", f_type},       {"zip", f_zip},
  };
  return table;
}

void dict_update_from(Ctx& cx, Value d, std::string_view fn, Args& a) { dict_update(cx, d, fn, a); }

// ---- % formatting ----

namespace {

// %g: the shortest digits that read back as the same float, in exponent
// form when the exponent is below -4 or from 6 up, else as a decimal; always
// with a point or an exponent, so that the text reads as a float.
void format_compact_float(std::string& out, double d, bool upper) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, size_t(sci.ptr - buf));
  const size_t e = text.find('e');
  const bool negative = text[e + 1] == '-';
  int exp = 0;
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exp);
  if (negative) exp = -exp;
  if (exp < -4 || exp >= 6) {
    std::string s(text);
    if (upper) s[e] = 'E';
    out += s;
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  text = std::string_view(buf, size_t(fixed.ptr - buf));
  out += text;
  if (text.find('.') == std::string_view::npos) out += ".0";
}

}  // namespace

Value percent_format(Ctx& cx, std::string_view f, Value args) {
  charge_bytes(f.size());
  std::vector<Value> items;
  bool mapping = args.is_dict();
  if (args.is_tuple()) items = as_tuple(args)->items;
  else items.push_back(args);
  size_t next = 0;
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= f.size()) fail("incomplete format: a `%` ends the string");
    Value v;
    if (f[i] == '%') {
      out.push_back('%');
      continue;
    }
    if (f[i] == '(') {
      if (!mapping) fail("format requires a mapping");
      size_t close = f.find(')', i);
      if (close == std::string_view::npos) fail("incomplete format key");
      std::string_view key = f.substr(i + 1, close - i - 1);
      Value k = cx.heap->str(key);
      auto* e = as_dict(args)->find(k, key_hash(k));
      if (!e) fail(fmt::format("key {} is not in the dict", excerpt(repr_text(key))));
      v = e->value;
      i = close + 1;
      if (i >= f.size()) fail("incomplete format: a `%` ends the string");
    } else {
      if (next >= items.size()) fail("not enough arguments for the format string");
      v = items[next++];
    }
    char verb = f[i];
    cx.work(1);
    switch (verb) {
      case 's': value_str(out, v); break;
      case 'r': value_repr(out, v); break;
      case 'd':
      case 'i':
      case 'o':
      case 'x':
      case 'X': {
        Value iv = v;
        if (v.is_float()) {
          double d = v.as_float();
          if (std::isnan(d) || std::isinf(d)) fail(fmt::format("can't format {} as an int", excerpt(repr(v))));
          iv = make_int(*cx.heap, BigInt::from_double(d));
        }
        if (!iv.is_int()) fail(fmt::format("%{} format needs a number, not {}", verb, value_type_name(v)));
        BigInt b = to_bigint(iv);
        int base = verb == 'o' ? 8 : (verb == 'x' || verb == 'X') ? 16 : 10;
        std::string t = int_text(b, base);
        if (verb == 'X') {
          for (char& ch : t) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        }
        out += t;
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        auto d = as_number(v);
        if (!d) fail(fmt::format("%{} format needs a number, not {}", verb, value_type_name(v)));
        char spec[3] = {'%', verb, 0};
        if (std::isinf(*d) || std::isnan(*d)) {
          format_float(out, *d);
        } else if (verb == 'g' || verb == 'G') {
          format_compact_float(out, *d, verb == 'G');
        } else {
          char buf[512];
          int n = std::snprintf(buf, sizeof buf, spec, *d);
          if (n < 0 || size_t(n) >= sizeof buf) {
            out += fmt::format("{:e}", *d);
          } else {
            out.append(buf, size_t(n));
          }
        }
        break;
      }
      case 'c': {
        if (v.is_str()) {
          std::string_view text = v.str();
          if (text.empty() || decode_utf8(text, 0).len != text.size()) {
            fail(fmt::format("%c format needs one character, not \"{}\"", excerpt(text)));
          }
          out += text;
        } else {
          int64_t cp = to_index_int(v, "%c format argument");
          if (!is_scalar_value(cp)) fail(fmt::format("%c format: {} is not a Unicode code point", cp));
          append_utf8(out, uint32_t(cp));
        }
        break;
      }
      default: fail(fmt::format("unsupported format character `{}`", verb));
    }
    check_text_size(out.size());
  }
  if (!mapping && next < items.size()) fail("not all arguments were used by the format string");
  return cx.heap->str(std::move(out));
}

}  // namespace tarnwick::starlark
