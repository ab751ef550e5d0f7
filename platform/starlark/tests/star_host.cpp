#include "star_host.h"

#include <fmt/format.h>

#include <map>

namespace tarnwick::starlark {
namespace {

// The `assert` module: a host value whose attributes are native functions.
class AssertModule : public HostValue {
 public:
  std::string_view type_name() const override { return "module"; }
  std::optional<Value> get_attr(std::string_view name, Heap&) const override {
    auto it = fns.find(std::string(name));
    if (it == fns.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> dir_attr() const override {
    std::vector<std::string> out;
    for (auto& e : fns) out.push_back(e.first);
    return out;
  }
  std::map<std::string, Value> fns;
};

std::string repr_of(const std::string& s) {
  Heap h;
  return repr(h.str(s));
}

// An attribute bag, like an actor's vars: any name may be assigned.
class Bag : public HostValue {
 public:
  std::string_view type_name() const override { return "bag"; }
  void repr(std::string& out) const override {
    out += "bag(";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) out += ", ";
      out += entries[i].first + " = ";
      repr_into(out, entries[i].second);
    }
    out += ")";
  }
  std::optional<Value> get_attr(std::string_view name, Heap&) const override {
    for (auto& e : entries) {
      if (e.first == name) return e.second;
    }
    return std::nullopt;
  }
  std::vector<std::string> dir_attr() const override {
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e.first);
    return out;
  }
  bool set_attr(std::string_view name, Value v, Heap&) override {
    for (auto& e : entries) {
      if (e.first == name) {
        e.second = v;
        return true;
      }
    }
    entries.emplace_back(std::string(name), v);
    return true;
  }
  void children(std::vector<Value>& out) const override {
    for (auto& e : entries) out.push_back(e.second);
  }
  std::vector<std::pair<std::string, Value>> entries;
};

// A thing with a fixed `vars` bag and a read-only `name`.
class Thing : public HostValue {
 public:
  std::string_view type_name() const override { return "thing"; }
  void repr(std::string& out) const override { out += "thing()"; }
  std::optional<Value> get_attr(std::string_view name, Heap& heap) const override {
    if (name == "vars") return vars;
    if (name == "name") return heap.str("thing");
    return std::nullopt;
  }
  std::vector<std::string> dir_attr() const override { return {"vars", "name"}; }
  bool set_attr(std::string_view name, Value, Heap&) override {
    if (name == "vars") fail("thing.vars can't be replaced");
    return false;
  }
  void children(std::vector<Value>& out) const override { out.push_back(vars); }
  Value vars;
};

NativeParam any(std::string name, bool optional = false) {
  NativeParam p;
  p.name = std::move(name);
  p.optional = optional;
  return p;
}

Expected<Value, std::string> check(bool ok, NativeCall& c, std::string what) {
  if (ok) return Value();
  std::string msg = fmt::format("{}: {} vs {}", what, repr(c.arg(0)), repr(c.arg(1)));
  if (c.has_arg(2)) msg = to_str(c.arg(2)) + ": " + msg;
  return unexpected(msg);
}

Globals build() {
  GlobalsBuilder b;
  b.standard();
  auto* mod = b.heap().make<AssertModule>();
  mod->fns["eq"] = b.make_native({"eq", "", {any("a"), any("b"), any("msg", true)}, false, "NoneType",
                                  [](NativeCall& c) { return check(equals(c.arg(0), c.arg(1)), c, "not equal"); }});
  mod->fns["ne"] = b.make_native({"ne", "", {any("a"), any("b"), any("msg", true)}, false, "NoneType",
                                  [](NativeCall& c) { return check(!equals(c.arg(0), c.arg(1)), c, "equal"); }});
  mod->fns["true"] = b.make_native({"true", "", {any("x"), any("msg", true)}, false, "NoneType",
                                    [](NativeCall& c) -> Expected<Value, std::string> {
                                      if (truth(c.arg(0))) return Value();
                                      return unexpected(c.has_arg(1) ? to_str(c.arg(1))
                                                                     : fmt::format("not true: {}", repr(c.arg(0))));
                                    }});
  mod->fns["fails"] = b.make_native(
      {"fails", "", {any("f"), any("pattern")}, false, "NoneType", [](NativeCall& c) -> Expected<Value, std::string> {
         auto r = c.call(c.arg(0), {});
         if (r) return unexpected(fmt::format("evaluation succeeded unexpectedly (want error matching {})", repr(c.arg(1))));
         std::string want(c.arg(1).str());
         if (r.error().message.find(want) == std::string::npos) {
           return unexpected(fmt::format("the error {} does not contain {}", repr_of(r.error().message), repr(c.arg(1))));
         }
         return Value();
       }});
  b.set("assert", Value::object(mod));
  b.native({"thing", "A thing with an empty vars bag.", {}, false, "thing", [](NativeCall& c) -> Expected<Value, std::string> {
              auto* t = c.heap().make<Thing>();
              t->vars = c.heap().host<Bag>();
              return Value::object(t);
            }});
  b.type_name("thing");
  b.type_name("bag");
  return b.build();
}

}  // namespace

const Globals& test_globals() {
  static const Globals g = build();
  return g;
}

RunResult run_script(const std::string& file, const std::string& text, const Globals& globals, uint64_t ticks,
                     uint64_t heap) {
  RunResult r;
  auto prog = parse(file, text, Dialect::script_host());
  if (!prog) {
    r.error = prog.error().to_string();
    return r;
  }
  Module m;
  Evaluator ev(m);
  (void)ev.set_max_ticks(ticks);
  (void)ev.set_max_heap(heap);
  auto res = ev.eval_module(std::move(*prog), globals);
  if (!res) {
    r.error = res.error().to_string_with_stack();
    return r;
  }
  r.ok = true;
  return r;
}

}  // namespace tarnwick::starlark
