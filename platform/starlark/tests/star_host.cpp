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

// A 3-vector of 32-bit floats, with the arithmetic of the host's vec3.
class Vec : public HostValue {
 public:
  Vec(float a, float b, float c) : x(a), y(b), z(c) {}
  std::string_view type_name() const override { return "vec3"; }
  void repr(std::string& out) const override { out += fmt::format("vec3({}, {}, {})", x, y, z); }
  void str(std::string& out) const override { out += fmt::format("<{} {} {}>", x, y, z); }
  bool equals(Value other) const override {
    auto* o = other.downcast<Vec>();
    return o && o->x == x && o->y == y && o->z == z;
  }
  std::optional<Value> get_attr(std::string_view name, Heap&) const override {
    if (name == "x") return Value::floating(x);
    if (name == "y") return Value::floating(y);
    if (name == "z") return Value::floating(z);
    return std::nullopt;
  }
  std::vector<std::string> dir_attr() const override { return {"x", "y", "z"}; }
  std::optional<Value> negate(Heap& heap) const override { return heap.host<Vec>(-x, -y, -z); }
  BinaryReply binary(BinOp op, Value other, bool reversed, Heap& heap) const override {
    auto* o = other.downcast<Vec>();
    switch (op) {
      case BinOp::Add:
        if (o) return BinaryReply::done(heap.host<Vec>(x + o->x, y + o->y, z + o->z));
        return BinaryReply::declined();
      case BinOp::Sub:
        if (o && !reversed) return BinaryReply::done(heap.host<Vec>(x - o->x, y - o->y, z - o->z));
        return BinaryReply::unsupported();
      case BinOp::Mul: {
        auto s = as_number(other);
        if (!s) return BinaryReply::declined();
        float f = float(*s);
        return BinaryReply::done(heap.host<Vec>(x * f, y * f, z * f));
      }
      case BinOp::Div: {
        auto s = as_number(other);
        if (!s || reversed) return BinaryReply::unsupported();
        float f = float(*s);
        return BinaryReply::done(heap.host<Vec>(x / f, y / f, z / f));
      }
      default: return BinaryReply::unsupported();
    }
  }
  float x, y, z;
};

// A value whose reverse subtraction would answer, to show when it is asked.
class Probe : public HostValue {
 public:
  std::string_view type_name() const override { return "probe"; }
  std::optional<uint64_t> hash() const override { return 7; }
  bool equals(Value other) const override { return other.downcast<Probe>() != nullptr; }
  BinaryReply binary(BinOp, Value, bool reversed, Heap& heap) const override {
    if (reversed) return BinaryReply::done(heap.str("probe answered"));
    return BinaryReply::declined();
  }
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
  {
    NativeParam px, py, pz;
    px.name = "x";
    py.name = "y";
    pz.name = "z";
    b.native({"vec3", "A vector.", {px, py, pz}, false, "vec3", [](NativeCall& c) -> Expected<Value, std::string> {
                auto x = as_number(c.arg(0)), y = as_number(c.arg(1)), z = as_number(c.arg(2));
                if (!x || !y || !z) return unexpected(std::string("vec3 takes three numbers"));
                return c.heap().host<Vec>(float(*x), float(*y), float(*z));
              }});
    b.type_name("vec3");
    b.native({"probe", "", {}, false, "probe",
              [](NativeCall& c) -> Expected<Value, std::string> { return c.heap().host<Probe>(); }});
    b.type_name("probe");
  }
  {
    // Native functions with typed parameters, a rest parameter and the context.
    NativeParam name, count, opt;
    name.name = "name";
    name.type = NativeParam::Type::Str;
    count.name = "count";
    count.type = NativeParam::Type::Int;
    opt.name = "opt";
    opt.optional = true;
    b.native({"typed", "Typed parameters.", {name, count, opt}, true, "str",
              [](NativeCall& c) -> Expected<Value, std::string> {
                std::string s = fmt::format("{}:{}:{}:{}", c.arg(0).str(), *to_int64(c.arg(1)),
                                            c.has_arg(2) ? repr(c.arg(2)) : "-", c.rest().size());
                return c.heap().str(s);
              }});
    NativeParam n;
    n.name = "n";
    n.type = NativeParam::Type::Int;
    b.native({"alloc", "A list of n Nones, made by the host.", {n}, false, "list",
              [](NativeCall& c) -> Expected<Value, std::string> {
                Value l = c.heap().list();
                for (int64_t i = 0; i < *to_int64(c.arg(0)); ++i) list_append(l, Value(), c.heap());
                return l;
              }});
    NativeParam f;
    f.name = "f";
    b.native({"call_back", "Calls f and passes its error on.", {f}, false, "NoneType",
              [](NativeCall& c) -> Expected<Value, std::string> {
                auto r = c.call(c.arg(0), {});
                if (!r) return unexpected(r.error().message);
                return *r;
              }});
    b.native({"context_text", "The text in the evaluator's context slot.", {}, false, "str",
              [](NativeCall& c) -> Expected<Value, std::string> {
                std::string* s = c.context<std::string>();
                if (!s) return unexpected(std::string("no text in the context"));
                return c.heap().str(*s);
              }});
  }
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
