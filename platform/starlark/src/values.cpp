// Heaps and the operations on values: truth, repr, equality, order, hashing,
// arithmetic, indexing, attributes and iteration.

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

// ---- errors ----

std::string Error::to_string() const {
  if (span.line == 0) return message;
  return fmt::format("{}:{}:{}: {}", excerpt(span.file), span.line, span.col, message);
}

std::string Error::to_string_with_stack() const {
  std::string out = to_string();
  for (const Frame& f : stack) {
    if (f.span.line) {
      out += fmt::format("\n  {}:{}:{}: in {}", excerpt(f.span.file), f.span.line, f.span.col, excerpt(f.function));
    } else {
      out += fmt::format("\n  in {}", excerpt(f.function));
    }
  }
  return out;
}

void fail(std::string message) {
  Error e;
  e.message = text::escape_controls(message);
  throw e;
}

// ---- text limits ----

namespace {
thread_local size_t g_text_limit = 0;
}  // namespace

thread_local Evaluator::State* g_work_state = nullptr;

Evaluator::State* set_work_state(Evaluator::State* st) {
  Evaluator::State* old = g_work_state;
  g_work_state = st;
  return old;
}

void set_text_limit(size_t bytes) { g_text_limit = bytes; }
size_t text_limit() { return g_text_limit; }

void check_text_size(size_t bytes) {
  if (g_text_limit && bytes > g_text_limit) {
    fail(fmt::format("the evaluation needs more than its limit of {} bytes of memory", g_text_limit));
  }
}

std::string int_text(const BigInt& b, int base) {
  // Bits per digit of the base, rounded down, bound the digit count.
  double bits_per_digit = std::log2(double(base));
  double digits = double(b.bit_length()) / bits_per_digit;
  if (digits > double(kMaxIntDigits)) {
    fail(fmt::format("the int has more than {} digits to convert", kMaxIntDigits));
  }
  if (base & (base - 1)) {
    // Other bases divide the whole number once per nine or so digits.
    charge_limb_products(b.limbs(), uint64_t(digits / 9) + 1);
  } else {
    charge_chars(uint64_t(digits));
  }
  return b.to_string(base);
}

size_t find_text(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* p = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? size_t(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

void charge_search(Ctx& cx, size_t haystack, size_t needle, bool reverse) {
  // A forward search compares at most 256 bytes at each place of the
  // haystack (a two-way search past that); a reverse one the whole needle.
  uint64_t per = std::max<uint64_t>(1, reverse ? needle : std::min<uint64_t>(needle, 256));
  unsigned __int128 bytes = (unsigned __int128)haystack * per + needle;
  unsigned __int128 units = bytes / kBytesPerUnit;
  cx.work(units > UINT64_MAX ? UINT64_MAX : uint64_t(units));
}

size_t room_bytes(uint64_t n, size_t element_bytes) {
  unsigned __int128 bytes = (unsigned __int128)n * element_bytes;
  return bytes > (unsigned __int128)(size_t(1) << 60) ? (size_t(1) << 60) : size_t(bytes);
}

void check_room(Ctx& cx, uint64_t n, size_t element_bytes) {
  size_t b = room_bytes(n, element_bytes);
  cx.heap->charge(b);
  cx.heap->release(b);
  cx.work(n);
}

void list_extend(Ctx& cx, Value list, Value src) {
  check_mutable(list, "list");
  int64_t n = iter_len(src);
  if (n < 0 || src.is_str() || src.is_kind(Kind::Bytes)) {
    fail(fmt::format("a value of type {} is not iterable", value_type_name(src)));
  }
  cx.heap->charge(room_bytes(uint64_t(n)));
  cx.work(uint64_t(n));
  auto& dst = as_list(list)->items;
  dst.reserve(dst.size() + size_t(n));
  if (src.is_list() || src.is_tuple()) {
    // By index: the source may be the list itself.
    const auto& items = src.is_list() ? as_list(src)->items : as_tuple(src)->items;
    for (size_t i = 0, e = items.size(); i < e; ++i) dst.push_back(items[i]);
    return;
  }
  for_each(cx, src, [&](Value v) { dst.push_back(v); });
}

double decimal_to_double(std::string_view text) {
  charge_chars(text.size());
  std::string digits;
  int64_t exp10 = 0;
  bool point = false, dropped = false;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') continue;
    if (c == '.') {
      point = true;
      continue;
    }
    if (c == 'e' || c == 'E') break;
    if (digits.empty() && c == '0') {
      if (point) --exp10;
      continue;
    }
    if (digits.size() < 800) {
      digits.push_back(c);
      if (point) --exp10;
    } else {
      dropped = dropped || c != '0';
      if (!point) ++exp10;
    }
  }
  if (digits.empty()) return 0.0;
  if (dropped) {
    digits.push_back('1');
    --exp10;
  }
  int64_t e = 0;
  bool neg = false;
  if (i < text.size()) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (text[i] == '_') continue;
      // Far past any float's range either way: the value is 0 or infinite.
      if (e < 1000000000) e = e * 10 + (text[i] - '0');
    }
  }
  exp10 += neg ? -e : e;
  exp10 = std::clamp<int64_t>(exp10, -2000000000, 2000000000);
  digits += fmt::format("e{}", exp10);
  return std::strtod(digits.c_str(), nullptr);
}

// ---- heap ----

Heap::Heap() = default;
Heap::~Heap() {
  for (Object* o : objects_) delete o;
}

void Heap::charge(size_t bytes) {
  if (limit_ && (bytes > limit_ || current_ > limit_ - bytes)) {
    fail(fmt::format("the evaluation needs more than its limit of {} bytes of memory", limit_));
  }
  current_ += bytes;
  if (current_ > peak_) peak_ = current_;
}

void Heap::release(size_t bytes) { current_ -= std::min(bytes, current_); }

void Heap::adopt(Object* o) {
  if (objects_.size() == objects_.capacity()) {
    size_t grow = std::max<size_t>(16, objects_.capacity()) * sizeof(Object*);
    charge(grow);
    objects_.reserve(objects_.capacity() * 2 + 16);
  }
  objects_.push_back(o);
}

void Heap::keep_alive(std::shared_ptr<const void> other) { kept_.push_back(std::move(other)); }

Value Heap::str(std::string_view text) {
  charge(text.size());
  return Value::object(make<StringObj>(std::string(text)));
}

Value Heap::bytes(std::string_view data) {
  charge(data.size());
  return Value::object(make<BytesObj>(std::string(data)));
}

namespace {
// Text taken over keeps its buffer unless that is much larger than the text.
std::string fitted(std::string&& s) {
  if (s.capacity() > s.size() + s.size() / 4 + 64) s.shrink_to_fit();
  return std::move(s);
}
}  // namespace

Value Heap::str(std::string&& text) {
  charge(text.size());
  return Value::object(make<StringObj>(fitted(std::move(text))));
}

Value Heap::bytes(std::string&& data) {
  charge(data.size());
  return Value::object(make<BytesObj>(fitted(std::move(data))));
}

Value Heap::list(std::vector<Value> items) {
  charge(items.size() * sizeof(Value));
  auto* l = make<ListObj>();
  l->items = std::move(items);
  return Value::object(l);
}

Value Heap::tuple(std::vector<Value> items) {
  charge(items.size() * sizeof(Value));
  return Value::object(make<TupleObj>(std::move(items)));
}

Value Heap::dict() { return Value::object(make<DictObj>()); }

Value Heap::int_from_decimal(std::string_view text) {
  bool neg = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  auto b = BigInt::parse(text, 10);
  if (!b) fail(fmt::format("invalid decimal int {}", excerpt(repr_text(text))));
  return make_int(*this, neg ? -*b : *b);
}

std::string_view binop_text(BinOp op) { return op_text(static_cast<Op>(op)); }

// ---- host value defaults ----

void HostValue::repr(std::string& out) const { out += fmt::format("<{}>", type_name()); }
bool HostValue::equals(Value) const { return false; }
std::optional<Value> HostValue::get_attr(std::string_view, Heap&) const { return std::nullopt; }
bool HostValue::has_attr(std::string_view name) const {
  for (const auto& n : dir_attr()) {
    if (n == name) return true;
  }
  return false;
}
bool HostValue::set_attr(std::string_view, Value, Heap&) { return false; }
std::optional<Value> HostValue::negate(Heap&) const { return std::nullopt; }
BinaryReply HostValue::binary(BinOp, Value, bool, Heap&) const { return BinaryReply::declined(); }

// ---- public readers ----

std::string_view Value::str() const {
  if (!is_str()) return {};
  return static_cast<StringObj*>(o_)->text;
}

std::string_view type_name(Value v) { return value_type_name(v); }
std::string repr(Value v) {
  std::string s;
  value_repr(s, v);
  return s;
}
std::string to_str(Value v) {
  std::string s;
  value_str(s, v);
  return s;
}
void repr_into(std::string& out, Value v) { value_repr(out, v, 1); }
bool truth(Value v) { return value_truth(v); }
bool equals(Value a, Value b) { return value_equals(a, b); }

std::optional<int64_t> to_int64(Value v) {
  if (v.is_small_int()) return v.as_small_int();
  if (v.is_kind(Kind::BigInt)) return as_bigint(v)->value.to_i64();
  return std::nullopt;
}

std::optional<double> as_number(Value v) {
  if (v.is_small_int()) return double(v.as_small_int());
  if (v.is_kind(Kind::BigInt)) return as_bigint(v)->value.to_double();
  if (v.is_float()) return v.as_float();
  return std::nullopt;
}

std::vector<Value> sequence_items(Value v) {
  if (v.is_list()) return as_list(v)->items;
  if (v.is_tuple()) return as_tuple(v)->items;
  return {};
}

std::vector<std::pair<Value, Value>> dict_entries(Value v) {
  std::vector<std::pair<Value, Value>> out;
  if (!v.is_dict()) return out;
  for (auto& e : as_dict(v)->entries) {
    if (e.live()) out.emplace_back(e.key, e.value);
  }
  return out;
}

void dict_set(Value dict, Value key, Value value, Heap& heap) {
  check_mutable(dict, "dict");
  as_dict(dict)->set(heap, key, key_hash(key), value);
}

void list_append(Value list, Value item, Heap& heap) {
  check_mutable(list, "list");
  auto* l = as_list(list);
  if (l->items.size() == l->items.capacity()) {
    size_t cap = std::max<size_t>(4, l->items.capacity() * 2);
    heap.charge((cap - l->items.capacity()) * sizeof(Value));
    l->items.reserve(cap);
  }
  l->items.push_back(item);
}

// ---- ints ----

Value make_int(Heap& heap, BigInt v) {
  if (auto s = v.to_i64()) return Value::small_int(*s);
  heap.charge(v.limbs() * 4);
  return Value::object(heap.make<BigIntObj>(std::move(v)));
}

BigInt to_bigint(Value v) {
  if (v.is_small_int()) return BigInt::from_i64(v.as_small_int());
  charge_limbs(as_bigint(v)->value.limbs());
  return as_bigint(v)->value;
}

// ---- dict ----

namespace {

// The slot tag: bits of the hash mixed, so that keys whose low bits agree
// (neighbouring ints) still differ in it.
uint32_t slot_tag(uint64_t hash) { return uint32_t((hash * 0x9E3779B97F4A7C15ull) >> 32); }

// Probing starts at the slot the hash's low bits name and then mixes in five
// more of its bits at each step, until none are left and the steps run
// through every slot: keys that agree in their low bits part soon.
struct Probe {
  size_t i, mask;
  uint64_t perturb;
  Probe(uint64_t hash, size_t size) : i(hash & (size - 1)), mask(size - 1), perturb(hash) {}
  void next() {
    perturb >>= 5;
    i = (i * 5 + perturb + 1) & mask;
  }
};

}  // namespace

DictObj::Entry* DictObj::find(Value key, uint64_t hash) {
  if (index.empty()) return nullptr;
  uint32_t tag = slot_tag(hash);
  for (Probe p(hash, index.size());; p.next()) {
    Slot s = index[p.i];
    if (s.pos == 0) return nullptr;
    if (s.tag == tag) {
      Entry& en = entries[s.pos - 1];
      if (en.hash == hash && en.live() && (en.key.same(key) || value_equals(en.key, key))) return &en;
    }
    // Keys whose hashes collide make long runs: each further probe is paid for.
    note_work();
  }
}

void DictObj::recharge(Heap& heap) {
  size_t bytes = index.capacity() * sizeof(Slot) + entries.capacity() * sizeof(Entry);
  if (bytes > charged) heap.charge(bytes - charged);
  else heap.release(charged - bytes);
  charged = bytes;
}

namespace {
void place(RawArray<DictObj::Slot>& index, uint64_t hash, size_t pos) {
  Probe p(hash, index.size());
  while (index[p.i].pos != 0) p.next();
  index[p.i] = DictObj::Slot{uint32_t(pos + 1), slot_tag(hash)};
}
}  // namespace

void DictObj::rebuild(Heap& heap, size_t capacity) {
  // Room for the new index first; the entries only shrink.
  heap.charge(capacity * sizeof(Slot));
  charged += capacity * sizeof(Slot);
  charge_work(entries.size() + capacity / 16);
  size_t n = entries.size();
  if (live < n) {
    n = 0;
    for (size_t k = 0; k < entries.size(); ++k) {
      if (entries[k].live()) entries[n++] = entries[k];
    }
    entries.shrink(n);
  }
  index.assign_zeroed(capacity);
  for (size_t k = 0; k < n; ++k) place(index, entries[k].hash, k);
  recharge(heap);
}

void DictObj::set(Heap& heap, Value key, uint64_t hash, Value value) {
  if (Entry* e = find(key, hash)) {
    e->value = value;
    return;
  }
  // The index is rebuilt when two thirds of it are taken, deleted entries
  // included, at the size that leaves the live ones less than half of it.
  if ((entries.size() + 1) * 3 > index.size() * 2) {
    size_t cap = 8;
    while ((live + 1) * 2 > cap) cap *= 2;
    if (cap > (size_t(1) << 31)) fail("the dict is too large");
    rebuild(heap, cap);
  }
  if (entries.size() == entries.capacity()) {
    size_t more = std::max<size_t>(4, entries.capacity());
    heap.charge(more * sizeof(Entry));
    charged += more * sizeof(Entry);
    entries.reserve(entries.capacity() + more);
    recharge(heap);
  }
  place(index, hash, entries.size());
  entries.push_back(Entry{key, value, hash});
  ++live;
}

bool DictObj::erase(Heap& heap, Value key, uint64_t hash) {
  Entry* e = find(key, hash);
  if (!e) return false;
  e->key = unset();
  e->value = Value();
  --live;
  // Entries keep their places until deleted ones outnumber the live ones;
  // then they are compacted, so that walks skip no more than they visit.
  if (live == 0) {
    clear(heap);
  } else if (entries.size() - live > live && entries.size() >= 16) {
    size_t cap = 8;
    while (live * 2 > cap) cap *= 2;
    rebuild(heap, cap);
  }
  return true;
}

void DictObj::clear(Heap& heap) {
  // The table goes too: an emptied dict costs nothing to fill again.
  entries.release();
  index.release();
  heap.release(charged);
  charged = 0;
  live = 0;
}

// ---- range ----

uint64_t RangeObj::length() const {
  if (step > 0) {
    if (start >= stop) return 0;
    unsigned __int128 span = (unsigned __int128)((__int128)stop - start);
    return uint64_t((span + uint64_t(step) - 1) / uint64_t(step));
  }
  if (start <= stop) return 0;
  unsigned __int128 span = (unsigned __int128)((__int128)start - stop);
  unsigned __int128 st = (unsigned __int128)(-(__int128)step);
  return uint64_t((span + st - 1) / st);
}

int64_t RangeObj::checked_length() const {
  uint64_t n = length();
  if (n > uint64_t(INT64_MAX)) {
    std::string r;
    value_repr(r, Value::object(const_cast<RangeObj*>(this)));
    fail(fmt::format("the length of {} does not fit in 64 bits", r));
  }
  return int64_t(n);
}

// ---- type names, truth ----

std::string_view value_type_name(Value v) {
  switch (v.tag()) {
    case Tag::None: return "NoneType";
    case Tag::Bool: return "bool";
    case Tag::Int: return "int";
    case Tag::Float: return "float";
    case Tag::Object: break;
  }
  switch (v.obj()->kind()) {
    case Kind::String: return "string";
    case Kind::Bytes: return "bytes";
    case Kind::BigInt: return "int";
    case Kind::List: return "list";
    case Kind::Tuple: return "tuple";
    case Kind::Dict: return "dict";
    case Kind::Function: return "function";
    case Kind::Native: return "builtin_function_or_method";
    case Kind::BoundMethod: return "builtin_function_or_method";
    case Kind::Range: return "range";
    case Kind::Elems:
      return static_cast<ElemsObj*>(v.obj())->source.is_str() ? "string.elems" : "bytes.elems";
    case Kind::Host: return static_cast<HostValue*>(v.obj())->type_name();
    case Kind::Cell: return "cell";
  }
  return "?";
}

bool value_truth(Value v) {
  switch (v.tag()) {
    case Tag::None: return false;
    case Tag::Bool: return v.as_bool();
    case Tag::Int: return v.as_small_int() != 0;
    case Tag::Float: return v.as_float() != 0.0;
    case Tag::Object: break;
  }
  switch (v.obj()->kind()) {
    case Kind::String: return !as_string(v)->text.empty();
    case Kind::Bytes: return !as_bytes(v)->data.empty();
    case Kind::BigInt: return true;
    case Kind::List: return !as_list(v)->items.empty();
    case Kind::Tuple: return !as_tuple(v)->items.empty();
    case Kind::Dict: return as_dict(v)->size() > 0;
    case Kind::Range: return static_cast<RangeObj*>(v.obj())->length() > 0;
    case Kind::Host: return static_cast<HostValue*>(v.obj())->truth();
    default: return true;
  }
}

// ---- repr ----

void format_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+inf" : "-inf";
    return;
  }
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  out += s;
}

namespace {
void hex_escape(std::string& out, unsigned char c) {
  static const char* hex = "0123456789abcdef";
  out += "\\x";
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}
}  // namespace

// Strings and bytes alike: control bytes and bytes that are no UTF-8 are
// escaped, every valid UTF-8 sequence is written as its character.
void quote_string(std::string& out, std::string_view s) {
  charge_chars(s.size());
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          hex_escape(out, c);
        } else if (c >= 0x80) {
          CodePoint cp = decode_utf8(s, i);
          if (cp.cp == kReplacementChar && cp.len == 1) {
            hex_escape(out, c);
          } else {
            out.append(s.substr(i, cp.len));
            i += cp.len;
            continue;
          }
        } else {
          out.push_back(char(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

namespace {

void quote_bytes(std::string& out, std::string_view s) {
  out.push_back('b');
  quote_string(out, s);
}

// Containers on the path being printed, for showing cycles as [...].
thread_local std::vector<const Object*> repr_path;
thread_local int repr_depth = 0;

struct PathGuard {
  explicit PathGuard(const Object* o) { repr_path.push_back(o); }
  ~PathGuard() { repr_path.pop_back(); }
};

bool on_path(const Object* o) {
  charge_work(repr_path.size());
  return std::find(repr_path.begin(), repr_path.end(), o) != repr_path.end();
}

}  // namespace

void value_repr(std::string& out, Value v, int) {
  note_work();
  struct DepthGuard {
    DepthGuard() {
      if (++repr_depth > kMaxValueDepth) {
        --repr_depth;
        fail("the value is nested too deep to print");
      }
    }
    ~DepthGuard() { --repr_depth; }
  } guard;
  check_text_size(out.size());
  switch (v.tag()) {
    case Tag::None: out += "None"; return;
    case Tag::Bool: out += v.as_bool() ? "True" : "False"; return;
    case Tag::Int: out += fmt::format("{}", v.as_small_int()); return;
    case Tag::Float: format_float(out, v.as_float()); return;
    case Tag::Object: break;
  }
  Object* o = v.obj();
  switch (o->kind()) {
    case Kind::String: quote_string(out, as_string(v)->text); return;
    case Kind::Bytes: quote_bytes(out, as_bytes(v)->data); return;
    case Kind::BigInt: out += int_text(as_bigint(v)->value, 10); return;
    case Kind::List: {
      if (on_path(o)) {
        out += "[...]";
        return;
      }
      PathGuard pg(o);
      out.push_back('[');
      auto& items = as_list(v)->items;
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        value_repr(out, items[i], 1);
      }
      out.push_back(']');
      return;
    }
    case Kind::Tuple: {
      if (on_path(o)) {
        out += "(...)";
        return;
      }
      PathGuard pg(o);
      out.push_back('(');
      auto& items = as_tuple(v)->items;
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        value_repr(out, items[i], 1);
      }
      if (items.size() == 1) out.push_back(',');
      out.push_back(')');
      return;
    }
    case Kind::Dict: {
      if (on_path(o)) {
        out += "{...}";
        return;
      }
      PathGuard pg(o);
      out.push_back('{');
      bool first = true;
      for (auto& e : as_dict(v)->entries) {
        if (!e.live()) continue;
        if (!first) out += ", ";
        first = false;
        value_repr(out, e.key, 1);
        out += ": ";
        value_repr(out, e.value, 1);
      }
      out.push_back('}');
      return;
    }
    case Kind::Function:
      out += fmt::format("<function {}>", static_cast<FunctionObj*>(o)->code->name);
      return;
    case Kind::Native: out += fmt::format("<built-in function {}>", static_cast<NativeObj*>(o)->name); return;
    case Kind::BoundMethod:
      out += fmt::format("<built-in method {} of {} value>", static_cast<BoundMethodObj*>(o)->method->name,
                         value_type_name(static_cast<BoundMethodObj*>(o)->self));
      return;
    case Kind::Range: {
      auto* r = static_cast<RangeObj*>(o);
      if (r->step == 1) {
        out += fmt::format("range({}, {})", r->start, r->stop);
      } else {
        out += fmt::format("range({}, {}, {})", r->start, r->stop, r->step);
      }
      return;
    }
    case Kind::Elems:
      value_repr(out, static_cast<ElemsObj*>(o)->source, 1);
      out += ".elems()";
      return;
    case Kind::Host: {
      if (on_path(o)) {
        out += "...";
        return;
      }
      PathGuard pg(o);
      static_cast<HostValue*>(o)->repr(out);
      return;
    }
    case Kind::Cell: out += "<cell>"; return;
  }
}

void value_str(std::string& out, Value v) {
  if (v.is_str()) {
    charge_bytes(as_string(v)->text.size());
    out += as_string(v)->text;
  } else if (v.is_kind(Kind::Bytes)) {
    // The bytes as UTF-8 text, each byte that is no UTF-8 read as U+FFFD.
    std::string_view b = as_bytes(v)->data;
    charge_chars(b.size());
    out += text::utf8_lossy(b);
  } else if (v.is_kind(Kind::Host)) {
    static_cast<HostValue*>(v.obj())->str(out);
  } else {
    value_repr(out, v);
  }
}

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

// ---- mutation guards ----

void check_mutable(Value v, std::string_view what) {
  if (v.obj()->frozen()) fail(fmt::format("can't change a frozen {}", what));
  uint32_t it = v.is_list() ? as_list(v)->iterating : v.is_dict() ? as_dict(v)->iterating : 0;
  if (it) fail(fmt::format("can't change a {} while it is being iterated", what));
}

int64_t value_len(Value v) {
  if (!v.is_object()) return -1;
  switch (v.obj()->kind()) {
    case Kind::String: return int64_t(as_string(v)->text.size());
    case Kind::Bytes: return int64_t(as_bytes(v)->data.size());
    case Kind::List: return int64_t(as_list(v)->items.size());
    case Kind::Tuple: return int64_t(as_tuple(v)->items.size());
    case Kind::Dict: return int64_t(as_dict(v)->size());
    case Kind::Range: return static_cast<RangeObj*>(v.obj())->checked_length();
    default: return -1;
  }
}

int64_t iter_len(Value v) {
  if (v.is_kind(Kind::Elems)) return int64_t(static_cast<ElemsObj*>(v.obj())->data().size());
  return value_len(v);
}

const std::string& ElemsObj::data() const {
  return source.is_str() ? as_string(source)->text : as_bytes(source)->data;
}

// ---- iteration ----

Iter::Iter(Ctx& cx, Value v) : cx_(cx), v_(v) {
  if (!v.is_object()) fail(fmt::format("a value of type {} is not iterable", value_type_name(v)));
  kind_ = v.obj()->kind();
  switch (kind_) {
    case Kind::List:
      mark_ = &as_list(v)->iterating;
      break;
    case Kind::Dict:
      mark_ = &as_dict(v)->iterating;
      break;
    case Kind::Tuple:
    case Kind::Range:
    case Kind::Elems: break;
    default: fail(fmt::format("a value of type {} is not iterable", value_type_name(v)));
  }
  if (mark_ && !v.obj()->frozen()) ++*mark_;
  else mark_ = nullptr;
}

Iter::~Iter() {
  if (mark_) --*mark_;
}

bool Iter::next(Value& out) {
  switch (kind_) {
    case Kind::List: {
      auto& items = as_list(v_)->items;
      if (i_ >= items.size()) return false;
      out = items[i_++];
      return true;
    }
    case Kind::Tuple: {
      auto& items = as_tuple(v_)->items;
      if (i_ >= items.size()) return false;
      out = items[i_++];
      return true;
    }
    case Kind::Dict: {
      auto& entries = as_dict(v_)->entries;
      while (i_ < entries.size() && !entries[i_].live()) {
        ++i_;
        note_work();
      }
      if (i_ >= entries.size()) return false;
      out = entries[i_++].key;
      return true;
    }
    case Kind::Range: {
      auto* r = static_cast<RangeObj*>(v_.obj());
      if (i_ >= r->length()) return false;
      out = Value::small_int(r->at(i_++));
      return true;
    }
    case Kind::Elems: {
      auto* e = static_cast<ElemsObj*>(v_.obj());
      const std::string& d = e->data();
      if (i_ >= d.size()) return false;
      const char c = d[i_++];
      out = e->source.is_str() ? cx_.heap->str(std::string_view(&c, 1))
                               : Value::small_int(static_cast<unsigned char>(c));
      return true;
    }
    default: return false;
  }
}

}  // namespace tarnwick::starlark
