// The tree-walking evaluator: statements, expressions, calls and argument
// binding, with the tick budget and the call-depth limit.

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <new>

#include "internal.h"
#include "tarnwick/base/excerpt.h"

namespace tarnwick::starlark {

Span to_span(const ProgramData* prog, const Pos& p) {
  return Span{prog ? prog->file : std::string(), p.line, p.col, p.end_line ? p.end_line : p.line,
              p.end_col ? p.end_col : p.col};
}

void locate(Error& e, const Evaluator::State& st) {
  if (e.span.line != 0 || st.frames.empty()) return;
  for (size_t i = st.frames.size(); i-- > 0;) {
    const FrameRec& f = st.frames[i];
    if (f.pos && f.program) {
      e.span = to_span(f.program, *f.pos);
      return;
    }
  }
}

void fail_stack() { fail("the evaluation is nested too deep"); }

void fail_ticks(uint64_t max_ticks) {
  fail(fmt::format("the evaluation ran past its limit of {} ticks", max_ticks));
}

void settle_units(Evaluator::State& st) {
  uint64_t t = st.units / kUnitsPerTick;
  st.units %= kUnitsPerTick;
  if (t > st.max_ticks - std::min(st.ticks, st.max_ticks)) {
    st.ticks = st.max_ticks;
    fail_ticks(st.max_ticks);
  }
  st.ticks += t;
}

Value Ctx::str(std::string&& s) { return heap->str(std::move(s)); }

Value Ctx::call(Value fn, Args& args) { return call_value(*this, fn, args); }

Value Ctx::call_positional(Value fn, std::initializer_list<Value> a) {
  Args args;
  args.pos = a.begin();
  args.npos = a.size();
  return call_value(*this, fn, args);
}

namespace {

enum class Flow { Normal, Break, Continue, Return };

struct EvalFrame {
  Value* locals = nullptr;
  FunctionObj* fn = nullptr;
  FrameRec* rec = nullptr;
  Value result;
};

class Machine {
 public:
  explicit Machine(Ctx& cx) : cx_(cx), module_(*cx.st->module) {}

  Flow exec_block(std::vector<StmtPtr>& body, EvalFrame& f) {
    for (auto& sp : body) {
      Flow fl = exec(*sp, f);
      if (fl != Flow::Normal) return fl;
    }
    return Flow::Normal;
  }

  Flow exec(Stmt& s, EvalFrame& f) {
    cx_.tick();
    f.rec->pos = &s.pos;
    switch (s.kind) {
      case StmtKind::Expr: eval(*s.value, f); return Flow::Normal;
      case StmtKind::Assign: {
        Value v = eval(*s.value, f);
        if (s.annotation() && program_of(f).dialect.check_types && !type_matches(*s.annotation(), v)) {
          f.rec->pos = &s.pos;
          fail(fmt::format("`{}` must be {}, not {}", excerpt(s.target->name), type_text(*s.annotation()), value_type_name(v)));
        }
        assign(*s.target, v, f);
        return Flow::Normal;
      }
      case StmtKind::AugAssign: aug_assign(s, f); return Flow::Normal;
      case StmtKind::If:
        if (value_truth(eval(*s.value, f))) return exec_block(s.x().body, f);
        return exec_block(s.x().orelse, f);
      case StmtKind::For: return exec_for(s, f);
      case StmtKind::Return:
        f.result = s.value ? eval(*s.value, f) : Value();
        return Flow::Return;
      case StmtKind::Break: return Flow::Break;
      case StmtKind::Continue: return Flow::Continue;
      case StmtKind::Pass: return Flow::Normal;
      case StmtKind::Def: {
        Value fn = make_function(*s.x().code, f);
        store(s.x().def_binding, fn, f);
        return Flow::Normal;
      }
      case StmtKind::Load: fail("`load` is not supported");
    }
    return Flow::Normal;
  }

  Flow exec_for(Stmt& s, EvalFrame& f) {
    Value seq = eval(*s.value, f);
    Flow result = Flow::Normal;
    auto body = [&](Value x) -> bool {
      cx_.tick();
      assign(*s.target, x, f);
      Flow fl = exec_block(s.x().body, f);
      if (fl == Flow::Break) return false;
      if (fl == Flow::Return) {
        result = Flow::Return;
        return false;
      }
      return true;
    };
    if (seq.is_kind(Kind::Range)) {
      auto* r = static_cast<RangeObj*>(seq.obj());
      uint64_t n = r->length();
      for (uint64_t i = 0; i < n; ++i) {
        if (!body(Value::small_int(r->at(i)))) break;
      }
      return result;
    }
    Iter it(cx_, seq);
    Value x;
    while (it.next(x)) {
      if (!body(x)) break;
    }
    return result;
  }

  void aug_assign(Stmt& s, EvalFrame& f) {
    Expr& t = *s.target;
    if (t.kind == ExprKind::Name) {
      Value old = load(t, f);
      Value rhs = eval(*s.value, f);
      f.rec->pos = &s.pos;
      store(t.binding, augmented(s.op, old, rhs), f);
    } else if (t.kind == ExprKind::Index) {
      Value obj = eval(*t.a, f);
      Value key = eval(*t.b, f);
      f.rec->pos = &t.pos;
      Value old = index_get(cx_, obj, key);
      Value rhs = eval(*s.value, f);
      f.rec->pos = &s.pos;
      Value nv = augmented(s.op, old, rhs);
      index_set(cx_, obj, key, nv);
    } else {
      Value obj = eval(*t.a, f);
      f.rec->pos = &t.pos;
      Value old = attr_get(cx_, obj, t.value);
      Value rhs = eval(*s.value, f);
      f.rec->pos = &s.pos;
      Value nv = augmented(s.op, old, rhs);
      attr_set(cx_, obj, t.name, nv);
    }
  }

  // `x += y` on a list extends it and `x |= y` on a dict updates it, in
  // place, as the language says: every name for the value sees the change.
  Value augmented(Op op, Value old, Value rhs) {
    if (op == Op::Add && old.is_list()) {
      list_extend(cx_, old, rhs);
      return old;
    }
    if (op == Op::BitOr && old.is_dict() && rhs.is_dict()) {
      check_mutable(old, "dict");
      auto* d = as_dict(old);
      for (auto& e : dict_entries(rhs)) {
        cx_.work(1);
        d->set(*cx_.heap, e.first, key_hash(e.first), e.second);
      }
      return old;
    }
    return arith(op, old, rhs);
  }

  Value arith(Op op, Value a, Value b) {
    if (a.is_small_int() && b.is_small_int()) {
      int64_t x = a.as_small_int(), y = b.as_small_int(), r;
      switch (op) {
        case Op::Add:
          if (!__builtin_add_overflow(x, y, &r)) return Value::small_int(r);
          break;
        case Op::Sub:
          if (!__builtin_sub_overflow(x, y, &r)) return Value::small_int(r);
          break;
        case Op::Mul:
          if (!__builtin_mul_overflow(x, y, &r)) return Value::small_int(r);
          break;
        case Op::Lt: return Value::boolean(x < y);
        case Op::Le: return Value::boolean(x <= y);
        case Op::Gt: return Value::boolean(x > y);
        case Op::Ge: return Value::boolean(x >= y);
        case Op::Eq: return Value::boolean(x == y);
        case Op::Ne: return Value::boolean(x != y);
        default: break;
      }
    }
    return binary_op(cx_, op, a, b);
  }

  void assign(Expr& t, Value v, EvalFrame& f) {
    switch (t.kind) {
      case ExprKind::Name: store(t.binding, v, f); return;
      case ExprKind::Index: {
        Value obj = eval(*t.a, f);
        Value key = eval(*t.b, f);
        f.rec->pos = &t.pos;
        index_set(cx_, obj, key, v);
        return;
      }
      case ExprKind::Dot: {
        Value obj = eval(*t.a, f);
        f.rec->pos = &t.pos;
        attr_set(cx_, obj, t.name, v);
        return;
      }
      case ExprKind::Tuple:
      case ExprKind::List: {
        f.rec->pos = &t.pos;
        int64_t n = v.is_str() || v.is_kind(Kind::Bytes) ? -1 : iter_len(v);
        if (n < 0) fail(fmt::format("can't unpack a value of type {}", value_type_name(v)));
        if (size_t(n) != t.x().items.size()) {
          fail(fmt::format("can't unpack {} values into {} targets", n, t.x().items.size()));
        }
        std::vector<Value> items;
        items.reserve(size_t(n));
        for_each(cx_, v, [&](Value x) { items.push_back(x); });
        for (size_t i = 0; i < items.size(); ++i) assign(*t.x().items[i], items[i], f);
        return;
      }
      default: fail("can't assign to this expression");
    }
  }

  void store(const Binding& b, Value v, EvalFrame& f) {
    switch (b.scope) {
      case Scope::Local: f.locals[b.index] = v; return;
      case Scope::Cell: {
        auto* c = static_cast<CellObj*>(f.locals[b.index].obj());
        c->value = v;
        c->bound = true;
        return;
      }
      case Scope::Free: {
        CellObj* c = f.fn->freevars[b.index];
        c->value = v;
        c->bound = true;
        return;
      }
      case Scope::Global:
        if (module_.frozen) fail("can't assign to a global of a frozen module");
        module_.values[b.index] = v;
        return;
      default: fail("can't assign to a built-in name");
    }
  }

  Value load(Expr& e, EvalFrame& f) {
    const Binding& b = e.binding;
    switch (b.scope) {
      case Scope::Local: {
        Value v = f.locals[b.index];
        if (is_unset(v)) {
          f.rec->pos = &e.pos;
          fail(fmt::format("local variable `{}` is referenced before assignment", excerpt(e.name)));
        }
        return v;
      }
      case Scope::Cell: {
        auto* c = static_cast<CellObj*>(f.locals[b.index].obj());
        if (!c->bound) {
          f.rec->pos = &e.pos;
          fail(fmt::format("local variable `{}` is referenced before assignment", excerpt(e.name)));
        }
        return c->value;
      }
      case Scope::Free: {
        CellObj* c = f.fn->freevars[b.index];
        if (!c->bound) {
          f.rec->pos = &e.pos;
          fail(fmt::format("variable `{}` is referenced before assignment", excerpt(e.name)));
        }
        return c->value;
      }
      case Scope::Global: {
        Value v = f.fn ? f.fn->module->values[b.index] : module_.values[b.index];
        if (is_unset(v)) {
          f.rec->pos = &e.pos;
          fail(fmt::format("global variable `{}` is referenced before assignment", excerpt(e.name)));
        }
        return v;
      }
      case Scope::Predeclared: return e.value;
      case Scope::Unresolved: break;
    }
    fail(fmt::format("name `{}` is not resolved", excerpt(e.name)));
  }

  Value make_function(FunctionCode& code, EvalFrame& f) {
    auto* fn = cx_.heap->make<FunctionObj>();
    // Share ownership of the code through the program that holds it.
    fn->code = std::shared_ptr<FunctionCode>(module_of(f)->program, &code);
    fn->module = module_of(f);
    for (auto& p : code.params) {
      if (p.default_value) fn->defaults.push_back(eval(*p.default_value, f));
    }
    cx_.heap->charge(code.freevars.size() * sizeof(void*) + fn->defaults.size() * sizeof(Value));
    for (auto& fv : code.freevars) {
      if (fv.scope == Scope::Cell) {
        fn->freevars.push_back(static_cast<CellObj*>(f.locals[fv.index].obj()));
      } else {
        fn->freevars.push_back(f.fn->freevars[fv.index]);
      }
    }
    return Value::object(fn);
  }

  ModuleData* module_of(EvalFrame& f) { return f.fn ? f.fn->module : &module_; }
  const ProgramData& program_of(EvalFrame& f) { return *module_of(f)->program; }

  Value eval(Expr& e, EvalFrame& f) {
    switch (e.kind) {
      case ExprKind::Literal: return e.value;
      case ExprKind::Name: return load(e, f);
      case ExprKind::Binary: {
        Value a = eval(*e.a, f);
        Value b = eval(*e.b, f);
        f.rec->pos = &e.pos;
        return arith(e.op, a, b);
      }
      case ExprKind::And: {
        Value a = eval(*e.a, f);
        return value_truth(a) ? eval(*e.b, f) : a;
      }
      case ExprKind::Or: {
        Value a = eval(*e.a, f);
        return value_truth(a) ? a : eval(*e.b, f);
      }
      case ExprKind::Unary: {
        Value a = eval(*e.a, f);
        if (e.op == Op::Not) return Value::boolean(!value_truth(a));
        f.rec->pos = &e.pos;
        return unary_op(cx_, e.op, a);
      }
      case ExprKind::Cond: return value_truth(eval(*e.b, f)) ? eval(*e.a, f) : eval(*e.x().c, f);
      case ExprKind::Tuple: {
        std::vector<Value> items;
        items.reserve(e.x().items.size());
        for (auto& i : e.x().items) items.push_back(eval(*i, f));
        return cx_.tuple(std::move(items));
      }
      case ExprKind::List: {
        std::vector<Value> items;
        items.reserve(e.x().items.size());
        for (auto& i : e.x().items) items.push_back(eval(*i, f));
        return cx_.list(std::move(items));
      }
      case ExprKind::Dict: {
        Value d = cx_.heap->dict();
        auto& items = e.x().items;
        for (size_t i = 0; i < items.size(); i += 2) {
          Value k = eval(*items[i], f);
          Value v = eval(*items[i + 1], f);
          f.rec->pos = &items[i]->pos;
          uint64_t h = key_hash(k);
          if (as_dict(d)->find(k, h)) fail(fmt::format("duplicate key {} in a dict literal", excerpt(repr(k))));
          as_dict(d)->set(*cx_.heap, k, h, v);
        }
        return d;
      }
      case ExprKind::Index: {
        Value obj = eval(*e.a, f);
        Value key = eval(*e.b, f);
        f.rec->pos = &e.pos;
        return index_get(cx_, obj, key);
      }
      case ExprKind::Slice: {
        Value obj = eval(*e.a, f);
        Value lo = e.b ? eval(*e.b, f) : Value();
        Value hi = e.x().c ? eval(*e.x().c, f) : Value();
        Value st = e.x().d ? eval(*e.x().d, f) : Value();
        f.rec->pos = &e.pos;
        return slice_get(cx_, obj, lo, hi, st);
      }
      case ExprKind::Dot: {
        Value obj = eval(*e.a, f);
        f.rec->pos = &e.pos;
        return attr_get(cx_, obj, e.value);
      }
      case ExprKind::Call: return eval_call(e, f);
      case ExprKind::Lambda: return make_function(*e.x().code, f);
      case ExprKind::ListComp: {
        Value out = cx_.list({});
        unbind(e.x().slots, f);
        comprehension(e, f, 0, out);
        return out;
      }
      case ExprKind::DictComp: {
        Value out = cx_.heap->dict();
        unbind(e.x().slots, f);
        comprehension(e, f, 0, out);
        return out;
      }
      case ExprKind::FString: {
        std::string s;
        for (auto& p : e.x().parts) {
          s += p.text;
          if (p.expr) {
            Value v = eval(*p.expr, f);
            if (p.conversion == 'r') {
              value_repr(s, v);
            } else {
              value_str(s, v);
            }
          }
        }
        return cx_.str(std::move(s));
      }
    }
    return Value();
  }

  // A comprehension's variables start unbound each time it runs; one that
  // closures capture gets a cell of its own.
  void unbind(const std::vector<uint32_t>& slots, EvalFrame& f) {
    for (uint32_t s : slots) {
      Value v = f.locals[s];
      if (v.is_kind(Kind::Cell) && !is_unset(v)) {
        f.locals[s] = Value::object(cx_.heap->make<CellObj>());
      } else {
        f.locals[s] = unset();
      }
    }
  }

  void comprehension(Expr& e, EvalFrame& f, size_t ci, Value out) {
    check_stack(*cx_.st);
    if (ci == e.x().clauses.size()) {
      if (e.kind == ExprKind::ListComp) {
        list_append(out, eval(*e.a, f), *cx_.heap);
      } else {
        Value k = eval(*e.a, f);
        Value v = eval(*e.b, f);
        f.rec->pos = &e.a->pos;
        as_dict(out)->set(*cx_.heap, k, key_hash(k), v);
      }
      return;
    }
    Clause& c = e.x().clauses[ci];
    if (c.is_if) {
      if (value_truth(eval(*c.expr, f))) comprehension(e, f, ci + 1, out);
      return;
    }
    Value seq = eval(*c.expr, f);
    Iter it(cx_, seq);
    Value x;
    while (it.next(x)) {
      cx_.tick();
      assign(*c.target, x, f);
      comprehension(e, f, ci + 1, out);
    }
  }

  Value eval_call(Expr& e, EvalFrame& f) {
    // A method call `x.m(...)` skips making the bound method.
    Value fn;
    Value self;
    const MethodEntry* method = nullptr;
    if (e.a->kind == ExprKind::Dot) {
      Value obj = eval(*e.a->a, f);
      method = find_method(obj, e.a->name);
      if (method) {
        self = obj;
      } else {
        f.rec->pos = &e.a->pos;
        fn = attr_get(cx_, obj, e.a->value);
      }
    } else {
      fn = eval(*e.a, f);
    }
    alignas(Value) unsigned char pos_raw[8 * sizeof(Value)];
    Value* pos_buf = reinterpret_cast<Value*>(pos_raw);
    std::vector<Value> pos_vec;
    std::vector<std::pair<Value, Value>> named;
    size_t npos = 0;
    bool simple = true;
    auto& call_args = e.x().args;
    for (auto& a : call_args) {
      if (a.kind != Arg::Positional) simple = false;
    }
    Args args;
    if (simple && call_args.size() <= 8) {
      for (auto& a : call_args) new (&pos_buf[npos++]) Value(eval(*a.value, f));
      args.pos = pos_buf;
      args.npos = npos;
    } else {
      for (auto& a : call_args) {
        switch (a.kind) {
          case Arg::Positional: pos_vec.push_back(eval(*a.value, f)); break;
          case Arg::Named: named.emplace_back(a.name_value, eval(*a.value, f)); break;
          case Arg::Star: {
            Value v = eval(*a.value, f);
            f.rec->pos = &a.value->pos;
            if (!v.is_list() && !v.is_tuple() && !v.is_kind(Kind::Range) && !v.is_dict() &&
                !v.is_kind(Kind::Elems)) {
              fail(fmt::format("argument after * must be iterable, not {}", value_type_name(v)));
            }
            int64_t n = iter_len(v);
            check_room(cx_, uint64_t(n));
            pos_vec.reserve(pos_vec.size() + size_t(n));
            for_each(cx_, v, [&](Value x) { pos_vec.push_back(x); });
            break;
          }
          case Arg::StarStar: {
            Value v = eval(*a.value, f);
            f.rec->pos = &a.value->pos;
            if (!v.is_dict()) fail(fmt::format("argument after ** must be a dict, not {}", value_type_name(v)));
            check_room(cx_, as_dict(v)->size(), 2 * sizeof(Value));
            // The dict's keys differ from each other: only the names written
            // in the call can clash with them.
            size_t written = named.size();
            for (auto& en : as_dict(v)->entries) {
              if (!en.live()) continue;
              if (!en.key.is_str()) fail("keywords after ** must be strings");
              cx_.work(written);
              for (size_t k = 0; k < written; ++k) {
                if (named[k].first.str() == en.key.str()) {
                  fail(fmt::format("argument `{}` is given twice", excerpt(en.key.str())));
                }
              }
              named.emplace_back(en.key, en.value);
            }
            break;
          }
        }
      }
      args.pos = pos_vec.data();
      args.npos = pos_vec.size();
      args.named = named.data();
      args.nnamed = named.size();
    }
    f.rec->pos = &e.pos;
    if (method) {
      cx_.tick();
      return method->fn(cx_, self, args);
    }
    return call_value(cx_, fn, args);
  }

  Ctx& cx_;
  ModuleData& module_;
};

[[noreturn, gnu::cold, gnu::noinline]] void fail_call_depth() {
  fail(fmt::format("the calls are nested more than {} deep", kMaxCallDepth));
}

struct FrameGuard {
  Evaluator::State& st;
  explicit FrameGuard(Evaluator::State& s, const FrameRec& r) : st(s) {
    if (st.frames.size() >= kMaxCallDepth) [[unlikely]] fail_call_depth();
    st.frames.push_back(r);
  }
  ~FrameGuard() { st.frames.pop_back(); }
};

std::string fn_name(const FunctionCode& c) { return c.name; }

// Adds the innermost running frame to an error passing out of it.
void add_frame(Error& e, Evaluator::State& st) {
  locate(e, st);
  const FrameRec& r = st.frames.back();
  starlark::Frame fr;
  fr.function = r.name ? *r.name : std::string();
  if (r.pos && r.program) fr.span = to_span(r.program, *r.pos);
  e.stack.insert(e.stack.begin(), std::move(fr));
}

void bind_args(Ctx& cx, FunctionObj* fn, Args& args, Value* locals) {
  const FunctionCode& code = *fn->code;
  size_t np = code.num_positional;
  const auto& params = code.params;
  // Positional arguments fill the positional parameters, then *args.
  size_t i = 0;
  for (; i < args.npos && i < np; ++i) locals[params[i].slot] = args.pos[i];
  if (i < args.npos) {
    if (code.args_index < 0) {
      fail(fmt::format("`{}` takes {} positional argument{} but {} were given", excerpt(fn_name(code)), np,
                       np == 1 ? "" : "s", args.npos));
    }
  }
  if (code.args_index >= 0) {
    std::vector<Value> rest(args.pos + i, args.pos + args.npos);
    cx.heap->charge(rest.size() * sizeof(Value));
    locals[params[size_t(code.args_index)].slot] = cx.tuple(std::move(rest));
  }
  Value kwargs;
  if (code.kwargs_index >= 0) {
    kwargs = cx.heap->dict();
    locals[params[size_t(code.kwargs_index)].slot] = kwargs;
  }
  for (size_t k = 0; k < args.nnamed; ++k) {
    std::string_view name = args.named[k].first.str();
    cx.work(params.size());
    bool found = false;
    for (const Param& p : params) {
      if ((p.kind == Param::Normal || p.kind == Param::KwOnly) && p.name == name) {
        if (!is_unset(locals[p.slot])) {
          fail(fmt::format("`{}` got more than one value for parameter `{}`", excerpt(fn_name(code)), excerpt(name)));
        }
        locals[p.slot] = args.named[k].second;
        found = true;
        break;
      }
    }
    if (!found) {
      if (kwargs.is_none()) {
        fail(fmt::format("`{}` got an unexpected named argument `{}`", excerpt(fn_name(code)), excerpt(name)));
      }
      Value key = args.named[k].first;
      as_dict(kwargs)->set(*cx.heap, key, key_hash(key), args.named[k].second);
    }
  }
  // Defaults, then the missing ones.
  size_t d = 0;
  for (const Param& p : params) {
    if (p.kind != Param::Normal && p.kind != Param::KwOnly) continue;
    bool has_default = p.default_value != nullptr;
    if (is_unset(locals[p.slot])) {
      if (!has_default) {
        fail(fmt::format("`{}` is missing the argument for parameter `{}`", excerpt(fn_name(code)), excerpt(p.name)));
      }
      locals[p.slot] = fn->defaults[d];
    }
    if (has_default) ++d;
  }
}

Value call_function(Ctx& cx, FunctionObj* fn, Args& args) {
  const FunctionCode& code = *fn->code;
  Evaluator::State& st = *cx.st;
  // Any function made by the same def or lambda counts (a closure that a
  // function makes anew and that calls its maker recurses just the same).
  for (const FrameRec& fr : st.frames) {
    if (fr.code == &code) fail(fmt::format("`{}` called itself; recursion is not allowed", excerpt(code.name)));
  }
  cx.tick();
  check_stack(st);
  FrameGuard guard(st, FrameRec{&code, fn, &code.name, &code.pos, fn->module->program.get()});
  // Locals live in this frame when few; only the slots in use are written.
  alignas(Value) unsigned char small[16 * sizeof(Value)];
  std::vector<Value> big;
  Value* locals;
  if (code.num_locals > 16) {
    big.assign(code.num_locals, unset());
    locals = big.data();
  } else {
    locals = reinterpret_cast<Value*>(small);
    for (uint32_t i = 0; i < code.num_locals; ++i) new (&locals[i]) Value(unset());
  }
  if (args.nnamed == 0 && args.npos == code.params.size() && code.args_index < 0 && code.kwargs_index < 0 &&
      code.num_kwonly == 0) {
    // Every parameter given by position: nothing to look up.
    for (size_t i = 0; i < args.npos; ++i) locals[code.params[i].slot] = args.pos[i];
  } else {
    bind_args(cx, fn, args, locals);
  }
  if (code.has_types) {
    for (const Param& p : code.params) {
      bool ok = true;
      if (p.type && p.kind == Param::Args) {
        for (Value x : as_tuple(locals[p.slot])->items) ok = ok && type_matches(*p.type, x);
      } else if (p.type && p.kind == Param::Kwargs) {
        for (auto& e : dict_entries(locals[p.slot])) ok = ok && type_matches(*p.type, e.second);
      } else if (p.type) {
        ok = type_matches(*p.type, locals[p.slot]);
      }
      if (!ok) {
        // Reported at the call.
        st.frames.back().pos = nullptr;
        fail(fmt::format("parameter `{}` of `{}` must be {}, not {}", excerpt(p.name), excerpt(code.name), type_text(*p.type),
                         value_type_name(locals[p.slot])));
      }
    }
  }
  for (uint32_t slot : code.cell_slots) {
    auto* c = cx.heap->make<CellObj>();
    if (!is_unset(locals[slot])) {
      c->value = locals[slot];
      c->bound = true;
    }
    locals[slot] = Value::object(c);
  }
  EvalFrame f;
  f.locals = locals;
  f.fn = fn;
  f.rec = &st.frames.back();
  Machine m(cx);
  Flow fl;
  try {
    fl = m.exec_block(const_cast<FunctionCode&>(code).body, f);
  } catch (Error& e) {
    add_frame(e, st);
    throw;
  }
  Value result = fl == Flow::Return ? f.result : Value();
  if (code.has_types && code.result_type && !type_matches(*code.result_type, result)) {
    fail(fmt::format("`{}` must return {}, not {}", excerpt(code.name), type_text(*code.result_type),
                     value_type_name(result)));
  }
  return result;
}

Value call_native(Ctx& cx, NativeObj* n, Args& args) {
  cx.tick();
  Evaluator::State& st = *cx.st;
  if (n->builtin) {
    FrameGuard guard(st, FrameRec{nullptr, n, &n->name, nullptr, nullptr});
    try {
      return n->builtin(cx, args);
    } catch (Error& e) {
      add_frame(e, st);
      throw;
    }
  }
  const NativeSpec& spec = *n->spec;
  size_t np = spec.params.size();
  // Few parameters bind in this frame; more use the heap of the process.
  alignas(Value) unsigned char bound_raw[8 * sizeof(Value)];
  bool given_small[8];
  std::vector<Value> bound_big;
  std::unique_ptr<bool[]> given_big;
  Value* bound;
  bool* given;
  if (np <= 8) {
    bound = reinterpret_cast<Value*>(bound_raw);
    given = given_small;
  } else {
    bound_big.resize(np);
    given_big.reset(new bool[np]);
    bound = bound_big.data();
    given = given_big.get();
  }
  for (size_t j = 0; j < np; ++j) new (&bound[j]) Value(unset());
  std::vector<Value> rest;
  for (size_t i = 0; i < args.npos; ++i) {
    if (i < np) {
      bound[i] = args.pos[i];
    } else if (spec.rest) {
      rest.push_back(args.pos[i]);
    } else {
      fail(fmt::format("`{}` takes at most {} argument{} ({} given)", spec.name, np, np == 1 ? "" : "s",
                       args.npos));
    }
  }
  for (size_t k = 0; k < args.nnamed; ++k) {
    std::string_view name = args.named[k].first.str();
    cx.work(np);
    size_t j = 0;
    while (j < np && spec.params[j].name != name) ++j;
    if (j == np) fail(fmt::format("`{}` has no parameter `{}`", spec.name, excerpt(name)));
    if (!is_unset(bound[j])) fail(fmt::format("`{}` got more than one value for parameter `{}`", spec.name, excerpt(name)));
    bound[j] = args.named[k].second;
  }
  for (size_t j = 0; j < np; ++j) {
    const NativeParam& p = spec.params[j];
    given[j] = !is_unset(bound[j]);
    if (!given[j]) {
      if (!p.optional) fail(fmt::format("`{}` is missing the argument for parameter `{}`", spec.name, p.name));
      bound[j] = Value();
      continue;
    }
    if (p.type == NativeParam::Type::Str && !bound[j].is_str()) {
      fail(fmt::format("parameter `{}` of `{}` must be str, not {}", p.name, spec.name, value_type_name(bound[j])));
    }
    if (p.type == NativeParam::Type::Int) {
      if (!bound[j].is_int()) {
        fail(fmt::format("parameter `{}` of `{}` must be int, not {}", p.name, spec.name, value_type_name(bound[j])));
      }
      if (!bound[j].is_small_int()) {
        fail(fmt::format("parameter `{}` of `{}` must fit in 64 bits", p.name, spec.name));
      }
    }
  }
  // Absent optional parameters read as None; has_arg tells them apart.
  FrameGuard guard(st, FrameRec{nullptr, n, &n->name, nullptr, nullptr});
  NativeCall call(*cx.ev, *cx.heap, bound, given, np, std::move(rest));
  try {
    auto r = spec.fn(call);
    if (!r) fail(r.error());
    return *r;
  } catch (Error& e) {
    add_frame(e, st);
    throw;
  }
}

}  // namespace

Value call_value(Ctx& cx, Value fn, Args& args) {
  if (fn.is_object()) {
    switch (fn.obj()->kind()) {
      case Kind::Function: return call_function(cx, static_cast<FunctionObj*>(fn.obj()), args);
      case Kind::Native: return call_native(cx, static_cast<NativeObj*>(fn.obj()), args);
      case Kind::BoundMethod: {
        cx.tick();
        auto* b = static_cast<BoundMethodObj*>(fn.obj());
        return b->method->fn(cx, b->self, args);
      }
      default: break;
    }
  }
  fail(fmt::format("a value of type {} can't be called", value_type_name(fn)));
}

void exec_toplevel(Ctx& cx, ModuleData& module) {
  FunctionCode& code = *module.program->toplevel;
  Evaluator::State& st = *cx.st;
  FrameGuard guard(st, FrameRec{&code, nullptr, &code.name, &code.pos, module.program.get()});
  std::vector<Value> locals(code.num_locals, unset());
  for (uint32_t slot : code.cell_slots) locals[slot] = Value::object(cx.heap->make<CellObj>());
  EvalFrame f;
  f.locals = locals.data();
  f.fn = nullptr;
  f.rec = &st.frames.back();
  Machine m(cx);
  try {
    m.exec_block(code.body, f);
  } catch (Error& e) {
    add_frame(e, st);
    throw;
  }
}

}  // namespace tarnwick::starlark
