// The embedding API as a host uses it: globals built once from natives, the
// context slot, reading and making values, host values across freezing.

#include <gtest/gtest.h>

#include <cmath>

#include "star_host.h"
#include "tarnwick/starlark/starlark.h"

namespace tarnwick::starlark {
namespace {

Expected<Value, Error> run_call(Module& m, const std::string& text, const std::string& fn,
                                std::vector<Value> args = {}) {
  auto prog = parse("e.star", text, Dialect::script_host());
  EXPECT_TRUE(prog) << prog.error().to_string();
  Evaluator ev(m);
  auto r = ev.eval_module(std::move(*prog), test_globals());
  EXPECT_TRUE(r) << r.error().to_string();
  return ev.call(*m.get(fn), args);
}

TEST(StarlarkEmbed, ContextSlotIsReadBackWithItsType) {
  auto prog = parse("c.star", "def f():\n    return context_text()\n", Dialect::script_host());
  ASSERT_TRUE(prog);
  Module m;
  Evaluator ev(m);
  ASSERT_TRUE(ev.eval_module(std::move(*prog), test_globals()));
  Value f = *m.get("f");

  auto none = ev.call(f, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no text in the context");

  int wrong_kind = 3;
  ev.set_context(&wrong_kind);
  auto wrong = ev.call(f, {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "no text in the context");

  std::string text = "handler data";
  ev.set_context(&text);
  auto ok = ev.call(f, {});
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->str(), "handler data");
}

TEST(StarlarkEmbed, GlobalsCombineOnceBuiltSets) {
  GlobalsBuilder engine;
  NativeParam x;
  x.name = "x";
  engine.native({"twice", " Doubles a number.", {x}, false, "int",
                 [](NativeCall& c) -> Expected<Value, std::string> {
                   auto n = to_int64(c.arg(0));
                   if (!n) return unexpected(std::string("twice takes an int"));
                   return Value::small_int(*n * 2);
                 }});
  engine.type_name("widget");
  Globals engine_set = engine.build();

  GlobalsBuilder b;
  b.standard().add(engine_set);
  Globals all = b.build();
  auto names = all.names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "twice");
  EXPECT_TRUE(all.get("len"));
  EXPECT_EQ(all.doc("twice"), " Doubles a number.");
  EXPECT_FALSE(all.doc("len"));
  EXPECT_FALSE(all.doc("nosuch"));
  EXPECT_FALSE(all.get("print"));
  EXPECT_FALSE(all.get("struct"));
  EXPECT_FALSE(all.get("json"));
  EXPECT_FALSE(all.get("set"));

  auto prog = parse("g.star", "def f(w: \"widget\" | None = None):\n    return twice(len([1, 2]))\n",
                    Dialect::script_host());
  ASSERT_TRUE(prog);
  Module m;
  Evaluator ev(m);
  ASSERT_TRUE(ev.eval_module(std::move(*prog), all));
  auto r = ev.call(*m.get("f"), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(to_int64(*r), 4);
}

TEST(StarlarkEmbed, ReadingAndMakingValues) {
  Module m;
  auto r = run_call(m, "def f(l, d):\n    return [len(l), d['k'], l[0] + 1]\n", "f",
                    {m.heap().list({Value::small_int(5), m.heap().str("s")}), [&] {
                       Value d = m.heap().dict();
                       dict_set(d, m.heap().str("k"), m.heap().int_from_decimal("100000000000000000000"), m.heap());
                       return d;
                     }()});
  ASSERT_TRUE(r) << r.error().to_string();
  auto items = sequence_items(*r);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(to_int64(items[0]), 2);
  EXPECT_FALSE(to_int64(items[1]));
  EXPECT_EQ(repr(items[1]), "100000000000000000000");
  EXPECT_EQ(to_int64(items[2]), 6);
  EXPECT_TRUE(r->is_list());
  EXPECT_FALSE(r->is_tuple());
}

TEST(StarlarkEmbed, AsNumberRoundsHalfToEvenAndOverflowsToInfinity) {
  Heap h;
  struct Case {
    Value v;
    double want;
  };
  const Case cases[] = {
      {Value::small_int(3), 3.0},
      {Value::floating(0.5), 0.5},
      {h.int_from_decimal("9007199254740993"), 9007199254740992.0},
      {h.int_from_decimal("9007199254740995"), 9007199254740996.0},
      {h.int_from_decimal("-9223372036854775809"), -9223372036854775808.0},
      {h.int_from_decimal("1" + std::string(400, '0')), HUGE_VAL},
      {h.int_from_decimal("-1" + std::string(400, '0')), -HUGE_VAL},
  };
  for (const Case& c : cases) {
    auto d = as_number(c.v);
    ASSERT_TRUE(d) << repr(c.v);
    EXPECT_EQ(*d, c.want) << repr(c.v);
  }
  EXPECT_FALSE(as_number(Value::boolean(true)));
  EXPECT_FALSE(as_number(h.str("1")));
  EXPECT_FALSE(as_number(Value()));
}

TEST(StarlarkEmbed, HostValuesFreezeWithTheirModule) {
  auto prog = parse("h.star", "t = thing()\nt.vars.n = 1\ndef bump():\n    t.vars.n += 1\n",
                    Dialect::script_host());
  ASSERT_TRUE(prog);
  Module m;
  Evaluator ev(m);
  ASSERT_TRUE(ev.eval_module(std::move(*prog), test_globals()));
  auto frozen = std::move(m).freeze();
  ASSERT_TRUE(frozen);
  Module call;
  call.keep_alive(*frozen);
  Evaluator cev(call);
  auto r = cev.call(*frozen->get("bump"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "can't change a frozen bag");
  EXPECT_EQ(r.error().to_string(), "h.star:4:5: can't change a frozen bag");
}

TEST(StarlarkEmbed, NativeErrorsKeepTheirTextAndGainAPosition) {
  Module m;
  auto r = run_call(m, "def f():\n    return vec3(1, 2, None)\n", "f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "vec3 takes three numbers");
  EXPECT_EQ(r.error().to_string(), "e.star:2:12: vec3 takes three numbers");
  ASSERT_EQ(r.error().stack.size(), 2u);
  EXPECT_EQ(r.error().stack[0].function, "f");
  EXPECT_EQ(r.error().stack[1].function, "vec3");
}

TEST(StarlarkEmbed, CallingWithWrongArgumentsIsAnError) {
  Module m;
  auto r = run_call(m, "def on_hit(self):\n    pass\n", "on_hit", {Value(), Value::small_int(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "`on_hit` takes 1 positional argument but 2 were given");
  Evaluator ev(m);
  auto not_callable = ev.call(Value::small_int(1), {});
  ASSERT_FALSE(not_callable);
  EXPECT_EQ(not_callable.error().message, "a value of type int can't be called");
}

}  // namespace
}  // namespace tarnwick::starlark
