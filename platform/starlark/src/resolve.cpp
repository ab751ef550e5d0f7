// Static resolution: every name becomes a local slot, a cell, a free
// variable, a global slot or a predeclared value before the module runs.

#include <fmt/format.h>

#include "internal.h"
#include "lexer.h"
#include "tarnwick/base/excerpt.h"

namespace tarnwick::starlark {

namespace {

struct FnScope {
  FunctionCode* code = nullptr;
  FnScope* parent = nullptr;
  bool toplevel = false;
  // blocks[0]: the function's own locals; later: comprehension blocks.
  std::vector<std::unordered_map<std::string, uint32_t>> blocks;
  std::vector<bool> cell;  // by slot
  std::unordered_map<std::string, uint32_t> free_index;
  std::vector<Binding*> local_uses;  // fixed up to Cell once captures are known
};

class Resolver {
 public:
  Resolver(ProgramData& prog, ModuleData& module, const GlobalsData& globals)
      : prog_(prog), module_(module), globals_(globals) {}

  void run() {
    FnScope top;
    top.code = prog_.toplevel.get();
    top.toplevel = true;
    top.blocks.emplace_back();
    // Every name bound at the top level, anywhere, is a global.
    collect_bound(top.code->body, [&](const std::string& name) { global_slot(name); });
    scope_ = &top;
    resolve_body(top.code->body);
    finish(top);
  }

 private:
  [[noreturn]] void error(const Pos& p, std::string msg) { syntax_error(prog_.file, p, std::move(msg)); }

  uint32_t global_slot(const std::string& name) {
    auto it = module_.slot_of.find(name);
    if (it != module_.slot_of.end()) return it->second;
    uint32_t slot = uint32_t(module_.names.size());
    module_.names.push_back(name);
    module_.values.push_back(unset());
    module_.slot_of.emplace(name, slot);
    return slot;
  }

  template <class F>
  void collect_targets(const Expr& e, F&& f) {
    if (e.kind == ExprKind::Name) {
      f(e.name);
    } else if (e.kind == ExprKind::Tuple || e.kind == ExprKind::List) {
      for (auto& i : e.x().items) collect_targets(*i, f);
    }
  }

  // Names bound by statements (not inside nested functions or comprehensions).
  template <class F>
  void collect_bound(const std::vector<StmtPtr>& body, F&& f) {
    for (auto& s : body) {
      switch (s->kind) {
        case StmtKind::Assign:
        case StmtKind::AugAssign: collect_targets(*s->target, f); break;
        case StmtKind::For:
          collect_targets(*s->target, f);
          collect_bound(s->x().body, f);
          break;
        case StmtKind::If:
          collect_bound(s->x().body, f);
          collect_bound(s->x().orelse, f);
          break;
        case StmtKind::Def: f(s->x().def_name); break;
        default: break;
      }
    }
  }

  uint32_t new_local(FnScope& fs) {
    uint32_t slot = fs.code->num_locals++;
    fs.cell.push_back(false);
    return slot;
  }

  void finish(FnScope& fs) {
    for (Binding* b : fs.local_uses) {
      if (b->scope == Scope::Local && fs.cell[b->index]) b->scope = Scope::Cell;
    }
    for (uint32_t i = 0; i < fs.cell.size(); ++i) {
      if (fs.cell[i]) fs.code->cell_slots.push_back(i);
    }
  }

  // Looks a name up from function scope fs, making free variables as needed.
  std::optional<Binding> lookup_in(FnScope& fs, const std::string& name) {
    for (size_t b = fs.blocks.size(); b-- > 0;) {
      if (fs.toplevel && b == 0) break;  // the top level's names are globals
      auto it = fs.blocks[b].find(name);
      if (it != fs.blocks[b].end()) return Binding{Scope::Local, it->second};
    }
    auto fi = fs.free_index.find(name);
    if (fi != fs.free_index.end()) return Binding{Scope::Free, fi->second};
    if (fs.parent) {
      auto outer = lookup_in(*fs.parent, name);
      if (outer) {
        Binding how = *outer;
        if (how.scope == Scope::Local) {
          fs.parent->cell[how.index] = true;
          how.scope = Scope::Cell;
        }
        if (how.scope == Scope::Cell || how.scope == Scope::Free) {
          uint32_t idx = uint32_t(fs.code->freevars.size());
          fs.code->freevars.push_back(how);
          fs.free_index.emplace(name, idx);
          return Binding{Scope::Free, idx};
        }
        return how;
      }
    }
    return std::nullopt;
  }

  // A predeclared name's value goes to *value.
  Binding lookup(const std::string& name, const Pos& p, Value* value) {
    if (auto b = lookup_in(*scope_, name)) return *b;
    auto g = module_.slot_of.find(name);
    if (g != module_.slot_of.end()) return Binding{Scope::Global, g->second};
    auto pd = globals_.map.find(name);
    if (pd != globals_.map.end()) {
      *value = pd->second;
      return Binding{Scope::Predeclared, 0};
    }
    error(p, fmt::format("name `{}` is not defined", excerpt(name)));
  }

  void use(Expr& e) {
    e.binding = lookup(e.name, e.pos, &e.value);
    if (e.binding.scope == Scope::Local) scope_->local_uses.push_back(&e.binding);
  }

  // A name being bound (assignment target) in the current scope.
  void bind(Expr& e) {
    if (scope_->toplevel && scope_->blocks.size() == 1) {
      e.binding = Binding{Scope::Global, global_slot(e.name)};
      return;
    }
    for (size_t b = scope_->blocks.size(); b-- > 0;) {
      if (scope_->toplevel && b == 0) break;
      auto it = scope_->blocks[b].find(e.name);
      if (it != scope_->blocks[b].end()) {
        e.binding = Binding{Scope::Local, it->second};
        scope_->local_uses.push_back(&e.binding);
        return;
      }
    }
    // Only the top level's comprehension variables get here without a slot:
    // anything else bound at the top level is a global.
    e.binding = Binding{Scope::Global, global_slot(e.name)};
  }

  void bind_target(Expr& e) {
    switch (e.kind) {
      case ExprKind::Name: bind(e); break;
      case ExprKind::Tuple:
      case ExprKind::List:
        for (auto& i : e.x().items) bind_target(*i);
        break;
      case ExprKind::Index:
        resolve(*e.a);
        resolve(*e.b);
        break;
      case ExprKind::Dot: resolve(*e.a); break;
      default: error(e.pos, "can't assign to this expression");
    }
  }

  void resolve_body(std::vector<StmtPtr>& body) {
    for (auto& s : body) resolve_stmt(*s);
  }

  void resolve_stmt(Stmt& s) {
    switch (s.kind) {
      case StmtKind::Expr:
      case StmtKind::Return:
        if (s.value) resolve(*s.value);
        break;
      case StmtKind::Assign:
        resolve(*s.value);
        if (s.annotation()) check_type(*s.annotation());
        bind_target(*s.target);
        break;
      case StmtKind::AugAssign:
        resolve(*s.value);
        if (s.target->kind == ExprKind::Name) {
          bind(*s.target);
        } else {
          bind_target(*s.target);
        }
        break;
      case StmtKind::If:
        resolve(*s.value);
        resolve_body(s.x().body);
        resolve_body(s.x().orelse);
        break;
      case StmtKind::For:
        resolve(*s.value);
        bind_target(*s.target);
        resolve_body(s.x().body);
        break;
      case StmtKind::Def: {
        resolve_function(*s.x().code);
        Expr tmp(ExprKind::Name, s.pos);
        tmp.name = s.x().def_name;
        bind(tmp);
        s.x().def_binding = tmp.binding;
        if (s.x().def_binding.scope == Scope::Local) {
          // The use list holds a pointer into tmp: record the slot directly.
          scope_->local_uses.pop_back();
          scope_->local_uses.push_back(&s.x().def_binding);
        }
        break;
      }
      default: break;
    }
  }

  void check_type(const TypeExpr& t) {
    if (!prog_.dialect.check_types) return;
    if (t.kind == TypeExpr::Union) {
      for (auto& a : t.args) check_type(*a);
      return;
    }
    static const std::set<std::string> plain = {"None", "bool", "int",   "float", "str",
                                                "bytes", "list", "dict", "tuple", "range"};
    size_t want_args = 0;
    bool any_args = false;
    if (t.name == "list") want_args = 1;
    if (t.name == "dict") want_args = 2;
    if (t.name == "tuple") any_args = true;
    bool known = plain.count(t.name) > 0 || globals_.type_names.count(t.name) > 0;
    static const std::set<std::string> builtin_names = {
        "NoneType", "function", "builtin_function_or_method", "string"};
    if (!known && builtin_names.count(t.name)) known = true;
    if (!known) error(t.pos, fmt::format("`{}` is not a known type", excerpt(t.name)));
    if (!t.args.empty() && !any_args && t.args.size() != want_args) {
      error(t.pos, fmt::format("`{}` takes {} type argument{}", excerpt(t.name), want_args, want_args == 1 ? "" : "s"));
    }
    for (auto& a : t.args) check_type(*a);
  }

  void resolve_function(FunctionCode& code) {
    // Defaults and annotations belong to the enclosing scope.
    for (auto& p : code.params) {
      if (p.default_value) resolve(*p.default_value);
      if (p.type) {
        check_type(*p.type);
        code.has_types = true;
      }
    }
    if (code.result_type) {
      check_type(*code.result_type);
      code.has_types = true;
    }
    if (!prog_.dialect.check_types) code.has_types = false;
    FnScope fs;
    fs.code = &code;
    fs.parent = scope_;
    fs.blocks.emplace_back();
    code.num_locals = 0;
    uint32_t npos = 0, nkw = 0;
    for (size_t i = 0; i < code.params.size(); ++i) {
      Param& p = code.params[i];
      p.slot = new_local(fs);
      fs.blocks[0].emplace(p.name, p.slot);
      if (p.kind == Param::Normal) ++npos;
      if (p.kind == Param::KwOnly) ++nkw;
      if (p.kind == Param::Args) code.args_index = int32_t(i);
      if (p.kind == Param::Kwargs) code.kwargs_index = int32_t(i);
    }
    code.num_positional = npos;
    code.num_kwonly = nkw;
    collect_bound(code.body, [&](const std::string& name) {
      if (!fs.blocks[0].count(name)) fs.blocks[0].emplace(name, new_local(fs));
    });
    FnScope* saved = scope_;
    scope_ = &fs;
    resolve_body(code.body);
    scope_ = saved;
    finish(fs);
  }

  void resolve_comprehension(Expr& e) {
    // The first iterable is evaluated in the enclosing block; everything
    // else is in one block of the comprehension's own, where each name that
    // a clause binds is local from the start.
    resolve(*e.x().clauses[0].expr);
    scope_->blocks.emplace_back();
    for (Clause& c : e.x().clauses) {
      if (c.is_if) continue;
      collect_targets(*c.target, [&](const std::string& name) {
        auto& blk = scope_->blocks.back();
        if (blk.count(name)) return;
        uint32_t slot = new_local(*scope_);
        blk.emplace(name, slot);
        e.x().slots.push_back(slot);
      });
    }
    for (size_t i = 0; i < e.x().clauses.size(); ++i) {
      Clause& c = e.x().clauses[i];
      if (c.is_if) {
        resolve(*c.expr);
        continue;
      }
      if (i > 0) resolve(*c.expr);
      bind_target(*c.target);
    }
    resolve(*e.a);
    if (e.b) resolve(*e.b);
    scope_->blocks.pop_back();
  }

  void resolve(Expr& e) {
    switch (e.kind) {
      case ExprKind::Literal: break;
      case ExprKind::Name: use(e); break;
      case ExprKind::Lambda: resolve_function(*e.x().code); break;
      case ExprKind::ListComp:
      case ExprKind::DictComp: resolve_comprehension(e); break;
      case ExprKind::FString:
        for (auto& p : e.x().parts) {
          if (p.expr) resolve(*p.expr);
        }
        break;
      default:
        if (e.a) resolve(*e.a);
        if (e.b) resolve(*e.b);
        if (e.more) {
          if (e.x().c) resolve(*e.x().c);
          if (e.x().d) resolve(*e.x().d);
          for (auto& i : e.x().items) resolve(*i);
          for (auto& a : e.x().args) resolve(*a.value);
        }
        break;
    }
  }

  ProgramData& prog_;
  ModuleData& module_;
  const GlobalsData& globals_;
  FnScope* scope_ = nullptr;
};

}  // namespace

void resolve_program(ProgramData& prog, ModuleData& module, const GlobalsData& globals) {
  Resolver(prog, module, globals).run();
}

}  // namespace tarnwick::starlark
