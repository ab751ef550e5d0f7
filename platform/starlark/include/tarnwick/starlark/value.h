#pragma once
// Script values, the heaps they live on, and the interface of host value types.
//
// A value is a small tagged word: None, a bool, a small int, a float, or a
// pointer to an object on a heap. Objects are never freed one by one; a heap
// releases all of its objects at once when it goes, so a value is valid for as
// long as its heap (or a heap that keeps it alive) is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::starlark {

class Object;
class Heap;

// Where something is in a script: a file name and a range of lines and columns,
// both counted from 1.
struct Span {
  std::string file;
  uint32_t line = 0;
  uint32_t col = 0;
  uint32_t end_line = 0;
  uint32_t end_col = 0;
};

// One entry of an error's call stack: the function that was running and where.
struct Frame {
  std::string function;
  Span span;
};

// A script error: a message, where it happened, and the calls that led there
// (outermost first).
struct Error {
  std::string message;
  Span span;
  std::vector<Frame> stack;

  // "file:line:col: message", or just the message when there is no position.
  std::string to_string() const;
  // The one-line form followed by the call stack, one line per call.
  std::string to_string_with_stack() const;
};

// Raises a script error with this message from inside the library's callbacks
// (host value operations, native functions): the library adds the position.
[[noreturn]] void fail(std::string message);

enum class Tag : uint8_t { None, Bool, Int, Float, Object };

enum class Kind : uint8_t {
  String,
  Bytes,
  BigInt,
  List,
  Tuple,
  Dict,
  Function,
  Native,
  BoundMethod,
  Range,
  Elems,  // what `elems()` of a string or bytes gives: iterable, not indexable
  Host,
  Cell,
};

class Value {
 public:
  constexpr Value() : tag_(Tag::None), i_(0) {}
  static constexpr Value none() { return Value(); }
  static constexpr Value boolean(bool b) {
    Value v;
    v.tag_ = Tag::Bool;
    v.i_ = b ? 1 : 0;
    return v;
  }
  static constexpr Value small_int(int64_t i) {
    Value v;
    v.tag_ = Tag::Int;
    v.i_ = i;
    return v;
  }
  static Value floating(double f) {
    Value v;
    v.tag_ = Tag::Float;
    v.f_ = f;
    return v;
  }
  static Value object(Object* o) {
    Value v;
    v.tag_ = Tag::Object;
    v.o_ = o;
    return v;
  }

  Tag tag() const { return tag_; }
  bool is_none() const { return tag_ == Tag::None; }
  bool is_bool() const { return tag_ == Tag::Bool; }
  bool is_small_int() const { return tag_ == Tag::Int; }
  bool is_float() const { return tag_ == Tag::Float; }
  bool is_object() const { return tag_ == Tag::Object; }
  bool is_kind(Kind k) const;
  // An int of any size.
  bool is_int() const { return tag_ == Tag::Int || is_kind(Kind::BigInt); }
  bool is_str() const { return is_kind(Kind::String); }
  bool is_list() const { return is_kind(Kind::List); }
  bool is_tuple() const { return is_kind(Kind::Tuple); }
  bool is_dict() const { return is_kind(Kind::Dict); }

  bool as_bool() const { return i_ != 0; }
  int64_t as_small_int() const { return i_; }
  double as_float() const { return f_; }
  Object* obj() const { return o_; }

  // The text of a string value (empty for anything else).
  std::string_view str() const;
  // A host value of type T, or null.
  template <class T>
  T* downcast() const;

  // Identity: same tag and payload (floats compare by bits).
  bool same(Value o) const { return tag_ == o.tag_ && i_ == o.i_; }

 private:
  Tag tag_;
  union {
    int64_t i_;
    double f_;
    Object* o_;
  };
};

class Object {
 public:
  explicit Object(Kind k) : kind_(k) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  Kind kind() const { return kind_; }
  bool frozen() const { return frozen_; }
  void set_frozen() { frozen_ = true; }

 private:
  Kind kind_;
  bool frozen_ = false;
};

inline bool Value::is_kind(Kind k) const { return tag_ == Tag::Object && o_->kind() == k; }

// The operators a host type may answer.
enum class BinOp : uint8_t {
  Add,
  Sub,
  Mul,
  Div,
  FloorDiv,
  Mod,
  BitAnd,
  BitOr,
  BitXor,
  Shl,
  Shr,
  In,
};
std::string_view binop_text(BinOp op);

// A host operator's answer: a result, "ask the other operand", or "this
// operation is not supported" (the library's error, without asking further).
struct BinaryReply {
  enum class State : uint8_t { Done, Declined, Unsupported } state = State::Declined;
  Value value;
  static BinaryReply done(Value v) { return {State::Done, v}; }
  static BinaryReply declined() { return {State::Declined, {}}; }
  static BinaryReply unsupported() { return {State::Unsupported, {}}; }
};

// The base of every value type of the program's own. Each operation has a
// default that gives the library's behaviour for an unsupported operation.
// Operations may raise errors with fail(); they run on the heap of the running
// evaluation, which they get as an argument where they make values.
class HostValue : public Object {
 public:
  HostValue() : Object(Kind::Host) {}
  virtual std::string_view type_name() const = 0;
  virtual void repr(std::string& out) const;
  virtual void str(std::string& out) const { repr(out); }
  virtual bool truth() const { return true; }
  // Called only for another value that is not this very one.
  virtual bool equals(Value other) const;
  // Null when the type is not hashable.
  virtual std::optional<uint64_t> hash() const { return std::nullopt; }
  // Null when there is no such attribute.
  virtual std::optional<Value> get_attr(std::string_view name, Heap& heap) const;
  virtual bool has_attr(std::string_view name) const;
  virtual std::vector<std::string> dir_attr() const { return {}; }
  // False when the type takes no assignment to that name (the library then
  // raises its own error); a type with its own messages calls fail().
  virtual bool set_attr(std::string_view name, Value value, Heap& heap);
  virtual std::optional<Value> negate(Heap& heap) const;
  // `this op other` (reversed false) or `other op this` (reversed true).
  virtual BinaryReply binary(BinOp op, Value other, bool reversed, Heap& heap) const;
  // Values this one refers to, so that freezing reaches them.
  virtual void children(std::vector<Value>& out) const { (void)out; }
};

template <class T>
T* Value::downcast() const {
  if (!is_kind(Kind::Host)) return nullptr;
  return dynamic_cast<T*>(static_cast<HostValue*>(o_));
}

// A heap: owns objects and counts the bytes they use. While an evaluation runs
// it may carry a limit, which is checked before each allocation.
class Heap {
 public:
  Heap();
  ~Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  template <class T, class... Args>
  T* make(Args&&... args) {
    charge(sizeof(T) + kObjectOverhead);
    T* p = new T(std::forward<Args>(args)...);
    adopt(p);
    return p;
  }

  // Counts bytes about to be allocated; raises the heap-limit error first
  // when they would go past the limit.
  void charge(size_t bytes);
  // Counts bytes given back (a buffer that grew and left its old one).
  void release(size_t bytes);

  size_t allocated_bytes() const { return current_; }
  size_t peak_bytes() const { return peak_; }
  // 0 means no limit.
  void set_limit(size_t bytes) { limit_ = bytes; }
  size_t limit() const { return limit_; }

  // Keeps something (a frozen module of another heap) alive while this heap is.
  void keep_alive(std::shared_ptr<const void> other);

  // Making values.
  Value str(std::string_view text);
  Value str(const char* text) { return str(std::string_view(text)); }
  // Takes the text over instead of copying it.
  Value str(std::string&& text);
  Value bytes(std::string_view data);
  Value bytes(std::string&& data);
  Value list(std::vector<Value> items = {});
  Value tuple(std::vector<Value> items);
  Value dict();
  // An int of any size from its decimal text (an optional sign and digits).
  Value int_from_decimal(std::string_view text);
  Value integer(int64_t i) { return Value::small_int(i); }
  Value floating(double f) { return Value::floating(f); }
  template <class T, class... Args>
  Value host(Args&&... args) {
    return Value::object(make<T>(std::forward<Args>(args)...));
  }

 private:
  static constexpr size_t kObjectOverhead = 16;
  void adopt(Object* o);

  std::vector<Object*> objects_;
  std::vector<std::shared_ptr<const void>> kept_;
  size_t current_ = 0;
  size_t peak_ = 0;
  size_t limit_ = 0;
};

// Reading values, for the host.
std::string_view type_name(Value v);
std::string repr(Value v);
// As `str()`: a string's bare text, anything else as its repr.
std::string to_str(Value v);
// Appends a repr to out; host types use it for the values they hold.
void repr_into(std::string& out, Value v);
bool truth(Value v);
// `a == b` as the language defines it (may raise an error for deep values).
bool equals(Value a, Value b);
// An int's value if it fits in 64 bits.
std::optional<int64_t> to_int64(Value v);
// The nearest float to an int (halves to even, infinite past the float range)
// or a float itself; none for anything else, booleans included.
std::optional<double> as_number(Value v);
// A list's or tuple's elements in order (empty for other values).
std::vector<Value> sequence_items(Value v);
// A dict's entries in order (empty for other values).
std::vector<std::pair<Value, Value>> dict_entries(Value v);
// Sets a dict entry (raises an error for a frozen dict or an unhashable key).
void dict_set(Value dict, Value key, Value value, Heap& heap);
// Appends to a list (raises an error for a frozen list).
void list_append(Value list, Value item, Heap& heap);

}  // namespace tarnwick::starlark
