// The engine functions: their registration against the documented table,
// the order of their checks and their messages, and what they read.

#include "tarnwick/script/api.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "stage.h"
#include "tarnwick/script/host.h"
#include "tarnwick/world/name.h"

namespace tarnwick::script {
namespace {

namespace sl = starlark;
using testing::run_top_level;
using testing::Stage;
using Lines = std::vector<std::string>;
using Type = sl::NativeParam::Type;

// The part of a native parameter that the table pins: its name, the type the interpreter checks
// when binding, and whether it may be left out.
struct Param {
  const char* name;
  Type type;
  bool optional;
  friend bool operator==(const Param&, const Param&) = default;
};

// One row of the expected table. `rest` says that further positional arguments are accepted after
// `params`, as `send` needs for an event's arguments and `log` for its values.
struct Documented {
  const char* name;
  std::vector<Param> params;
  bool rest;
  const char* result;
  const char* doc;
};

// A number is bound as Any, so the engine function tests the value itself and fails in its own
// words, as in "vec3 takes three numbers".
constexpr Param number(const char* name) { return {name, Type::Any, false}; }
// A text is bound as Str, so a wrong type is refused by the interpreter before the engine function
// runs, with the message "parameter `name` of `send` must be str, not int".
constexpr Param text(const char* name) { return {name, Type::Str, false}; }

// Every engine function as documented, in registration order.
const std::vector<Documented>& documented() {
  // Built on the first call and alive until the process ends, so the returned reference stays
  // valid. Row order matters, since the tests compare by position. The leading space and line
  // breaks in a doc are part of the compared text.
  static const std::vector<Documented> table = {
      {"vec3", {number("x"), number("y"), number("z")}, false, "vec3", " A vector: `vec3(1, 0, 0)`."},
      {"sin", {number("radians")}, false, "float",
       " The sine of an angle in radians. Starlark has no maths module, so the engine gives the\n few functions "
       "games need."},
      {"cos", {number("radians")}, false, "float", " The cosine of an angle in radians."},
      {"atan2", {number("y"), number("x")}, false, "float",
       " The angle, in radians, from the +x axis to the point (x, y): `atan2(y, x)`."},
      {"anim_set", {text("param"), number("value")}, false, "NoneType",
       " Sets a parameter of this actor's animation, which its state machine's transitions and\n blends read: "
       "`anim_set(\"speed\", 1.4)`."},
      {"anim_play", {text("state"), {"fade", Type::Any, true}}, false, "NoneType",
       " Fades this actor's animation to a state now, whatever its transitions say, over `fade`\n seconds: "
       "`anim_play(\"sit\", 0.4)`."},
      {"sqrt", {number("value")}, false, "float", " The square root of a number, which must not be negative."},
      {"send", {{"to", Type::Any, false}, text("name")}, true, "NoneType",
       " Sends an event to an entity, which its script handles in `on_<name>(self, ...)`, or to\n every actor "
       "whose script handles it, if `to` is `None`. Handlers run next step."},
      {"after", {number("seconds"), text("name")}, true, "int",
       " Sends an event to this actor after `seconds`, rounded up to whole steps. Returns a\n handle to cancel it."},
      {"every", {number("seconds"), text("name")}, true, "int",
       " Sends an event to this actor every `seconds`, rounded up to whole steps, until\n cancelled. Returns a "
       "handle to cancel it."},
      {"cancel", {{"timer", Type::Int, false}}, false, "bool",
       " Stops one of this actor's timers, set by `after` or `every`. Returns whether it is one\n of its own."},
      {"find", {text("name")}, false, "list", " Every entity with this name, in the world's order."},
      {"input", {text("action")}, false, "float",
       " An input action's value this step: 1 held, 0 released, between for a stick. The actor\n the player "
       "plays hears no input while the player is away from it, flying the camera."},
      {"held", {text("action")}, false, "bool", " Whether an input action is held this step."},
      {"pressed", {text("action")}, false, "bool", " Whether an input action was pressed since the step before."},
      {"viewer", {}, false, "vec3",
       " Where the game is watched from this step: the camera, whether the player's or one flown\n freely. "
       "`viewer() - self.position` is how far off it is, and which way."},
      {"now", {}, false, "float", " Simulated seconds since the game started."},
      {"log", {}, true, "NoneType",
       " Writes to the game's log, with the step and the actor. A call keeps its first hundred\n lines, of up to "
       "a thousand characters each."},
  };
  return table;
}

TEST(EngineFunctions, MatchTheDocumentedTable) {
  const auto specs = api::engine_functions();
  // Both lists are indexed together below, so unequal lengths have to stop the test here.
  ASSERT_EQ(specs.size(), documented().size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const Documented& want = documented()[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(specs[i].name, want.name);
    EXPECT_EQ(specs[i].doc, want.doc);
    EXPECT_EQ(specs[i].rest, want.rest);
    EXPECT_EQ(specs[i].result_type, want.result);
    std::vector<Param> params;
    // The names are borrowed from `specs`, whose entries are taken by reference; they stay valid
    // while `specs` is left alone. Copying each parameter into the loop variable would leave
    // dangling pointers.
    for (const auto& p : specs[i].params) params.push_back({p.name.c_str(), p.type, p.optional});
    ASSERT_EQ(params.size(), want.params.size());
    for (std::size_t j = 0; j < params.size(); ++j) {
      // The names are char pointers, so this compares their text; a plain equality would compare
      // addresses.
      EXPECT_STREQ(params[j].name, want.params[j].name);
      EXPECT_EQ(params[j].type, want.params[j].type);
      EXPECT_EQ(params[j].optional, want.params[j].optional);
    }
  }
}

TEST(EngineFunctions, ComeAfterTheStandardOnesInEveryHostsGlobals) {
  const host::ScriptHost host;
  const Lines names = host.globals.names();
  // Taking the tail below steps back from the end by the table's size, which would leave the
  // vector if the host had fewer names.
  ASSERT_GE(names.size(), documented().size());
  // Just the last names are compared, so the standard functions may grow or change without
  // touching this test, as long as they are registered first.
  const Lines tail(names.end() - static_cast<std::ptrdiff_t>(documented().size()), names.end());
  Lines want;
  for (const auto& d : documented()) want.push_back(d.name);
  EXPECT_EQ(tail, want);
  // `sorted` shows that the standard functions are present too, and `print` that not every
  // familiar one is: scripts write through `log`.
  EXPECT_NE(std::find(names.begin(), names.end(), "sorted"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "print"), names.end());
  for (const auto& d : documented()) EXPECT_EQ(host.globals.doc(d.name), d.doc);
}

TEST(EngineFunctions, AreBuiltOnceForTheWholeProcess) {
  // Each thread writes its own slot and both are joined before the slots are read, so the test
  // needs no lock. Equal addresses mean that both threads, and the later call on the main thread,
  // got the same object.
  const void* seen[2] = {};
  std::thread first([&] { seen[0] = api::ENGINE_STATICS.get().data().get(); });
  std::thread second([&] { seen[1] = api::ENGINE_STATICS.get().data().get(); });
  first.join();
  second.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], api::ENGINE_STATICS.get().data().get());
  EXPECT_EQ(api::ENGINE_STATICS.name(), "ENGINE_STATICS");
}

// A call of an engine function and the value it gives or the error it raises.
struct EngineCall {
  const char* text;
  const char* repr;           // null when it must fail
  const char* error = "";     // the failure's message, whole unless `part`
  bool part = false;
};

// A bad argument is reported even though the call is also outside a handler: anim_set('speed',
// 'fast') names the argument, and anim_set('speed', 1) gets as far as the handler check. The
// binding errors come before both. Changing that order changes which message a script's author
// sees.
TEST(EngineFunctions, ChecksInTheirOrderAtTheTopLevel) {
  // The message for a call whose arguments passed the checks made before the handler check; each
  // row that expects it therefore also shows that its arguments were accepted so far.
  const char* outside = "engine functions can only be called from a handler";
  // Event names are matched with case, so 'Tick' passes where 'tick' is reserved, and they may
  // begin with a digit, as '9_lives' does. `after` and `every` don't test the name before the
  // handler check: every(1, 'a-b') fails for being outside. In the keyword rows the written order
  // is irrelevant: atan2(x = 0, y = 1) is half of pi.
  const std::vector<EngineCall> cases = {
      {"vec3(z = 3, y = 2, x = 1)", "vec3(1, 2, 3)"},
      {"vec3(1, 2, '3')", nullptr, "vec3 takes three numbers"},
      {"vec3(1, True, 3)", nullptr, "vec3 takes three numbers"},
      {"sin(0)", "0.0"},
      {"cos(0)", "1.0"},
      {"sin('a')", nullptr, "an angle must be a number, not \"a\""},
      {"cos(True)", nullptr, "an angle must be a number, not True"},
      {"atan2(0, -1)", "3.141592653589793"},
      {"atan2(x = 0, y = 1)", "1.5707963267948966"},
      {"atan2(1, None)", nullptr, "atan2 takes two numbers"},
      {"sqrt(0)", "0.0"},
      {"sqrt(6.25)", "2.5"},
      {"sqrt(-1)", nullptr, "sqrt takes a number that isn't negative, not -1"},
      {"sqrt('4')", nullptr, "sqrt takes a number that isn't negative, not \"4\""},
      {"sqrt(float('nan'))", nullptr, "sqrt takes a number that isn't negative, not ", true},
      {"anim_set('speed', 'fast')", nullptr, "an animation parameter is a number, not \"fast\""},
      {"anim_set('speed', 1)", nullptr, outside},
      {"anim_play('sit', None)", nullptr, "a fade is a number of seconds"},
      {"anim_play('sit')", nullptr, outside},
      {"send(5, 'hit')", nullptr, "send to an entity or None, not 5"},
      {"send(None, 'tick')", nullptr, "`tick` is the engine's own, and can't be sent"},
      {"send(None, 'enter')", nullptr, "`enter` is the engine's own, and can't be sent"},
      {"send(None, 'a-b')", nullptr, "event names are made of letters, digits and _, not `a-b`"},
      {"send(None, '')", nullptr, "event names are made of letters, digits and _, not ``"},
      {"send(None, 'caf\u00e9')", nullptr, "event names are made of letters, digits and _, not `caf\u00e9`"},
      {"send(None, 'x', {1: 2})", nullptr, "a dict kept by a script needs string keys, not 1"},
      {"send(None, 'Tick')", nullptr, outside},
      {"send(None, '9_lives', [1])", nullptr, outside},
      {"after(True, 'x')", nullptr, "a timer's seconds must be a number, not True"},
      {"every(None, 'tick')", nullptr, "a timer's seconds must be a number, not None"},
      {"after(1, 'tick')", nullptr, outside},
      {"every(1, 'a-b')", nullptr, outside},
      {"cancel(1)", nullptr, outside},
      {"find('x')", nullptr, outside},
      {"input('x')", nullptr, outside},
      {"held('x')", nullptr, outside},
      {"pressed('x')", nullptr, outside},
      {"viewer()", nullptr, outside},
      {"now()", nullptr, outside},
      {"log('x')", nullptr, outside},
      // The interpreter binds the arguments first, with its own words.
      {"send(None, 5)", nullptr, "parameter `name` of `send` must be str, not int"},
      {"cancel('x')", nullptr, "parameter `timer` of `cancel` must be int, not string"},
      {"cancel(1 << 70)", nullptr, "parameter `timer` of `cancel` must fit in 64 bits"},
      {"vec3(1, 2)", nullptr, "`vec3` is missing the argument for parameter `z`"},
      {"sin(1, 2)", nullptr, "`sin` takes at most 1 argument (2 given)"},
      {"anim_play(state = 'sit', speed = 1)", nullptr, "`anim_play` has no parameter `speed`"},
  };
  for (const EngineCall& c : cases) {
    SCOPED_TRACE(c.text);
    // The call becomes the right side of an assignment, so that the top level has a named value
    // whose repr can be compared.
    const auto r = run_top_level(std::string("r = ") + c.text);
    if (c.repr != nullptr) {
      // The repr is dereferenced next, so a call that failed ends the test here and shows its
      // error.
      ASSERT_TRUE(r.repr.has_value()) << r.error;
      EXPECT_EQ(*r.repr, c.repr);
    } else if (c.part) {
      // The row for a NaN fixes the message up to the value and leaves open how the value is
      // written.
      EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
    } else {
      // The whole message is compared, so extra text around it, such as a script position, would
      // fail the row.
      EXPECT_EQ(r.error, c.error);
    }
  }
}

// The clock reads 1/60 in the first step and about 0.033 in the second, so `t < 0.02` picks the
// first step alone. The exact test `t == 1.0` needs the clock to reach 1.0 without rounding error
// at step 60. Appending to `a` leaves `b` alone because each find returns a new list, and an
// entity from one list finds the dict key made from the other, so entities hash by value.
TEST(EngineFunctions, ClockAndNamesInsideHandlers) {
  Stage stage;
  ASSERT_EQ(stage.load("s",
                       "def on_tick(self, dt):\n"
                       "    t = now()\n"
                       "    if t == 1.0 or t < 0.02:\n"
                       "        log(t, dt)\n"
                       "    if t < 0.02:\n"
                       "        a = find('rock')\n"
                       "        b = find('rock')\n"
                       "        a.append(1)\n"
                       "        keyed = {a[0]: 'first'}\n"
                       "        log(a, b, find('nothing'), keyed[b[0]], a[0] == b[1])\n"),
            std::nullopt);
  const auto rock = stage.world.spawn(world::name::Name("rock"));
  // A longer name with the same beginning shows that `find` matches whole names.
  stage.world.spawn(world::name::Name("rocks"));
  // The scripted actor is itself named rock and spawned later, so it must come second in both
  // lists, and a[0] == b[1] compares two different entities.
  const auto other = stage.world.spawn(world::name::Name("rock"), host::Script("s"));
  // Sixty steps bring the clock to exactly one second; steps 2 to 59 log nothing.
  stage.step(60);
  // The numbers are taken from the spawned entities, so the expected text doesn't depend on how
  // the world hands out indices.
  const std::string r = std::to_string(rock.index), o = std::to_string(other.index);
  EXPECT_EQ(stage.log_texts(),
            (Lines{"0.016666666666666666 0.016666666666666666",
                   "[entity(" + r + "), entity(" + o + "), 1] [entity(" + r + "), entity(" + o + ")] [] first False",
                   "1.0 0.016666666666666666"}));
}

}  // namespace
}  // namespace tarnwick::script
