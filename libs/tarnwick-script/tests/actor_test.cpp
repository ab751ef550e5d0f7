// `self` and `self.vars` as handlers see them, and what the host keeps of
// them between steps.

#include "tarnwick/script/actor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stage.h"
#include "tarnwick/script/host.h"
#include "tarnwick/world/name.h"

namespace tarnwick::script {
namespace {

using host::KeptValue;
using host::Script;
using testing::Stage;
using Lines = std::vector<std::string>;

// A row that expects a problem leaves `log` empty because its body logs nothing before the failing
// line; lines logged ahead of a failure would still be compared.
struct Case {
  const char* body;       // the body of on_tick
  Lines log;              // the lines it logs in the first step
  const char* problem = nullptr;  // a part of the step's one problem, if it fails
};

// An actor whose file declares the properties b (1.5) and a (7), named "me".
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Each row gets a stage of its own, so vars, log lines and problems can't leak into the next
    // row and entity numbers start again, which lets the rows name actor(0) outright.
    Stage stage;
    // The def line is put in front, so a body brings its own four-space indent and closing
    // newline. A load failure ends the whole run and leaves the later rows untested.
    ASSERT_EQ(stage.load("s", std::string("def on_tick(self, dt):\n") + c.body), std::nullopt);
    const auto actor = stage.world.spawn(Script("s"), world::name::Name("me"));
    Script* script = stage.world.get<Script>(actor);
    // The properties go straight into the component before the first step. Adding `b` ahead of `a`
    // lets the dir(self) row, which lists a before b, show name order rather than insertion order.
    script->properties.emplace("b", KeptValue::float64(1.5));
    script->properties.emplace("a", KeptValue::integer(7));
    stage.step();
    EXPECT_EQ(stage.log_texts(), c.log);
    const Lines problems = stage.problems();
    if (c.problem == nullptr) {
      EXPECT_TRUE(problems.empty()) << problems[0];
    } else {
      // The count must hold before problems[0] is read below, so a wrong count ends the run here.
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
    }
  }
}

// Numbers given to self.yaw pass through a 32-bit float: 2 reads back as 2.0 and 0.1 as
// 0.10000000149011612. A property isn't tied to its first type, so `b` goes from 1.5 to 'fast'.
// The rows for values that can't be kept expect the handler's name followed at once by the
// attribute, with no script position between them as an error raised by a script line has.
TEST(ActorValues, Attributes) {
  run_cases({
      {"    log(self, str(self), type(self), type(self.vars))\n", {"actor(0) actor(0) actor vars"}},
      {"    log(dir(self))\n", {"[\"vars\", \"entity\", \"position\", \"yaw\", \"walk\", \"a\", \"b\"]"}},
      {"    log(self.a, self.b, self.position, self.yaw, self.walk)\n",
       {"7 1.5 vec3(0, 0, 0) 0.0 vec3(0, 0, 0)"}},
      {"    log(self.entity == find('me')[0], self.entity)\n", {"True entity(0)"}},
      {"    log(hasattr(self, 'yaw'), hasattr(self, 'a'), hasattr(self, 'speed'), hasattr(self, 'walking'))\n",
       {"True True False False"}},
      {"    log(self.position == self.position, self.vars == self.vars, self == self, bool(self))\n",
       {"True True True True"}},
      {"    self.yaw = 2\n    log(self.yaw)\n", {"2.0"}},
      {"    self.yaw = 0.1\n    log(self.yaw)\n", {"0.10000000149011612"}},
      {"    self.b = 'fast'\n    log(self.b)\n", {"fast"}},
      {"    self.position = vec3(1, 2, 3)\n    self.walk = vec3(0, 0, 1)\n    log(self.position, self.walk)\n",
       {"vec3(1, 2, 3) vec3(0, 0, 1)"}},
      {"    log(self.speed)\n", {}, "has no attribute `speed`"},
      {"    self.yaw = 'north'\n", {}, "self.yaw must be a number, not \"north\""},
      {"    self.yaw = True\n", {}, "self.yaw must be a number, not True"},
      {"    self.position = (1, 2, 3)\n", {}, "self.position must be a vec3, not (1, 2, 3)"},
      {"    self.walk = [0, 0, 1]\n", {}, "self.walk must be a vec3, not [0, 0, 1]"},
      {"    self.vars = 1\n", {}, "self.vars can't be replaced"},
      {"    self.entity = self.entity\n", {}, "self.entity can't be replaced"},
      {"    self.speed = 1\n", {}, "the actor has no property `speed`: declare it, or use self.vars.speed"},
      {"    log(self + 1)\n", {}, "unsupported binary operation: actor + int"},
      {"    log({self: 1})\n", {}, "unhashable type: actor"},
      {"    self.b = lambda: 0\n", {}, "on_tick: self.b: a function can't be kept from one step to the next"},
      {"    self.vars.me = self\n", {}, "on_tick: self.vars.me: an actor can't be kept from one step to the next"},
      {"    self.vars.v = self.vars\n", {}, "on_tick: self.vars.v: a vars can't be kept from one step to the next"},
  });
}

// Assigning None stores None and keeps the name; it doesn't delete the var. The int row is 2 to
// the 63rd, one above the largest signed 64-bit value, which the kept-between-steps test stores
// without trouble.
TEST(VarsValues, Attributes) {
  run_cases({
      {"    log(self.vars, hasattr(self.vars, 'x'), dir(self.vars))\n", {"vars() False []"}},
      {"    self.vars.n = 1\n    self.vars.m = 2.5\n    log(self.vars)\n", {"vars(n = 1, m = 2.5)"}},
      {"    self.vars.n = 1\n    self.vars.n = None\n    log(self.vars, dir(self.vars))\n",
       {"vars(n = None) [\"n\"]"}},
      {"    log(self.vars.x)\n", {}, "has no attribute `x`"},
      {"    log(self.vars + 1)\n", {}, "unsupported binary operation: vars + int"},
      {"    self.vars.n = 9223372036854775808\n", {},
       "on_tick: self.vars.n: an int kept by a script must fit in 64 bits"},
      {"    self.vars.m = {1: 2}\n", {}, "on_tick: self.vars.m: a dict kept by a script needs string keys, not 1"},
  });
}

// The names are first assigned as z, B, a, d, big, small, v and come back sorted by character
// code, so B precedes a. `m`, assigned in the running call, follows them. Tuples return as lists,
// while a dict keeps its own key order, b before a.
TEST(VarsValues, KeptBetweenStepsInNameOrderWithNewNamesAfter) {
  Stage stage;
  ASSERT_EQ(stage.load("s",
                       "def on_begin(self):\n"
                       "    self.vars.z = 1\n    self.vars.B = True\n    self.vars.a = (1, 2)\n"
                       "    self.vars.d = {'b': 1, 'a': 2}\n    self.vars.big = 9223372036854775807\n"
                       "    self.vars.small = -9223372036854775808\n    self.vars.v = vec3(0.1, -0.0, 3)\n"
                       "def on_tick(self, dt):\n"
                       "    self.vars.m = 3\n"
                       "    log(dir(self.vars))\n"
                       "    log(self.vars.B, self.vars.a, self.vars.d, self.vars.big == 9223372036854775807, "
                       "self.vars.small, self.vars.v.x)\n"),
            std::nullopt);
  const auto actor = stage.actor("s");
  // One step is enough: on_begin runs first, its vars are kept, and on_tick of the same step reads
  // them back as new values.
  stage.step();
  EXPECT_EQ(stage.log_texts(),
            (Lines{"[\"B\", \"a\", \"big\", \"d\", \"small\", \"v\", \"z\", \"m\"]",
                   "True [1, 2] {\"b\": 1, \"a\": 2} True -9223372036854775808 0.10000000149011612"}));
  // The map is read after the step, so it also holds `m`, which on_tick itself added.
  const auto& vars = stage.world.get<Script>(actor)->vars;
  EXPECT_EQ(vars.at("B"), KeptValue::boolean(true)) << "a boolean never becomes an int";
  // The components are compared as floats, the precision a vec3 has, which is why the script sees
  // 0.1 as 0.10000000149011612.
  EXPECT_EQ(vars.at("v"), KeptValue::vec3({0.1f, -0.0f, 3.0f}));
  EXPECT_EQ(vars.at("m"), KeptValue::integer(3));
}

}  // namespace
}  // namespace tarnwick::script
