// vec3 and entity values as scripts see them, and kept values: what keeps,
// what comes back, and the message of every limit.

#include "tarnwick/script/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "stage.h"
#include "tarnwick/script/actor.h"
#include "tarnwick/script/host.h"

namespace tarnwick::script {
namespace {

namespace sl = starlark;
using testing::run_top_level;
using value::EntityValue;
using value::KeptKind;
using value::KeptMap;
using value::KeptValue;
using value::Vec3Value;

// An expression and the repr of its value, or a part of its error.
struct ExpressionRepr {
  // Placed after "r = " to form the whole script, so it must be a single expression.
  const char* text;
  const char* repr;  // null when the expression must fail
  // Left empty, it accepts every message, because searching for an empty string succeeds at
  // position 0.
  const char* error = "";  // a part of the failure's message
};

// Runs each case as its own script, so no case sees another's names. With null globals the scripts
// get the plain host's.
void check_expressions(const std::vector<ExpressionRepr>& cases, const sl::Globals* globals = nullptr) {
  for (const ExpressionRepr& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = run_top_level(std::string("r = ") + c.text, "r", globals);
    if (c.repr != nullptr) {
      // Returns from the helper on failure, which keeps the next line from dereferencing an empty
      // repr; the cases after it are then not run.
      ASSERT_TRUE(r.repr.has_value()) << r.error;
      EXPECT_EQ(*r.repr, c.repr);
    } else {
      // The streamed part is evaluated only when the expectation fails, which is exactly when the
      // repr is there to dereference.
      EXPECT_FALSE(r.repr.has_value()) << "gave " << *r.repr;
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
  }
}

// Components are 32-bit floats that widen when read: 0.1 comes back as 0.10000000149011612 and so
// differs from the script's 0.1. An input beyond the float range, such as 1e39 or a 401-digit int,
// becomes an infinity instead of an error. Dividing by zero follows floating point too: 1, 0 and
// -1 over 0 give inf, NaN and -inf.
TEST(Vec3Values, ArithmeticReprsAndComparisons) {
  // Negating 0 prints as -0 yet still equals 0. A vector of NaNs equals itself when both sides are
  // the same value, but not a second one computed the same way. A zero vector is still true.
  check_expressions({
      {"vec3(1, 2, 3) + vec3(1, 1, 1) == vec3(2, 3, 4)", "True"},
      {"vec3(1, 2, 3) - vec3(1, 1, 1)", "vec3(0, 1, 2)"},
      {"2 * vec3(1, 2, 3)", "vec3(2, 4, 6)"},
      {"vec3(1, 2, 3) * 2", "vec3(2, 4, 6)"},
      {"vec3(2, 4, 6) / 4", "vec3(0.5, 1, 1.5)"},
      {"vec3(1, 0, -1) / 0", "vec3(inf, NaN, -inf)"},
      {"-vec3(0, 1, 0)", "vec3(-0, -1, -0)"},
      {"-vec3(0, 1, 0) == vec3(0, -1, 0)", "True"},
      {"vec3(0.1, 0, 0).x", "0.10000000149011612"},
      {"vec3(0.1, 0, 0).x == 0.1", "False"},
      {"vec3(0.5, -2, 0.0000001)", "vec3(0.5, -2, 0.0000001)"},
      {"vec3(100000000000000000000, 0, 0)", "vec3(100000000000000000000, 0, 0)"},
      {"vec3(1e39, -int('1' + '0' * 400), 3)", "vec3(inf, -inf, 3)"},
      {"str(vec3(1, 0, 0))", "\"vec3(1, 0, 0)\""},
      {"type(vec3(1, 0, 0))", "\"vec3\""},
      {"bool(vec3(0, 0, 0))", "True"},
      {"vec3(1, 2, 3) == (1, 2, 3)", "False"},
      {"[hasattr(vec3(1, 2, 3), 'x'), hasattr(vec3(1, 2, 3), 'w')]", "[True, False]"},
      {"dir(vec3(1, 2, 3))", "[\"x\", \"y\", \"z\"]"},
      {"[vec3(1, 2, 3).y, vec3(1, 2, 3).z]", "[2.0, 3.0]"},
      {"(lambda v: [v == v, v == vec3(0, 0, 0) / 0])(vec3(0, 0, 0) / 0)", "[True, False]"},
      {"vec3(x = 1, y = 2, z = 3)", "vec3(1, 2, 3)"},
  });
}

// Scaling by a number works from either side, but dividing only with the vector on the left. A
// bool doesn't count as a number, neither as a factor nor as a component, and a vector can't be a
// dict key.
TEST(Vec3Values, WhatTheyRefuse) {
  check_expressions({
      {"vec3(1, 2, 3) + 1", nullptr, "unsupported binary operation: vec3 + int"},
      {"1 + vec3(1, 2, 3)", nullptr, "unsupported binary operation: int + vec3"},
      {"vec3(1, 2, 3) * vec3(1, 2, 3)", nullptr, "unsupported binary operation: vec3 * vec3"},
      {"True * vec3(1, 2, 3)", nullptr, "unsupported binary operation: bool * vec3"},
      {"vec3(1, 2, 3) - 1", nullptr, "unsupported binary operation: vec3 - int"},
      {"2 / vec3(1, 2, 3)", nullptr, "unsupported binary operation: int / vec3"},
      {"vec3(1, 2, 3) // 2", nullptr, "unsupported binary operation: vec3 // int"},
      {"vec3(1, 2, 3) < vec3(2, 3, 4)", nullptr, "can't be ordered"},
      {"{vec3(1, 2, 3): 1}", nullptr, "unhashable type: vec3"},
      {"vec3(1, 2, 3).w", nullptr, "has no attribute `w`"},
      {"len(vec3(1, 2, 3))", nullptr, "has no length"},
      {"vec3(1, 2, '3')", nullptr, "vec3 takes three numbers"},
      {"vec3(1, True, 3)", nullptr, "vec3 takes three numbers"},
  });
  // Assigning to a component must stop the script, whatever the message; otherwise r would hold
  // the changed vector.
  const auto assign = run_top_level("v = vec3(1, 2, 3)\nv.x = 1\nr = v");
  EXPECT_FALSE(assign.repr.has_value());
}

// Four values for telling handles apart: a and a2 are separate values with the same handle, b
// shares their index but not the second part, and c shares the second part but not the index.
sl::Globals entity_globals() {
  sl::GlobalsBuilder b;
  // These globals are used in place of the plain host's, so the host's have to be added here for
  // the scripts to see them as well.
  b.add(host::ScriptHost().globals);
  b.set("a", b.heap().host<EntityValue>(ecs::Entity{3, 1}));
  b.set("a2", b.heap().host<EntityValue>(ecs::Entity{3, 1}));
  b.set("b", b.heap().host<EntityValue>(ecs::Entity{3, 2}));
  b.set("c", b.heap().host<EntityValue>(ecs::Entity{4, 1}));
  return b.build();
}

// Equality and hashing take the whole handle while printing shows only the index, so a and b print
// the same and still differ. As keys, a and a2 are one: looking up a2 finds the entry of a, and
// the three pairs given to dict leave two entries.
TEST(EntityValues, PrintTheIndexCompareWholeHandlesAndServeAsKeys) {
  const sl::Globals g = entity_globals();
  check_expressions(
      {
          {"a", "entity(3)"},
          {"[a == b, str(a) == str(b)]", "[False, True]"},
          {"[a == a2, a != c, a == 3]", "[True, True, False]"},
          {"{a: 1, b: 2, c: 3}[a2]", "1"},
          {"len(dict([(a, 1), (a2, 2), (b, 3)]))", "2"},
          {"dir(a)", "[]"},
          {"hasattr(a, 'index')", "False"},
          {"type(a)", "\"entity\""},
          {"bool(a)", "True"},
          {"a + a", nullptr, "unsupported binary operation: entity + entity"},
          {"a - a", nullptr, "unsupported binary operation: entity - entity"},
          {"-a", nullptr, "unsupported unary operation: -entity"},
          {"a < c", nullptr, "can't be ordered"},
      },
      &g);
}

// ---- Kept values ---------------------------------------------------------------

Expected<KeptValue, std::string> keep(std::string_view top_level) {
  // Runs the text and keeps its global r. Parse errors, load errors and refusals to keep all come
  // back as the error string, so a test can't tell them apart except by the message.
  auto program = sl::parse("keep.star", top_level, sl::Dialect::script_host());
  if (!program) return unexpected(program.error().message);
  static const host::ScriptHost plain;
  auto module = host::load_script(std::move(*program), 10'000'000, 256u << 20, plain.globals);
  if (!module) return unexpected(module.error().message);
  std::uint32_t remaining = value::MAX_KEPT_VALUES;
  // The text must define r, as the lookup is dereferenced directly. The module ends with this
  // function while callers go on using the result, so a kept value can't depend on it.
  return KeptValue::from_value(*module->get("r"), 0, remaining);
}

std::string round_trip(const KeptValue& kept) {
  sl::Heap heap;
  // The repr is taken before the heap goes out of scope, so no value made on it gets out.
  return sl::repr(kept.to_value(heap));
}

// Coming back isn't always the same type: a tuple is kept as a list and returns as one. Dicts keep
// the order they were written in, here b before a.
TEST(KeptValues, KeepAndComeBackAsNewValues) {
  struct Case {
    const char* text;
    KeptValue kept;
    const char* back;
  };
  // The shift case passes through an int wider than 64 bits: 1 << 70 >> 8 is 1 << 62, and one less
  // is 4611686018427387903. It must be kept like any other int that fits, however it was computed.
  const Case cases[] = {
      {"r = None", KeptValue::none(), "None"},
      {"r = True", KeptValue::boolean(true), "True"},
      {"r = 9223372036854775807", KeptValue::integer(INT64_MAX), "9223372036854775807"},
      {"r = -9223372036854775808", KeptValue::integer(INT64_MIN), "-9223372036854775808"},
      {"r = (1 << 70 >> 8) - 1", KeptValue::integer((INT64_C(1) << 62) - 1), "4611686018427387903"},
      {"r = -0.0", KeptValue::float64(-0.0), "-0.0"},
      {"r = 'text'", KeptValue::string("text"), "\"text\""},
      {"r = vec3(0.1, -0.0, 3)", KeptValue::vec3({0.1f, -0.0f, 3.0f}), "vec3(0.1, -0, 3)"},
      {"r = (1, 2)", KeptValue::list({KeptValue::integer(1), KeptValue::integer(2)}), "[1, 2]"},
      {"r = {'b': 1, 'a': [2.5]}",
       KeptValue::dict({{"b", KeptValue::integer(1)}, {"a", KeptValue::list({KeptValue::float64(2.5)})}}),
       "{\"b\": 1, \"a\": [2.5]}"},
      {"r = {'': None}", KeptValue::dict({{"", KeptValue::none()}}), "{\"\": None}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto kept = keep(c.text);
    ASSERT_TRUE(kept) << kept.error();
    // Checks the kept form itself, including its kind; the round trip below then checks what a
    // script would see.
    EXPECT_EQ(*kept, c.kept);
    EXPECT_EQ(round_trip(*kept), c.back);
  }

  auto nan = keep("r = float('nan')");
  ASSERT_TRUE(nan);
  ASSERT_EQ(nan->kind(), KeptKind::Float);
  EXPECT_TRUE(std::isnan(nan->as_float()));
  sl::Heap heap;
  const sl::Value back = nan->to_value(heap);
  const double original = std::numeric_limits<double>::quiet_NaN(), kept_nan = nan->as_float();
  // Compares bytes because == is false for NaN even against itself.
  EXPECT_EQ(std::memcmp(&kept_nan, &original, sizeof(double)), 0) << "kept bit for bit";
  EXPECT_TRUE(back.is_float() && std::isnan(back.as_float()));

  // Made again, a kept list is a new, mutable list.
  const sl::Value list = KeptValue::list({KeptValue::integer(1)}).to_value(heap);
  sl::list_append(list, sl::Value::small_int(2), heap);
  EXPECT_EQ(sl::repr(list), "[1, 2]");
}

// The count covers containers as well as their contents, but not dict keys. A list of 99999 ints
// makes 100000 values with itself and just fits. In {'k': list(range(99998))} the dict, the list
// and the 99998 ints make 100000 again, so one more int is refused.
TEST(KeptValues, EveryLimitGivesItsMessage) {
  // The outer list is at depth 0, so 65 lists reach depth 64.
  const std::string nested65 = "r = []\nfor i in range(64):\n    r = [r]\n";
  // One more wrap gives 66 lists, the innermost at depth 65, just past the limit.
  const std::string nested66 = "r = []\nfor i in range(65):\n    r = [r]\n";
  struct Case {
    std::string text;
    const char* error;  // null: keeps
  };
  // A list or dict that contains itself gets the same message as one nested too deep. The two
  // refused ints are one above the largest and one below the smallest 64-bit value.
  const Case cases[] = {
      {nested65, nullptr},
      {nested66, "a kept value can nest at most 64 deep, and can't contain itself"},
      {"l = [1]\nl.append(l)\nr = l", "a kept value can nest at most 64 deep, and can't contain itself"},
      {"d = {}\nd['self'] = d\nr = [d]", "a kept value can nest at most 64 deep, and can't contain itself"},
      {"r = list(range(99999))", nullptr},
      {"r = list(range(100000))", "a kept value can hold at most 100000 values"},
      {"r = {'k': list(range(99998))}", nullptr},
      {"r = {'k': list(range(99999))}", "a kept value can hold at most 100000 values"},
      {"r = [{1: 2}]", "a dict kept by a script needs string keys, not 1"},
      {"r = {'a': 1, None: 2}", "a dict kept by a script needs string keys, not None"},
      {"r = 9223372036854775808", "an int kept by a script must fit in 64 bits"},
      {"r = [-9223372036854775809]", "an int kept by a script must fit in 64 bits"},
      {"r = lambda: 1", "a function can't be kept from one step to the next"},
      {"r = [range(3)]", "a range can't be kept from one step to the next"},
      {"r = b'x'", "a bytes can't be kept from one step to the next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto kept = keep(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(kept) << kept.error();
    } else {
      ASSERT_FALSE(kept);
      // The whole message must match here, not just a part of it as in check_expressions.
      EXPECT_EQ(kept.error(), c.error);
    }
  }
}

TEST(KeptValues, HostValuesKeepByTypeAndTheOthersNameTheirType) {
  sl::Heap heap;
  // One count serves all the calls in this test, which is enough since they keep almost nothing.
  std::uint32_t remaining = value::MAX_KEPT_VALUES;
  const ecs::Entity gone{7, 9};  // never spawned: keeping never asks the World
  auto entity = KeptValue::from_value(heap.host<EntityValue>(gone), 0, remaining);
  ASSERT_TRUE(entity);
  EXPECT_EQ(*entity, KeptValue::entity(gone));
  EXPECT_EQ(round_trip(*entity), "entity(7)");

  const sl::Value self = actor::ActorValue::make(heap, gone, {}, {}, {0, 0, 0}, 0, {0, 0, 0});
  auto refused = KeptValue::from_value(self, 0, remaining);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "an actor can't be kept from one step to the next");
  // Takes the vars value out of the actor, so the refusal has to name its own type instead of the
  // actor's.
  auto vars = KeptValue::from_value(*sl::Value(self).downcast<actor::ActorValue>()->get_attr("vars", heap), 0,
                                    remaining);
  ASSERT_FALSE(vars);
  EXPECT_EQ(vars.error(), "a vars can't be kept from one step to the next");
}

// Each list counts as 100000 values with itself, the most one kept value can hold. Together they
// make 200000, so keeping both works only if every argument starts with a fresh count.
TEST(KeptValues, ArgumentsHaveACountEachAndTheFirstFailureWins) {
  auto program = sl::parse("args.star", "a = list(range(99999))\nb = list(range(99999))\nc = {2: 3}\nd = lambda: 0",
                           sl::Dialect::script_host());
  ASSERT_TRUE(program);
  static const host::ScriptHost plain;
  auto module = host::load_script(std::move(*program), 10'000'000, 256u << 20, plain.globals);
  ASSERT_TRUE(module);
  const sl::Value a = *module->get("a"), b = *module->get("b"), c = *module->get("c"), d = *module->get("d");

  const sl::Value both[] = {a, b};
  auto kept = value::keep_arguments(both);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[1].as_list().size(), 99999u);

  // The first argument can be kept and the other two can't. The error must be about the dict with
  // the int key, as it comes before the function.
  const sl::Value bad[] = {a, c, d};
  auto refused = value::keep_arguments(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a dict kept by a script needs string keys, not 2");
}

// Entries go in as speed, Name, a and come out as Name, a, speed, because uppercase letters have
// lower byte values than lowercase ones. Converting back to values keeps that order.
TEST(KeptMaps, KeepEntriesInByteOrderAndNameTheFailure) {
  sl::Heap heap;
  const value::ValueEntries entries = {
      {"speed", sl::Value::floating(2.5)}, {"Name", heap.str("x")}, {"a", sl::Value::boolean(true)}};
  // The prefix shows up only in error messages; the names in the map stay as given.
  auto map = KeptMap::from_entries(entries, "self.vars.");
  ASSERT_TRUE(map) << map.error();
  std::vector<std::string> names;
  for (const auto& [name, v] : *map) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "a", "speed"}));
  EXPECT_EQ(map->at("a"), KeptValue::boolean(true));

  const auto back = map->to_values(heap);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].first, "Name");
  EXPECT_EQ(sl::repr(back[0].second), "\"x\"");

  auto program = sl::parse("f.star", "def f():\n    pass\n", sl::Dialect::script_host());
  ASSERT_TRUE(program);
  static const host::ScriptHost plain;
  auto module = host::load_script(std::move(*program), 1000, 1 << 20, plain.globals);
  ASSERT_TRUE(module);
  // The first entry can be kept, so the message has to pick out the one that failed: prefix, name,
  // then the reason.
  const value::ValueEntries with_function = {{"a", sl::Value::small_int(1)}, {"f", *module->get("f")}};
  auto refused = KeptMap::from_entries(with_function, "self.vars.");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "self.vars.f: a function can't be kept from one step to the next");
}

TEST(KeptValues, CopiesShareStringsAndCompareByContent) {
  const KeptValue text = KeptValue::string("shared");
  const KeptValue copy = text;
  // Compares addresses, not text: copying a kept string must not duplicate its characters.
  EXPECT_EQ(copy.as_string().get(), text.as_string().get());
  const KeptValue nested = KeptValue::dict({{"b", KeptValue::list({KeptValue::integer(1), KeptValue::none()})},
                                            {"a", KeptValue::entity({3, 7})}});
  KeptValue other = nested;
  EXPECT_EQ(other, nested);
  EXPECT_EQ(other.as_dict()[0].first, "b") << "dicts keep their own order";
  // The kind is part of equality, so 1 and 1.0 differ here even though they are the same number.
  EXPECT_NE(KeptValue::integer(1), KeptValue::float64(1.0));
  EXPECT_NE(KeptValue::boolean(true), KeptValue::integer(1));
  // Unlike the floating-point ==, two kept NaNs are equal, so an unchanged value that holds one
  // still compares as unchanged.
  EXPECT_EQ(KeptValue::float64(std::nan("")), KeptValue::float64(std::nan("")));
  KeptMap map;
  map.emplace("b", KeptValue::none());
  map.emplace("B", KeptValue::none());
  map.emplace("a", KeptValue::none());
  EXPECT_EQ(map.begin()->first, "B") << "names order by their bytes";
}

// The article goes by the first letter, not the sound, and only lowercase vowels take "an", so
// "Entity" gets "a". An empty name still gets the article and its space.
TEST(TypeNames, TakeTheirArticle) {
  const std::pair<const char*, const char*> cases[] = {
      {"actor", "an actor"}, {"int", "an int"},     {"entity", "an entity"}, {"object", "an object"},
      {"unit", "an unit"},   {"vars", "a vars"},    {"function", "a function"}, {"Entity", "a Entity"},
      {"", "a "},
  };
  for (const auto& [name, with] : cases) EXPECT_EQ(value::with_article(name), with);
}

TEST(Numbers, IntsAndFloatsAreNumbersAndBooleansAreNot) {
  sl::Heap heap;
  EXPECT_EQ(value::as_number(sl::Value::small_int(-3)), -3.0);
  EXPECT_EQ(value::as_number(sl::Value::floating(0.25)), 0.25);
  // This is 2^53 + 1, halfway between the doubles 9007199254740992 and 9007199254740994; the tie
  // goes to the one with the even significand.
  EXPECT_EQ(value::as_number(heap.int_from_decimal("9007199254740993")), 9007199254740992.0) << "half to even";
  // Ten to the power 400 is past the largest double, so the result is infinity and still counts as
  // a number.
  EXPECT_EQ(value::as_number(heap.int_from_decimal("1" + std::string(400, '0'))),
            std::numeric_limits<double>::infinity());
  // From here on the result is empty: a bool isn't taken as 0 or 1, and a string isn't parsed even
  // when it holds digits.
  EXPECT_FALSE(value::as_number(sl::Value::boolean(true)));
  EXPECT_FALSE(value::as_number(heap.str("1")));
  EXPECT_FALSE(value::as_number(sl::Value::none()));
}

}  // namespace
}  // namespace tarnwick::script
