#pragma once
// The Starlark interpreter's embedding API: parse a script in a dialect,
// evaluate it as a module with its own heap under tick and heap limits,
// freeze it, and call its functions from later evaluations.
//
// A host's usual round:
//   Globals g = GlobalsBuilder().standard().add(engine_functions).build();  // once
//   auto prog = parse(name, text, Dialect::script_host());
//   Module m; Evaluator ev(m); ev.set_max_ticks(..); ev.set_max_heap(..);
//   ev.eval_module(std::move(*prog), g);  then  auto frozen = std::move(m).freeze();
// and for each call of one of its functions:
//   Module call; call.keep_alive(*frozen); Evaluator cev(call); (limits);
//   cev.set_context(&host_record); cev.call(*frozen->get("on_tick"), {self});
//   then call.peak_bytes() / allocated_bytes() tell what the call used.
// Failures come back as Error values; Error::to_string() is the one-line
// "file:line:col: message" form.
//
// Native functions and host value operations run inside an evaluation: making
// values on its heap may raise the heap-limit error as a C++ exception of type
// Error, which the library catches at the evaluation's edge. Such code must
// therefore hold its resources in RAII types. Their own failures are returned
// (natives) or raised with fail() (host value operations).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/starlark/value.h"

namespace tarnwick::starlark {

// Which parts of the language a script may use.
struct Dialect {
  bool enable_def = true;
  bool enable_lambda = true;
  bool enable_load = false;
  bool enable_keyword_only = true;
  bool enable_positional_only = false;
  bool enable_top_level_statements = true;
  bool enable_f_strings = true;
  // Annotations are parsed; when checked, unknown type names fail the load and
  // parameters and results are tested at run time.
  bool check_types = true;

  // The dialect of actor scripts: everything above as set.
  static Dialect script_host() { return Dialect{}; }
  // Plain Starlark: no f-strings, annotations not checked.
  static Dialect standard();
};

struct ProgramData;

// A parsed script. It can be evaluated once.
class Program {
 public:
  explicit Program(std::shared_ptr<ProgramData> d) : data_(std::move(d)) {}
  const std::string& file() const;
  const std::shared_ptr<ProgramData>& data() const { return data_; }

 private:
  std::shared_ptr<ProgramData> data_;
};

// What parse() accepts beyond the dialect.
struct ParseOptions {
  // The longest script text accepted, in bytes; a longer one is refused
  // before any of it is read. Parsing takes at most about 140 bytes of memory
  // per byte of text (its syntax tree lives as long as the Program and the
  // modules and functions made from it), so the default bounds it near 35 MiB.
  size_t max_source_bytes = size_t(256) << 10;
};

Expected<Program, Error> parse(std::string_view file_name, std::string_view text, const Dialect& dialect);
Expected<Program, Error> parse(std::string_view file_name, std::string_view text, const Dialect& dialect,
                               const ParseOptions& options);

class NativeCall;
using NativeFn = std::function<Expected<Value, std::string>(NativeCall&)>;

// A parameter of a native function. Every parameter may be passed by position
// or by name.
struct NativeParam {
  enum class Type : uint8_t { Any, Str, Int };
  std::string name;
  Type type = Type::Any;
  bool optional = false;  // an absent optional parameter reads as none()
};

struct NativeSpec {
  std::string name;
  std::string doc;
  std::vector<NativeParam> params;
  bool rest = false;  // takes further positional arguments (*args)
  std::string result_type;
  NativeFn fn;
};

struct GlobalsData;

// A frozen, shareable set of global names: the standard built-ins and the
// host's native functions.
class Globals {
 public:
  explicit Globals(std::shared_ptr<const GlobalsData> d) : data_(std::move(d)) {}
  const std::shared_ptr<const GlobalsData>& data() const { return data_; }
  // Null when there is no such name.
  std::optional<Value> get(std::string_view name) const;
  std::vector<std::string> names() const;
  // The doc string of a native function of the set (none for other names).
  std::optional<std::string> doc(std::string_view name) const;

 private:
  std::shared_ptr<const GlobalsData> data_;
};

class GlobalsBuilder {
 public:
  GlobalsBuilder();
  ~GlobalsBuilder();
  // The language's standard built-in functions and types.
  GlobalsBuilder& standard();
  GlobalsBuilder& native(NativeSpec spec);
  // A native function value that is not a global (for a host value's
  // attributes); it lives as long as the built globals do.
  Value make_native(NativeSpec spec);
  // Any other global value, made on heap().
  GlobalsBuilder& set(std::string name, Value value);
  Heap& heap();
  // Adds every name of an already built set (the host's engine functions).
  GlobalsBuilder& add(const Globals& other);
  // A host type name that annotations may use ("vec3").
  GlobalsBuilder& type_name(std::string name);
  Globals build();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ModuleData;

// A module frozen after its evaluation; its values stay alive while any copy of
// this handle does, or any heap that keeps it alive.
class FrozenModule {
 public:
  explicit FrozenModule(std::shared_ptr<const ModuleData> d) : data_(std::move(d)) {}
  std::vector<std::string> public_names() const;
  Expected<Value, Error> get(std::string_view name) const;
  const std::shared_ptr<const ModuleData>& data() const { return data_; }

 private:
  std::shared_ptr<const ModuleData> data_;
};

// A module being made: its own heap and its top-level names.
class Module {
 public:
  Module();
  ~Module();
  Module(Module&&) noexcept;
  Module& operator=(Module&&) noexcept;

  Heap& heap();
  size_t allocated_bytes() const;
  size_t peak_bytes() const;
  std::vector<std::string> public_names() const;
  std::optional<Value> get(std::string_view name) const;
  // Makes a frozen value (another module's) usable from this module's heap.
  void keep_alive(const FrozenModule& other);
  // Freezes everything reachable from the module's names; the module is left
  // empty.
  Expected<FrozenModule, Error> freeze() &&;

  const std::shared_ptr<ModuleData>& data() const { return data_; }

 private:
  std::shared_ptr<ModuleData> data_;
};

class Evaluator {
 public:
  explicit Evaluator(Module& module);
  ~Evaluator();
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // Limits on each evaluation (eval_module or call); 0 is refused. The tick
  // budget starts afresh with each; the heap limit bounds the module's heap.
  Expected<void, Error> set_max_ticks(uint64_t ticks);
  Expected<void, Error> set_max_heap(uint64_t bytes);
  // Ticks of the latest evaluation.
  uint64_t ticks_used() const;

  // A slot for the host's data, read back by native functions.
  template <class T>
  void set_context(T* p) {
    context_ = p;
    context_type_ = std::type_index(typeid(T));
  }

  Expected<void, Error> eval_module(Program program, const Globals& globals);
  Expected<Value, Error> call(Value function, const std::vector<Value>& args);

  // Internal state (the interpreter's own).
  struct State;
  State& state() { return *state_; }
  void* context_ptr(std::type_index t) const { return context_ && t == context_type_ ? context_ : nullptr; }

 private:
  std::unique_ptr<State> state_;
  void* context_ = nullptr;
  std::type_index context_type_ = std::type_index(typeid(void));
};

// What a native function sees: its bound arguments, the heap to make values
// on, and the evaluator's context.
class NativeCall {
 public:
  NativeCall(Evaluator& ev, Heap& heap, const Value* args, const bool* given, size_t nargs, std::vector<Value> rest)
      : ev_(ev), heap_(heap), args_(args), given_(given), nargs_(nargs), rest_(std::move(rest)) {}
  // The parameters in declared order (none() for an absent optional one).
  Value arg(size_t i) const { return i < nargs_ ? args_[i] : Value(); }
  // Whether the caller passed parameter i (an explicit None counts).
  bool has_arg(size_t i) const { return i < nargs_ && given_[i]; }
  const std::vector<Value>& rest() const { return rest_; }
  Heap& heap() { return heap_; }
  template <class T>
  T* context() const {
    return static_cast<T*>(ev_.context_ptr(std::type_index(typeid(T))));
  }
  Evaluator& evaluator() { return ev_; }
  // Calls a script function from inside a native one; its error comes back
  // as a value (the caller decides whether to raise it).
  Expected<Value, Error> call(Value fn, const std::vector<Value>& args);

 private:
  Evaluator& ev_;
  Heap& heap_;
  const Value* args_;
  const bool* given_;
  size_t nargs_;
  std::vector<Value> rest_;
};

}  // namespace tarnwick::starlark
