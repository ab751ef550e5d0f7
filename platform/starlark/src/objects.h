#pragma once
// The interpreter's own object types and the value operations the evaluator
// and the built-ins share.

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ast.h"
#include "bigint.h"
#include "tarnwick/starlark/starlark.h"
#include "tarnwick/starlark/value.h"

namespace tarnwick::starlark {

struct ProgramData;
struct ModuleData;
struct Ctx;

// Deepest nesting that repr, equality, comparison and hashing follow.
inline constexpr int kMaxValueDepth = 1000;

// A marker value that is no value of the language: an unset argument or
// variable, a deleted dict entry.
struct UnsetObj : Object {
  UnsetObj() : Object(Kind::Cell) { set_frozen(); }
};
inline UnsetObj g_unset_obj;
inline Value unset() { return Value::object(&g_unset_obj); }
inline bool is_unset(Value v) { return v.is_object() && v.obj() == &g_unset_obj; }

struct StringObj : Object {
  explicit StringObj(std::string s) : Object(Kind::String), text(std::move(s)) {}
  std::string text;
};

struct BytesObj : Object {
  explicit BytesObj(std::string s) : Object(Kind::Bytes), data(std::move(s)) {}
  std::string data;
};

struct BigIntObj : Object {
  explicit BigIntObj(BigInt v) : Object(Kind::BigInt), value(std::move(v)) {}
  BigInt value;
};

struct ListObj : Object {
  ListObj() : Object(Kind::List) {}
  std::vector<Value> items;
  uint32_t iterating = 0;
};

struct TupleObj : Object {
  explicit TupleObj(std::vector<Value> v) : Object(Kind::Tuple), items(std::move(v)) {}
  std::vector<Value> items;
};

// A growable array of a trivially copyable type on malloc's memory: growing
// it by realloc leaves large blocks where they are (no copy, no new pages),
// and a zeroed block comes fresh from the system without being written.
template <class T>
class RawArray {
 public:
  RawArray() = default;
  ~RawArray() { std::free(data_); }
  RawArray(const RawArray&) = delete;
  RawArray& operator=(const RawArray&) = delete;

  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  void reserve(size_t cap) {
    if (cap <= cap_) return;
    T* p = static_cast<T*>(std::realloc(data_, cap * sizeof(T)));
    if (!p) throw std::bad_alloc();
    data_ = p;
    cap_ = cap;
  }
  void push_back(const T& v) {
    if (size_ == cap_) reserve(cap_ ? cap_ * 2 : 4);
    data_[size_++] = v;
  }
  void shrink(size_t n) { size_ = std::min(size_, n); }
  // n zero bytes' worth of elements, replacing what it held.
  void assign_zeroed(size_t n) {
    T* p = static_cast<T*>(std::calloc(n ? n : 1, sizeof(T)));
    if (!p) throw std::bad_alloc();
    std::free(data_);
    data_ = p;
    size_ = cap_ = n;
  }
  void release() {
    std::free(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }

 private:
  T* data_ = nullptr;
  size_t size_ = 0, cap_ = 0;
};

// Entries in insertion order, and an open-addressing index over them that is
// at most two thirds full.
struct DictObj : Object {
  DictObj() : Object(Kind::Dict) {}
  struct Entry {
    Value key, value;  // a deleted entry's key is unset()
    uint64_t hash;
    bool live() const { return !is_unset(key); }
  };
  // A slot of the index: an entry's position plus one (0: empty) and bits of
  // its hash, so that probing past other keys reads no entry.
  struct Slot {
    uint32_t pos;
    uint32_t tag;
  };
  RawArray<Entry> entries;
  RawArray<Slot> index;
  size_t live = 0;
  size_t charged = 0;  // heap bytes charged for the table
  uint32_t iterating = 0;

  // The entry for a key, or null.
  Entry* find(Value key, uint64_t hash);
  // Inserts or replaces; charges the heap for growth.
  void set(Heap& heap, Value key, uint64_t hash, Value value);
  bool erase(Heap& heap, Value key, uint64_t hash);
  void clear(Heap& heap);
  size_t size() const { return live; }

 private:
  // Drops deleted entries and makes an index of the given size.
  void rebuild(Heap& heap, size_t capacity);
  void recharge(Heap& heap);
};

struct CellObj : Object {
  CellObj() : Object(Kind::Cell) {}
  Value value;
  bool bound = false;
};

struct FunctionObj : Object {
  FunctionObj() : Object(Kind::Function) {}
  std::shared_ptr<FunctionCode> code;
  ModuleData* module = nullptr;
  std::vector<Value> defaults;  // one per parameter with a default, in order
  std::vector<CellObj*> freevars;
};

struct Args;
using BuiltinFn = Value (*)(Ctx& cx, Args& args);
using MethodFn = Value (*)(Ctx& cx, Value self, Args& args);

struct NativeObj : Object {
  NativeObj() : Object(Kind::Native) {}
  std::string name;
  BuiltinFn builtin = nullptr;  // the library's own
  std::shared_ptr<const NativeSpec> spec;  // the host's
};

struct MethodEntry {
  const char* name;
  MethodFn fn;
};

struct BoundMethodObj : Object {
  BoundMethodObj(Value s, const MethodEntry* m) : Object(Kind::BoundMethod), self(s), method(m) {}
  Value self;
  const MethodEntry* method;
};

struct RangeObj : Object {
  RangeObj(int64_t a, int64_t b, int64_t c) : Object(Kind::Range), start(a), stop(b), step(c) {}
  int64_t start, stop, step;
  // Up to 2^64 - 1 elements.
  uint64_t length() const;
  // The length as an int; raises an error when it does not fit.
  int64_t checked_length() const;
  int64_t at(uint64_t i) const { return int64_t(uint64_t(start) + i * uint64_t(step)); }
};

// `s.elems()` of a string or bytes: iterates over its one-byte strings or
// byte values without making them all at once.
struct ElemsObj : Object {
  explicit ElemsObj(Value s) : Object(Kind::Elems), source(s) {}
  Value source;  // a string or bytes
  const std::string& data() const;
};

// The arguments of a call as the callee sees them.
struct Args {
  const Value* pos = nullptr;
  size_t npos = 0;
  const std::pair<Value, Value>* named = nullptr;  // (name string, value)
  size_t nnamed = 0;
};

// Accessors.
inline StringObj* as_string(Value v) { return static_cast<StringObj*>(v.obj()); }
inline ListObj* as_list(Value v) { return static_cast<ListObj*>(v.obj()); }
inline TupleObj* as_tuple(Value v) { return static_cast<TupleObj*>(v.obj()); }
inline DictObj* as_dict(Value v) { return static_cast<DictObj*>(v.obj()); }
inline BigIntObj* as_bigint(Value v) { return static_cast<BigIntObj*>(v.obj()); }
inline BytesObj* as_bytes(Value v) { return static_cast<BytesObj*>(v.obj()); }

// Ints.
Value make_int(Heap& heap, BigInt v);
BigInt to_bigint(Value v);  // v is an int
Value int_add(Heap& h, Value a, Value b);
Value int_sub(Heap& h, Value a, Value b);
Value int_mul(Heap& h, Value a, Value b);

// Operations.
bool value_truth(Value v);
std::string_view value_type_name(Value v);
void value_repr(std::string& out, Value v, int depth = 0);
void value_str(std::string& out, Value v);
bool value_equals(Value a, Value b, int depth = 0);
// -1, 0, 1; raises an error for values without an order.
int value_compare(Value a, Value b, int depth = 0);
bool value_less(Value a, Value b);
uint64_t value_hash(Value v, int depth = 0);
// The hash of a key, or raises "unhashable type".
uint64_t key_hash(Value v);
void check_hashable(Value v);
Value binary_op(Ctx& cx, Op op, Value a, Value b);
Value unary_op(Ctx& cx, Op op, Value a);
bool value_in(Ctx& cx, Value needle, Value container);
Value index_get(Ctx& cx, Value obj, Value key);
void index_set(Ctx& cx, Value obj, Value key, Value value);
Value slice_get(Ctx& cx, Value obj, Value lo, Value hi, Value step);
Value attr_get(Ctx& cx, Value obj, Value name);  // name is a string value
std::optional<Value> attr_find(Ctx& cx, Value obj, std::string_view name);
void attr_set(Ctx& cx, Value obj, std::string_view name, Value value);
std::vector<std::string> attr_names(Value obj);
const MethodEntry* find_method(Value obj, std::string_view name);

// Raises the frozen or iterating error for a list or dict about to change.
void check_mutable(Value v, std::string_view what);
// Len of a sequence or mapping, or -1.
int64_t value_len(Value v);
// How many elements iterating over a value yields when that is known
// without iterating (sequences, mappings and elems views), or -1.
int64_t iter_len(Value v);

// Iteration: calls f for each element; the container is marked as being
// iterated while f runs, so that mutating it raises an error.
template <class F>
void for_each(Ctx& cx, Value v, F&& f);

[[noreturn]] void fail_unsupported_binary(Op op, Value a, Value b);
std::string_view op_text(Op op);

// The nearest double to a decimal number written as digits with an optional
// point and an optional exponent (no sign; underscores are skipped), however
// long the text: only its first 800 significant digits are read exactly, the
// rest as a sticky bit, which rounds the same. Infinite past the float range.
double decimal_to_double(std::string_view text);

// Formats a float as repr does (shortest round-trip text).
void format_float(std::string& out, double d);
// Quotes a string as repr does.
void quote_string(std::string& out, std::string_view s);

// Text being built (repr, formatting, joining) may not outgrow the running
// evaluation's heap limit: raises the heap-limit error first.
void check_text_size(size_t bytes);
// Decimal and other text conversions of ints are quadratic: beyond this many
// digits they are refused.
inline constexpr size_t kMaxIntDigits = 100000;
std::string int_text(const BigInt& b, int base);
// Charges a substring search over a haystack and needle of these sizes, in
// the worst case of find_text (forward) or of a plain reverse search.
void charge_search(Ctx& cx, size_t haystack, size_t needle, bool reverse = false);
// The first place at or after `from` where needle occurs, or npos.
size_t find_text(std::string_view hay, std::string_view needle, size_t from = 0);

// Heap bytes held for a temporary while it lives.
class HeapHold {
 public:
  explicit HeapHold(Heap& h) : heap_(h) {}
  ~HeapHold() { heap_.release(bytes_); }
  HeapHold(const HeapHold&) = delete;
  HeapHold& operator=(const HeapHold&) = delete;
  void add(size_t bytes) {
    heap_.charge(bytes);
    bytes_ += bytes;
  }

 private:
  Heap& heap_;
  size_t bytes_ = 0;
};

// Heap room for a value about to be made of n elements (checked first, so
// that nothing unbounded is ever materialised), and the work of filling it.
void check_room(Ctx& cx, uint64_t n, size_t element_bytes = sizeof(Value));
// n elements of this size in bytes, saturated far past any heap limit.
size_t room_bytes(uint64_t n, size_t element_bytes = sizeof(Value));
// `list.extend(x)` and `list += x`: the new elements are paid for first.
void list_extend(Ctx& cx, Value list, Value iterable);

// A string as repr writes it.
std::string repr_text(std::string_view s);

// Integer conversions with errors naming the use.
int64_t to_index_int(Value v, std::string_view what);

// The evaluator's per-call context, shared with built-ins.
struct Ctx {
  Evaluator* ev = nullptr;
  Evaluator::State* st = nullptr;
  Heap* heap = nullptr;
  void tick();
  // Charges n units of bulk work to the tick budget.
  void work(uint64_t n);
  Value call(Value fn, Args& args);
  Value call_positional(Value fn, std::initializer_list<Value> args);
  Value str(std::string_view s) { return heap->str(s); }
  Value str(std::string&& s);
  Value list(std::vector<Value> v) { return heap->list(std::move(v)); }
  Value tuple(std::vector<Value> v) { return heap->tuple(std::move(v)); }
};

// An iterator over any iterable value (list, tuple, dict keys, range,
// elems views), holding the iteration mark while alive.
class Iter {
 public:
  Iter(Ctx& cx, Value v);
  ~Iter();
  Iter(const Iter&) = delete;
  Iter& operator=(const Iter&) = delete;
  bool next(Value& out);

 private:
  Ctx& cx_;
  Value v_;
  size_t i_ = 0;
  Kind kind_;
  uint32_t* mark_ = nullptr;
};

template <class F>
void for_each(Ctx& cx, Value v, F&& f) {
  Iter it(cx, v);
  Value x;
  while (it.next(x)) f(x);
}

// Registers the built-in methods and functions.
const MethodEntry* string_methods();
const MethodEntry* list_methods();
const MethodEntry* dict_methods();
const MethodEntry* bytes_methods();
struct BuiltinEntry {
  const char* name;
  BuiltinFn fn;
};
const std::vector<BuiltinEntry>& builtin_functions();

// Argument unpacking for built-ins: binds positional arguments to
// parameters in order; a name ending in '?' is optional. Only parameters
// from `named_from` on may also be given by name. Unset optional slots stay
// as the marker value unset().
void unpack(std::string_view fn, Args& args, std::initializer_list<const char*> params, Value* out,
            size_t named_from = SIZE_MAX);
void no_named(std::string_view fn, Args& args);

}  // namespace tarnwick::starlark
