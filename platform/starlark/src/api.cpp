// The embedding API over the interpreter's internals.

#include <fmt/format.h>

#include <new>

#include "internal.h"
#include "lexer.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::starlark {

Dialect Dialect::standard() {
  Dialect d;
  d.enable_f_strings = false;
  d.check_types = false;
  return d;
}

const std::string& Program::file() const { return data_->file; }

Expected<Program, Error> parse(std::string_view file_name, std::string_view text, const Dialect& dialect) {
  return parse(file_name, text, dialect, ParseOptions{});
}

Expected<Program, Error> parse(std::string_view file_name, std::string_view text, const Dialect& dialect,
                               const ParseOptions& options) {
  if (text.size() > options.max_source_bytes) {
    Error e;
    e.message = fmt::format("the script is {} bytes long, more than the {} it may be", text.size(),
                            options.max_source_bytes);
    e.span = Span{std::string(file_name), 1, 1, 1, 1};
    return unexpected(std::move(e));
  }
  try {
    return Program(parse_program(file_name, text, dialect));
  } catch (Error& e) {
    return unexpected(std::move(e));
  }
}

namespace {
void freeze_values(std::vector<Value> stack);
}
void set_text_limit(size_t bytes);
size_t text_limit();

// ---- globals ----

std::optional<Value> Globals::get(std::string_view name) const {
  auto it = data_->map.find(std::string(name));
  if (it == data_->map.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Globals::names() const {
  std::vector<std::string> out;
  for (auto& e : data_->entries) out.push_back(e.first);
  return out;
}

std::optional<std::string> Globals::doc(std::string_view name) const {
  auto v = get(name);
  if (!v || !v->is_kind(Kind::Native)) return std::nullopt;
  auto* n = static_cast<NativeObj*>(v->obj());
  if (!n->spec) return std::nullopt;
  return n->spec->doc;
}

struct GlobalsBuilder::Impl {
  std::shared_ptr<GlobalsData> data = std::make_shared<GlobalsData>();
  Impl() { data->heap = std::make_shared<Heap>(); }
  void put(const std::string& name, Value v) {
    auto it = data->map.find(name);
    if (it != data->map.end()) {
      it->second = v;
      for (auto& e : data->entries) {
        if (e.first == name) e.second = v;
      }
      return;
    }
    data->map.emplace(name, v);
    data->entries.emplace_back(name, v);
  }
};

GlobalsBuilder::GlobalsBuilder() : impl_(std::make_unique<Impl>()) {}
GlobalsBuilder::~GlobalsBuilder() = default;

GlobalsBuilder& GlobalsBuilder::standard() {
  impl_->put("None", Value());
  impl_->put("True", Value::boolean(true));
  impl_->put("False", Value::boolean(false));
  for (const BuiltinEntry& b : builtin_functions()) {
    auto* n = impl_->data->heap->make<NativeObj>();
    n->name = b.name;
    n->builtin = b.fn;
    n->set_frozen();
    impl_->put(b.name, Value::object(n));
  }
  return *this;
}

GlobalsBuilder& GlobalsBuilder::native(NativeSpec spec) {
  auto* n = impl_->data->heap->make<NativeObj>();
  n->name = spec.name;
  std::string name = spec.name;
  n->spec = std::make_shared<const NativeSpec>(std::move(spec));
  n->set_frozen();
  impl_->put(name, Value::object(n));
  return *this;
}

Value GlobalsBuilder::make_native(NativeSpec spec) {
  auto* n = impl_->data->heap->make<NativeObj>();
  n->name = spec.name;
  n->spec = std::make_shared<const NativeSpec>(std::move(spec));
  n->set_frozen();
  return Value::object(n);
}

GlobalsBuilder& GlobalsBuilder::set(std::string name, Value value) {
  impl_->put(name, value);
  return *this;
}

Heap& GlobalsBuilder::heap() { return *impl_->data->heap; }

GlobalsBuilder& GlobalsBuilder::add(const Globals& other) {
  for (auto& e : other.data()->entries) impl_->put(e.first, e.second);
  for (auto& t : other.data()->type_names) impl_->data->type_names.insert(t);
  impl_->data->included.push_back(other.data());
  return *this;
}

GlobalsBuilder& GlobalsBuilder::type_name(std::string name) {
  impl_->data->type_names.insert(std::move(name));
  return *this;
}

Globals GlobalsBuilder::build() {
  auto d = std::move(impl_->data);
  std::vector<Value> roots;
  for (auto& e : d->entries) roots.push_back(e.second);
  freeze_values(std::move(roots));
  impl_ = std::make_unique<Impl>();
  return Globals(std::move(d));
}

// ---- freezing ----

namespace {

// Freezes everything reachable from the roots with an explicit stack.
void freeze_values(std::vector<Value> stack) {
  std::vector<Value> kids;
  while (!stack.empty()) {
    Value v = stack.back();
    stack.pop_back();
    if (!v.is_object() || is_unset(v)) continue;
    Object* o = v.obj();
    if (o->frozen()) continue;
    o->set_frozen();
    switch (o->kind()) {
      case Kind::List:
        for (Value x : as_list(v)->items) stack.push_back(x);
        break;
      case Kind::Tuple:
        for (Value x : as_tuple(v)->items) stack.push_back(x);
        break;
      case Kind::Dict:
        for (auto& e : as_dict(v)->entries) {
          if (!e.live()) continue;
          stack.push_back(e.key);
          stack.push_back(e.value);
        }
        break;
      case Kind::Function: {
        auto* f = static_cast<FunctionObj*>(o);
        for (Value x : f->defaults) stack.push_back(x);
        for (CellObj* c : f->freevars) stack.push_back(Value::object(c));
        break;
      }
      case Kind::Cell: stack.push_back(static_cast<CellObj*>(o)->value); break;
      case Kind::BoundMethod: stack.push_back(static_cast<BoundMethodObj*>(o)->self); break;
      case Kind::Elems: stack.push_back(static_cast<ElemsObj*>(o)->source); break;
      case Kind::Host:
        kids.clear();
        static_cast<HostValue*>(o)->children(kids);
        for (Value x : kids) stack.push_back(x);
        break;
      default: break;
    }
  }
}

}  // namespace

// ---- modules ----

Module::Module() : data_(std::make_shared<ModuleData>()) { data_->heap = std::make_shared<Heap>(); }
Module::~Module() = default;
Module::Module(Module&&) noexcept = default;
Module& Module::operator=(Module&&) noexcept = default;

Heap& Module::heap() { return *data_->heap; }
size_t Module::allocated_bytes() const { return data_->heap->allocated_bytes(); }
size_t Module::peak_bytes() const { return data_->heap->peak_bytes(); }

namespace {
std::vector<std::string> public_of(const ModuleData& m) {
  std::vector<std::string> out;
  for (size_t i = 0; i < m.names.size(); ++i) {
    if (!m.names[i].empty() && m.names[i][0] != '_' && !is_unset(m.values[i])) out.push_back(m.names[i]);
  }
  return out;
}
}  // namespace

std::vector<std::string> Module::public_names() const { return public_of(*data_); }

std::optional<Value> Module::get(std::string_view name) const {
  auto it = data_->slot_of.find(std::string(name));
  if (it == data_->slot_of.end() || is_unset(data_->values[it->second])) return std::nullopt;
  return data_->values[it->second];
}

void Module::keep_alive(const FrozenModule& other) { data_->heap->keep_alive(other.data()); }

Expected<FrozenModule, Error> Module::freeze() && {
  try {
    freeze_values(data_->values);
  } catch (Error& e) {
    return unexpected(std::move(e));
  }
  data_->frozen = true;
  data_->heap->set_limit(0);
  std::shared_ptr<const ModuleData> d = std::move(data_);
  data_ = std::make_shared<ModuleData>();
  data_->heap = std::make_shared<Heap>();
  return FrozenModule(std::move(d));
}

std::vector<std::string> FrozenModule::public_names() const { return public_of(*data_); }

Expected<Value, Error> FrozenModule::get(std::string_view name) const {
  auto it = data_->slot_of.find(std::string(name));
  if (it == data_->slot_of.end() || is_unset(data_->values[it->second])) {
    Error e;
    e.message = text::escape_controls(fmt::format("the module has no name `{}`", excerpt(name)));
    return unexpected(std::move(e));
  }
  return data_->values[it->second];
}

// ---- evaluator ----

Evaluator::Evaluator(Module& module) : state_(std::make_unique<State>()) {
  state_->ev = this;
  // Frames are referred to while they run, so their storage never moves.
  state_->frames.reserve(kMaxCallDepth + 1);
  state_->module = module.data();
  state_->heap = state_->module->heap.get();
}

Evaluator::~Evaluator() = default;

Expected<void, Error> Evaluator::set_max_ticks(uint64_t ticks) {
  if (ticks == 0) {
    Error e;
    e.message = "the tick limit must be above 0";
    return unexpected(std::move(e));
  }
  state_->max_ticks = ticks;
  return {};
}

Expected<void, Error> Evaluator::set_max_heap(uint64_t bytes) {
  if (bytes == 0) {
    Error e;
    e.message = "the heap limit must be above 0";
    return unexpected(std::move(e));
  }
  state_->max_heap = bytes;
  return {};
}

uint64_t Evaluator::ticks_used() const { return state_->ticks; }

namespace {

// Applies the evaluator's heap limit for the length of one evaluation, to the
// heap and to the text that operations build before they allocate it.
struct LimitScope {
  Heap& heap;
  size_t saved;
  size_t saved_text;
  LimitScope(Heap& h, uint64_t limit) : heap(h), saved(h.limit()), saved_text(text_limit()) {
    heap.set_limit(limit ? size_t(limit) : kNoLimitCap);
    set_text_limit(heap.limit());
  }
  ~LimitScope() {
    heap.set_limit(saved);
    set_text_limit(saved_text);
  }
  // Without a limit a single evaluation still may not take more than this.
  static constexpr size_t kNoLimitCap = size_t(1) << 32;
};

Error out_of_memory() {
  Error e;
  e.message = "the evaluation ran out of memory";
  return e;
}

// Marks where the outermost evaluation starts on the stack.
// Also makes this evaluation the one that value walks on this thread charge.
struct StackScope {
  Evaluator::State& st;
  bool outer;
  Evaluator::State* saved_work = nullptr;
  explicit StackScope(Evaluator::State& s, const char* here) : st(s), outer(s.stack_base == nullptr) {
    if (outer) {
      // The tick budget is per evaluation: each load or call starts afresh.
      st.ticks = 0;
      st.units = 0;
      st.stack_base = here;
      saved_work = set_work_state(&st);
    }
  }
  ~StackScope() {
    if (outer) {
      st.stack_base = nullptr;
      set_work_state(saved_work);
    }
  }
};

}  // namespace

Expected<void, Error> Evaluator::eval_module(Program program, const Globals& globals) {
  State& st = *state_;
  ModuleData& m = *st.module;
  try {
    if (m.frozen) fail("the module is frozen");
    auto& prog = *program.data();
    if (prog.used) fail("a parsed program can be evaluated only once");
    if (m.program) fail("the module has already been evaluated");
    prog.used = true;
    m.program = program.data();
    m.globals = globals.data();
    resolve_program(prog, m, *globals.data());
    LimitScope limit(*st.heap, st.max_heap);
    char marker = 0;
    StackScope stack(st, &marker);
    Ctx cx{this, &st, st.heap};
    exec_toplevel(cx, m);
  } catch (Error& e) {
    locate(e, st);
    st.frames.clear();
    return unexpected(std::move(e));
  } catch (const std::bad_alloc&) {
    st.frames.clear();
    return unexpected(out_of_memory());
  }
  return {};
}

Expected<Value, Error> Evaluator::call(Value function, const std::vector<Value>& args) {
  State& st = *state_;
  try {
    LimitScope limit(*st.heap, st.max_heap);
    char marker = 0;
    StackScope stack(st, &marker);
    Ctx cx{this, &st, st.heap};
    Args a;
    a.pos = args.data();
    a.npos = args.size();
    return call_value(cx, function, a);
  } catch (Error& e) {
    locate(e, st);
    st.frames.clear();
    return unexpected(std::move(e));
  } catch (const std::bad_alloc&) {
    st.frames.clear();
    return unexpected(out_of_memory());
  }
}

Expected<Value, Error> NativeCall::call(Value fn, const std::vector<Value>& args) {
  Evaluator::State& st = ev_.state();
  size_t depth = st.frames.size();
  try {
    Ctx cx{&ev_, &st, &heap_};
    Args a;
    a.pos = args.data();
    a.npos = args.size();
    return call_value(cx, fn, a);
  } catch (Error& e) {
    locate(e, st);
    st.frames.resize(depth);
    return unexpected(std::move(e));
  }
}


}  // namespace tarnwick::starlark
