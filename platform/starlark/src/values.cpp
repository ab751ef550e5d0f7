// Heaps and the operations on values: truth, arithmetic, indexing, attributes
// and iteration. Their text is in repr.cpp, their comparison in compare.cpp.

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

// Appends one line per frame in stack order, which is outermost call first. A frame without a
// position still gets a line with its function's name.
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

// Escaping happens here, once, so that script text quoted in a message can't put raw control bytes
// or line breaks into it. The error leaves with an empty span and stack.
void fail(std::string message) {
  Error e;
  e.message = text::escape_controls(message);
  throw e;
}

// ---- text limits ----

namespace {
// Bytes a single text may reach on this thread; 0 means no limit.
thread_local size_t g_text_limit = 0;
}  // namespace

thread_local Evaluator::State* g_work_state = nullptr;

// Returns the state it replaces, so that a nested evaluation can put the outer one back when it
// ends.
Evaluator::State* set_work_state(Evaluator::State* st) {
  Evaluator::State* old = g_work_state;
  g_work_state = st;
  return old;
}

void set_text_limit(size_t bytes) { g_text_limit = bytes; }
size_t text_limit() { return g_text_limit; }

// Takes the size a text is going to have, so that the failure comes before the memory is taken.
void check_text_size(size_t bytes) {
  if (g_text_limit && bytes > g_text_limit) {
    fail(fmt::format("the evaluation needs more than its limit of {} bytes of memory", g_text_limit));
  }
}

std::string int_text(const BigInt& b, int base) {
  // Bits per digit of the base, rounded down, bound the digit count.
  double bits_per_digit = std::log2(double(base));
  // For example, a 1000-bit int has about 301 digits in base 10 and 250 in base 16. The estimate
  // needs no conversion, so an oversized int is refused before the costly part.
  double digits = double(b.bit_length()) / bits_per_digit;
  if (digits > double(kMaxIntDigits)) {
    fail(fmt::format("the int has more than {} digits to convert", kMaxIntDigits));
  }
  // Nonzero when the base is no power of two: 10 & 9 is 8, while 16 & 15 is 0. Bases that are
  // powers of two only regroup bits, so they pay by the character.
  if (base & (base - 1)) {
    // Other bases divide the whole number once per nine or so digits.
    charge_limb_products(b.limbs(), uint64_t(digits / 9) + 1);
  } else {
    charge_chars(uint64_t(digits));
  }
  return b.to_string(base);
}

// Returns a position in the whole of hay, not one relative to from. An empty needle matches at
// from itself, even at the very end; a from past the end finds nothing.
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
  // In 128 bits, since the product of two sizes can overflow 64. With a haystack of 1000 and a
  // needle of 1000, a forward search counts 256 * 1000 + 1000 = 257000 bytes and a reverse one
  // 1001000.
  unsigned __int128 bytes = (unsigned __int128)haystack * per + needle;
  unsigned __int128 units = bytes / kBytesPerUnit;
  // A cost too large for 64 bits is charged as the largest one, where a plain cast would wrap to a
  // small number.
  cx.work(units > UINT64_MAX ? UINT64_MAX : uint64_t(units));
}

// Saturates at 2^60 bytes. Without this, 2^62 elements of 16 bytes would wrap to 0 in 64 bits and
// pass any limit.
size_t room_bytes(uint64_t n, size_t element_bytes) {
  unsigned __int128 bytes = (unsigned __int128)n * element_bytes;
  return bytes > (unsigned __int128)(size_t(1) << 60) ? (size_t(1) << 60) : size_t(bytes);
}

// Tests whether n elements would fit without keeping them charged: the charge fails if they don't,
// and is otherwise given back at once. The peak still records it, and the work for n elements
// stays paid.
void check_room(Ctx& cx, uint64_t n, size_t element_bytes) {
  size_t b = room_bytes(n, element_bytes);
  cx.heap->charge(b);
  cx.heap->release(b);
  cx.work(n);
}

void list_extend(Ctx& cx, Value list, Value src) {
  check_mutable(list, "list");
  int64_t n = iter_len(src);
  // Strings and bytes have a length, so iter_len alone would let them through; they are refused by
  // name.
  if (n < 0 || src.is_str() || src.is_kind(Kind::Bytes)) {
    fail(fmt::format("a value of type {} is not iterable", value_type_name(src)));
  }
  // Both charges come before the list is touched, so a failure here leaves it as it was.
  cx.heap->charge(room_bytes(uint64_t(n)));
  cx.work(uint64_t(n));
  auto& dst = as_list(list)->items;
  dst.reserve(dst.size() + size_t(n));
  if (src.is_list() || src.is_tuple()) {
    // By index: the source may be the list itself.
    const auto& items = src.is_list() ? as_list(src)->items : as_tuple(src)->items;
    // The end is read once, before the first push. Extending [1, 2] with itself therefore stops at
    // [1, 2, 1, 2] and doesn't chase its own growth.
    for (size_t i = 0, e = items.size(); i < e; ++i) dst.push_back(items[i]);
    return;
  }
  for_each(cx, src, [&](Value v) { dst.push_back(v); });
}

// Rewrites a literal as plain digits and one decimal exponent, then lets strtod round it. "0.0012"
// becomes "12e-4": the two zeros after the point and the two digits each lower the exponent by
// one. As the rewritten text has no decimal point, the locale's choice of one can't matter. The
// text must already be a well-formed literal; nothing here checks it.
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
    // Leading zeros carry no value, but those after the point still shift the exponent.
    if (digits.empty() && c == '0') {
      if (point) --exp10;
      continue;
    }
    // Digits past the 800th aren't kept. Before the point each one raises the exponent instead;
    // after it they change nothing but the dropped flag.
    if (digits.size() < 800) {
      digits.push_back(c);
      if (point) --exp10;
    } else {
      dropped = dropped || c != '0';
      if (!point) ++exp10;
    }
  }
  if (digits.empty()) return 0.0;
  // A nonzero tail was cut off. One extra digit 1 stands in for it, so that a value just above a
  // halfway point isn't rounded as if it lay exactly on it.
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
  // Keeps the exponent within the range of an int while leaving it far outside that of a double.
  exp10 = std::clamp<int64_t>(exp10, -2000000000, 2000000000);
  digits += fmt::format("e{}", exp10);
  return std::strtod(digits.c_str(), nullptr);
}

// ---- heap ----

Heap::Heap() = default;
// The heap owns every object it adopted and deletes them only here. The members go after this body
// has run, so whatever keep_alive holds outlives these objects.
Heap::~Heap() {
  for (Object* o : objects_) delete o;
}

// Counts bytes before they are allocated. With a limit of 100 and 80 in use, asking for 30 fails
// because 80 > 100 - 30. Testing bytes > limit_ first keeps that subtraction from wrapping. A
// refused charge changes neither the count nor the peak, so the heap stays usable for smaller
// requests. A limit of 0 means none.
void Heap::charge(size_t bytes) {
  if (limit_ && (bytes > limit_ || current_ > limit_ - bytes)) {
    fail(fmt::format("the evaluation needs more than its limit of {} bytes of memory", limit_));
  }
  current_ += bytes;
  if (current_ > peak_) peak_ = current_;
}

// Stops at zero, so releasing more than is counted can't wrap the total to a huge number.
void Heap::release(size_t bytes) { current_ -= std::min(bytes, current_); }

void Heap::adopt(Object* o) {
  if (objects_.size() == objects_.capacity()) {
    size_t grow = std::max<size_t>(16, objects_.capacity()) * sizeof(Object*);
    // Paid before the vector grows. The push below then finds its room reserved and can't
    // reallocate.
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
  // A text of 100 bytes keeps a buffer of up to 100 + 25 + 64 = 189 bytes. Only the text's size is
  // charged, so a much larger buffer would be memory that goes uncounted.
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
  // The sign was taken off above and is applied to the parsed magnitude here. make_int then picks
  // the small form if the value fits.
  return make_int(*this, neg ? -*b : *b);
}

// The cast relies on each BinOp having the same number as its Op; a change to either enum must
// keep them in step.
std::string_view binop_text(BinOp op) { return op_text(static_cast<Op>(op)); }

// ---- host value defaults ----

void HostValue::repr(std::string& out) const { out += fmt::format("<{}>", type_name()); }
bool HostValue::equals(Value) const { return false; }
std::optional<Value> HostValue::get_attr(std::string_view, Heap&) const { return std::nullopt; }
// Goes by dir_attr alone. A host type whose get_attr answers names it doesn't list there must
// override this as well.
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
  // A value that isn't a string reads as empty text, so callers that must tell the two apart have
  // to test is_str first. The view points into the object and is good only while its heap lives.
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

// Gives nothing for an int beyond 64 bits, as well as for a value that is no int.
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

// Returns a copy, so later changes to the list don't show in it. Anything but a list or tuple
// gives an empty vector, the same as an empty sequence.
std::vector<Value> sequence_items(Value v) {
  if (v.is_list()) return as_list(v)->items;
  if (v.is_tuple()) return as_tuple(v)->items;
  return {};
}

std::vector<std::pair<Value, Value>> dict_entries(Value v) {
  std::vector<std::pair<Value, Value>> out;
  if (!v.is_dict()) return out;
  for (auto& e : as_dict(v)->entries) {
    // Deleted entries stay in the array until a rebuild and have to be passed over. The rest come
    // in insertion order.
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
    // Pays only for the growth, and before reserving: going from 4 to 8 items charges 4 values.
    // Appends that fit the capacity cost the heap nothing.
    heap.charge((cap - l->items.capacity()) * sizeof(Value));
    l->items.reserve(cap);
  }
  l->items.push_back(item);
}

// ---- ints ----

Value make_int(Heap& heap, BigInt v) {
  // An int that fits in 64 bits is always made small here, so a BigIntObj made this way is never
  // zero. value_truth relies on that.
  if (auto s = v.to_i64()) return Value::small_int(*s);
  heap.charge(v.limbs() * 4);
  return Value::object(heap.make<BigIntObj>(std::move(v)));
}

BigInt to_bigint(Value v) {
  if (v.is_small_int()) return BigInt::from_i64(v.as_small_int());
  // Copying a big int costs work in proportion to its limbs, charged before the copy is made.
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
  // The mask works only for sizes that are powers of two, which the dict keeps by starting at 8
  // and doubling.
  size_t i, mask;
  uint64_t perturb;
  Probe(uint64_t hash, size_t size) : i(hash & (size - 1)), mask(size - 1), perturb(hash) {}
  void next() {
    perturb >>= 5;
    i = (i * 5 + perturb + 1) & mask;
  }
};

}  // namespace

// Returns a pointer into entries, valid only until the dict next grows, is rebuilt or is cleared.
// The loop ends because set keeps at least a third of the index empty.
DictObj::Entry* DictObj::find(Value key, uint64_t hash) {
  if (index.empty()) return nullptr;
  uint32_t tag = slot_tag(hash);
  for (Probe p(hash, index.size());; p.next()) {
    Slot s = index[p.i];
    // Positions are stored plus one, so that a zeroed slot means empty. A deleted key's slot keeps
    // its position, so probes for keys placed beyond it carry on.
    if (s.pos == 0) return nullptr;
    // The tag sits in the index itself, so most slots of other keys are passed without a look at
    // their entries.
    if (s.tag == tag) {
      Entry& en = entries[s.pos - 1];
      if (en.hash == hash && en.live() && (en.key.same(key) || value_equals(en.key, key))) return &en;
    }
    // Keys whose hashes collide make long runs: each further probe is paid for.
    note_work();
  }
}

// Brings the charge in line with what both arrays really hold. charged is this dict's share of the
// heap's count and must follow every charge made for it.
void DictObj::recharge(Heap& heap) {
  size_t bytes = index.capacity() * sizeof(Slot) + entries.capacity() * sizeof(Entry);
  if (bytes > charged) heap.charge(bytes - charged);
  else heap.release(charged - bytes);
  charged = bytes;
}

namespace {
// Takes the first empty slot without comparing keys, so the caller must know that the key is
// absent and that the index has room.
void place(RawArray<DictObj::Slot>& index, uint64_t hash, size_t pos) {
  Probe p(hash, index.size());
  while (index[p.i].pos != 0) p.next();
  index[p.i] = DictObj::Slot{uint32_t(pos + 1), slot_tag(hash)};
}
}  // namespace

void DictObj::rebuild(Heap& heap, size_t capacity) {
  // Room for the new index first; the entries only shrink.
  heap.charge(capacity * sizeof(Slot));
  // Recorded at once, so that charged agrees with the heap even if the next step fails. Until
  // recharge runs, the old and the new index are both counted.
  charged += capacity * sizeof(Slot);
  charge_work(entries.size() + capacity / 16);
  size_t n = entries.size();
  if (live < n) {
    n = 0;
    for (size_t k = 0; k < entries.size(); ++k) {
      // Moves live entries down over the deleted ones in order, which keeps the insertion order.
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
    // An existing key keeps its place in the order and its original key object; only the value
    // changes.
    e->value = value;
    return;
  }
  // The index is rebuilt when two thirds of it are taken, deleted entries
  // included, at the size that leaves the live ones less than half of it.
  if ((entries.size() + 1) * 3 > index.size() * 2) {
    // The sixth key shows it: five fill 8 slots as far as allowed (15 <= 16), then 6 * 3 = 18 > 16
    // asks for a rebuild. With five live entries, 6 * 2 = 12 > 8 gives a capacity of 16.
    size_t cap = 8;
    while ((live + 1) * 2 > cap) cap *= 2;
    // Slots hold positions in 32 bits, and this bound keeps them in range.
    if (cap > (size_t(1) << 31)) fail("the dict is too large");
    rebuild(heap, cap);
  }
  if (entries.size() == entries.capacity()) {
    // Doubles the capacity, starting from 4. recharge then corrects the charge to the capacity
    // really obtained.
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
  // The entry becomes a gap that find and the walks skip. Its index slot stays, or the probe runs
  // that pass through it would break.
  e->key = unset();
  e->value = Value();
  --live;
  // Entries keep their places until deleted ones outnumber the live ones;
  // then they are compacted, so that walks skip no more than they visit.
  if (live == 0) {
    // With 16 entries of which 7 are live, the 9 deleted ones outnumber them. 7 * 2 = 14 then
    // needs a capacity of 16, and the rebuild drops the gaps. Below 16 entries it isn't done.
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
  // Counts by rounding the span up to whole steps: 0 to 10 by 3 gives (10 + 2) / 3 = 4 items,
  // namely 0, 3, 6 and 9. The span is taken in 128 bits because stop - start can overflow 64.
  if (step > 0) {
    if (start >= stop) return 0;
    unsigned __int128 span = (unsigned __int128)((__int128)stop - start);
    return uint64_t((span + uint64_t(step) - 1) / uint64_t(step));
  }
  if (start <= stop) return 0;
  unsigned __int128 span = (unsigned __int128)((__int128)start - stop);
  // Widened before negating, as the lowest 64-bit step has no positive counterpart there. The step
  // must not be 0, since it is the divisor.
  unsigned __int128 st = (unsigned __int128)(-(__int128)step);
  return uint64_t((span + st - 1) / st);
}

// For callers that need a signed length. A range over nearly all 64-bit ints has up to 2^64 - 1
// items, which length can return but an int64_t can't hold.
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
    // Both forms of int report the same name, so scripts can't tell which one a number uses.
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
    // Uses length rather than checked_length, so a range too long to measure is still true and
    // raises no error.
    case Kind::Range: return static_cast<RangeObj*>(v.obj())->length() > 0;
    case Kind::Host: return static_cast<HostValue*>(v.obj())->truth();
    default: return true;
  }
}

// ---- mutation guards ----

void check_mutable(Value v, std::string_view what) {
  if (v.obj()->frozen()) fail(fmt::format("can't change a frozen {}", what));
  uint32_t it = v.is_list() ? as_list(v)->iterating : v.is_dict() ? as_dict(v)->iterating : 0;
  if (it) fail(fmt::format("can't change a {} while it is being iterated", what));
}

// Gives -1 for a value without a length, which callers must test before casting. Strings count
// bytes, not code points.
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

// Adds elems to what value_len knows: they can be walked but have no length of their own.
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
  // A frozen container can't change, so it needs no mark and isn't written to. The count is raised
  // as the last step: a constructor that failed earlier has nothing to undo, which matters because
  // its destructor won't run.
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
        // Skipping gaps is paid for too, so a walk over many deleted entries can't go on for free.
        note_work();
      }
      if (i_ >= entries.size()) return false;
      out = entries[i_++].key;
      return true;
    }
    case Kind::Range: {
      auto* r = static_cast<RangeObj*>(v_.obj());
      if (i_ >= r->length()) return false;
      // Each item is computed from its index, so even a very long range takes no memory to walk.
      out = Value::small_int(r->at(i_++));
      return true;
    }
    case Kind::Elems: {
      auto* e = static_cast<ElemsObj*>(v_.obj());
      const std::string& d = e->data();
      if (i_ >= d.size()) return false;
      const char c = d[i_++];
      // Goes byte by byte, not by code point: a two-byte character gives two strings. Each is a
      // new object charged to the heap, while bytes give small ints from 0 to 255.
      out = e->source.is_str() ? cx_.heap->str(std::string_view(&c, 1))
                               : Value::small_int(static_cast<unsigned char>(c));
      return true;
    }
    default: return false;
  }
}

}  // namespace tarnwick::starlark
