// The script host over a World: loading, the order of a step's calls,
// events and timers, failing handlers, the write-back of `self`, input and
// log lines.

#include "tarnwick/script/host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <limits>
#include <string>
#include <vector>

#include "stage.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/world/input.h"
#include "tarnwick/world/name.h"
#include "tarnwick/world/transform.h"

namespace tarnwick::script {
namespace {

using host::AnimRequest;
using host::Script;
using host::ScriptEvent;
using testing::Stage;
using world::transform::Transform;
using world::transform::Walk;
using Lines = std::vector<std::string>;

// The step now running, as a script computes it from `now()`.
constexpr const char* STEP_FN = "def step():\n    return int(now() * 60 + 0.5)\n";

// ---- Loading --------------------------------------------------------------------

TEST(Loading, EachKindOfFailureIsOneProblemAndLoadsNothing) {
  // `what` is just the label shown when a row fails; `text` is the whole script.
  struct Case {
    const char* what;
    const char* text;
    const char* problem;  // a part of the problem's text
  };
  // Positions count from 1: in "def on_tick(self, /):" the slash is the 19th character, hence
  // s:1:19. The two heap rows reach the limit differently: one asks for 20000000 bytes at once,
  // the other adds 1000000 at a time and passes 16777216 with the 17th string. The names of
  // handlers are checked after the top level has run, on the values it left.
  const Case cases[] = {
      {"a value under a handler's name", "def on_begin(self):\n    pass\non_tick = 3\n",
       "`on_tick` is a handler's name, so it must be a function, not int"},
      {"the bare prefix is a handler's name", "on_ = 'x'\n",
       "`on_` is a handler's name, so it must be a function, not string"},
      {"a top level past the tick limit", "for i in range(1000000):\n    pass\n",
       "the evaluation ran past its limit of 100000 ticks"},
      {"a top level past the heap limit", "big = 'x' * 20000000\n", "more than its limit of 16777216 bytes of memory"},
      {"a top level that grows past the heap limit slowly", "l = []\nfor i in range(20):\n    l.append('x' * 1000000)\n",
       "bytes of memory"},
      {"a load statement", "load('other.star', 'f')\n", "s:1:1: `load` statements are not allowed"},
      {"positional-only parameters", "def on_tick(self, /):\n    pass\n", "s:1:19: positional-only parameters"},
      {"a syntax error", "def on_tick(self)\n    pass\n", "s:2:1: expected :"},
      {"an engine function in the top level", "def on_tick(self):\n    pass\nsend(None, 'hello')\n",
       "engine functions can only be called from a handler"},
      {"a failing top level", "fail('nope')\n", "nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stage stage;
    const auto problem = stage.load("s", c.text);
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    // The text returned to the caller and the one in the problem list are the same, the latter
    // with "load s: " in front. Comparing the whole list also shows that the failure isn't
    // reported twice.
    ASSERT_EQ(stage.problems(), Lines{"load s: " + *problem});
    // A script that failed its first load leaves no entry, so its actors would count as having a
    // missing script.
    EXPECT_FALSE(stage.host()->scripts.contains("s"));
  }
}

TEST(Loading, TheHostBoundsTheScriptsLength) {
  Stage stage;
  // The two code lines take 23 and 9 bytes, which with the padding makes the 300032 of the
  // message. The padding is a run of #, one long comment, so length is the one thing that can
  // fail.
  const std::string padded = "def on_tick(self, dt):\n    pass\n" + std::string(300'000, '#');
  const auto problem = stage.load("long", padded);
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(*problem, "long:1:1: the script is 300032 bytes long, more than the 262144 it may be");
  EXPECT_EQ(stage.problems().size(), 1u);
  // The limit is a field of the host that is consulted at each load, so raising it lets the very
  // same text through.
  stage.host()->source_limit = 400'000;
  EXPECT_EQ(stage.load("long", padded), std::nullopt);
}

// The prefix includes the underscore, so `on` and `onion` are ordinary functions, while a lambda
// bound to on_hit counts as a handler. The top level may use sqrt and vec3, which need no running
// actor, and its values stay readable in handlers: sqrt(4) * vec3(1, 2, 3) is logged as vec3(2, 4,
// 6).
TEST(Loading, HandlersAreTheFunctionsWhoseNamesBeginOn) {
  Stage stage;
  ASSERT_EQ(stage.load("s",
                       "def on():\n    pass\n"
                       "def onion():\n    pass\n"
                       "on_hit = lambda self: log('hit')\n"
                       "scale = sqrt(4) * vec3(1, 2, 3)\n"
                       "def on_tick(self, dt):\n    log(scale, dt)\n"),
            std::nullopt);
  std::vector<std::string> handlers;
  // The loop collects the names alone, as the handlers themselves have nothing to compare here.
  for (const auto& [name, h] : stage.host()->scripts.at("s").handlers) handlers.push_back(name);
  EXPECT_EQ(handlers, (Lines{"on_hit", "on_tick"}));
  stage.actor("s");
  stage.step();
  EXPECT_EQ(stage.log(), Lines{"step 1 actor 0: vec3(2, 4, 6) 0.016666666666666666"});
}

// The second text lacks a closing parenthesis. Its load must fail before anything of the running
// script is replaced, so step 2 still logs "first"; the good load after it takes effect in the
// next step.
TEST(Loading, AFailedReloadKeepsTheOldScriptRunning) {
  Stage stage;
  ASSERT_EQ(stage.load("s", "def on_tick(self, dt):\n    log('first')\n"), std::nullopt);
  stage.actor("s");
  stage.step();
  EXPECT_TRUE(stage.load("s", "def on_tick(self, dt):\n    log('second'\n").has_value());
  stage.step();
  ASSERT_EQ(stage.load("s", "def on_tick(self, dt):\n    log('third')\n"), std::nullopt);
  stage.step();
  EXPECT_EQ(stage.log_texts(), (Lines{"first", "first", "third"}));
  EXPECT_EQ(stage.problems().size(), 1u);
}

// The report belongs to the script's name, not to the actor or the step: two actors over three
// steps give one problem. A successful load clears that mark, so the same name can be reported
// again later.
TEST(Loading, AMissingScriptIsReportedOnceAndAgainAfterALoadClearedTheReport) {
  Stage stage;
  stage.actor("late");
  stage.actor("late");
  stage.step(3);
  EXPECT_EQ(stage.problems(), Lines{"step 1: no script named `late` is loaded"});

  ASSERT_EQ(stage.load("late", "def on_begin(self):\n    log('begins')\n"), std::nullopt);
  // Both actors waited through steps 1 to 3 without beginning, so they begin here, in step 4.
  stage.step();
  EXPECT_EQ(stage.log(), (Lines{"step 4 actor 0: begins", "step 4 actor 1: begins"}));

  // Taking the entry out by hand leaves the actors pointing at a name that is gone. Step 5 reports
  // it and step 6 stays silent.
  stage.host()->scripts.erase("late");  // gone missing again
  stage.step(2);
  EXPECT_EQ(stage.problems(),
            (Lines{"step 1: no script named `late` is loaded", "step 5: no script named `late` is loaded"}));
}

// ---- The step ----------------------------------------------------------------------

constexpr const char* HIT_SCRIPT =
    "def on_begin(self):\n    log('begin')\n"
    "def on_hit(self, n):\n    log('hit', n)\n"
    "def on_tick(self, dt):\n    log('tick')\n";

// Events sent in step 1 are handled in step 2, between the begins and the ticks. They run one
// event at a time, each for its receivers: a and b both get hit 1 before either gets hit 2. The
// fourth goes to the sender, which has no on_hit. Neither actor begins a second time.
TEST(Step, BeginsThenEventsInTheirOrderThenTicks) {
  Stage stage;
  ASSERT_EQ(stage.load("hit", HIT_SCRIPT), std::nullopt);
  ASSERT_EQ(stage.load("sender",
                       "def on_begin(self):\n"
                       "    send(None, 'hit', 1)\n"
                       "    send(None, 'hit', 2)\n"
                       "    send(find('b')[0], 'hit', 3)\n"
                       "    send(self.entity, 'hit', 4)\n"),
            std::nullopt);
  const auto a = stage.world.spawn(Script("hit"), world::name::Name("a"));
  const auto b = stage.world.spawn(Script("hit"), world::name::Name("b"));
  // The sender comes last, yet its `find('b')` works in its own on_begin, as b already exists
  // before the step.
  const auto sender = stage.world.spawn(Script("sender"));
  stage.step(2);
  // The actors' numbers come from the world, so the expected lines are put together from them.
  const std::string A = std::to_string(a.index), B = std::to_string(b.index), S = std::to_string(sender.index);
  EXPECT_EQ(stage.log(), (Lines{
                             "step 1 actor " + A + ": begin",
                             "step 1 actor " + B + ": begin",
                             "step 1 actor " + A + ": tick",
                             "step 1 actor " + B + ": tick",
                             "step 2 actor " + A + ": hit 1",
                             "step 2 actor " + B + ": hit 1",
                             "step 2 actor " + A + ": hit 2",
                             "step 2 actor " + B + ": hit 2",
                             "step 2 actor " + B + ": hit 3",
                             "step 2 actor " + A + ": tick",
                             "step 2 actor " + B + ": tick",
                         }));
  EXPECT_TRUE(stage.problems().empty()) << "a target without the handler runs nothing and says nothing";
}

TEST(Step, EventsFromOtherSystemsAndRequestsToThem) {
  Stage stage;
  ASSERT_EQ(stage.load("s",
                       "def on_enter(self, other):\n    log('entered by', other)\n"
                       "def on_tick(self, dt):\n"
                       "    anim_set('speed', 1.4)\n"
                       "    anim_play('sit')\n"
                       "    anim_play('run', fade = 1)\n"),
            std::nullopt);
  const auto actor = stage.actor("s");
  // Copies are kept here, since the world's own messages are read in each step's late stage and
  // compared after both steps.
  std::vector<AnimRequest> seen;
  // A later stage, as the animation and touch systems run.
  stage.world.schedule().add_system(2, "late", [&](world::World& w) {
    // This system is in a later stage than the scripts, so it sees the requests made in the same
    // step.
    for (const AnimRequest& r : w.read<AnimRequest>()) seen.push_back(r);
    // Engine code can send `enter`, a name that a script's `send` refuses. The event leaves after
    // step 1's handlers have run, so on_enter gets it in step 2, with the kept integer 7 as
    // `other`.
    if (w.step() == 1) w.send(ScriptEvent{{host::KeptValue::integer(7)}, std::make_shared<const std::string>("enter"), actor});
  });
  stage.step(2);
  // Three requests in each of two steps. The first three, compared below, keep the order of the
  // calls; a fade that isn't given is 0.2 seconds.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], (AnimRequest{actor, AnimRequest::Set{"speed", 1.4f}}));
  EXPECT_EQ(seen[1], (AnimRequest{actor, AnimRequest::Play{"sit", 0.2f}}));
  EXPECT_EQ(seen[2], (AnimRequest{actor, AnimRequest::Play{"run", 1.0f}}));
  EXPECT_EQ(stage.log_texts(), Lines{"entered by 7"});
}

// An actor whose script isn't loaded waits with `begun` still false. Once set, the flag keeps
// on_begin from running again, so step 3 logs nothing.
TEST(Step, AnActorBeginsInTheFirstStepItsScriptIsLoaded) {
  Stage stage;
  const auto first = stage.actor("s");
  stage.step();
  ASSERT_EQ(stage.load("s", "def on_begin(self):\n    log('begin')\n"), std::nullopt);
  // Loading alone begins nothing; the flag changes in the next step.
  EXPECT_FALSE(stage.world.get<Script>(first)->begun);
  stage.step(2);
  EXPECT_TRUE(stage.world.get<Script>(first)->begun);
  // Beginning is tracked per actor, so the newcomer begins in step 4 and the first one stays
  // quiet.
  stage.actor("s");  // arrives later and begins on its own
  stage.step();
  EXPECT_EQ(stage.log(), (Lines{"step 2 actor 0: begin", "step 4 actor 1: begin"}));
}

// ---- Timers ---------------------------------------------------------------------------

TEST(Timers, SecondsBecomeWholeSteps) {
  // Seconds are multiplied by 60 and rounded up, with at least one step: 0.02 is 1.2 steps and
  // becomes 2, while 1.0 / 60.0 must stay 1 and not tip over through rounding error. Negative,
  // infinite and NaN seconds give 1. A huge finite value is capped instead of overflowing the
  // integer, as the last row shows.
  const std::pair<double, std::uint64_t> cases[] = {
      {1.0 / 60.0, 1}, {0.01, 1},  {0.02, 2},   {1.0, 60},
      {0.5, 30},       {0.0, 1},   {-3.0, 1},   {1.0 / 120.0, 1},
      {1.0 / 59.0, 2}, {1e-9, 1},  {std::numeric_limits<double>::infinity(), 1},
      {-std::numeric_limits<double>::infinity(), 1}, {std::nan(""), 1},
      {1e300, 18446744073710},
  };
  for (const auto& [seconds, steps] : cases) EXPECT_EQ(host::timer_steps(seconds), steps) << seconds;
}

// The due step is the step in which the timer is set plus its length: 0.5 seconds is 30 steps, so
// a timer set in step 1 rings in step 31. As a length is at least 1, zero or negative seconds ring
// in the next step, never in the same one.
TEST(Timers, FireInTheirDueStep) {
  struct Case {
    const char* seconds;
    std::uint64_t step;  // when set in step 1
  };
  const Case cases[] = {{"0", 2}, {"-5", 2}, {"1.0 / 60", 2}, {"0.02", 3}, {"0.5", 31}, {"float('inf')", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    Stage stage;
    // The arguments after the event's name are handed to the handler, so 'x' arrives as `what`.
    ASSERT_EQ(stage.load("s", std::string(STEP_FN) + "def on_begin(self):\n    after(" + c.seconds +
                                  ", 'ring', 'x')\ndef on_ring(self, what):\n    log(what, step())\n"),
              std::nullopt);
    stage.actor("s");
    // Forty steps go past the latest due step, 31, so a once timer that rang again soon after
    // would add a line.
    stage.step(40);
    const std::string when = std::to_string(c.step);
    // The step appears twice, once from the host's stamp and once worked out from now(), so the
    // line also shows that the two agree.
    EXPECT_EQ(stage.log(), Lines{"step " + when + " actor 0: x " + when});
  }
}

// 0.03 seconds is 1.8 steps, rounded up to 2, so a timer set in step 1 rings in steps 3, 5 and 7.
// Step 7 is the first ring at or after 6, where it is cancelled. The second cancel in the same
// call still returns True: the answer is about ownership when the call began, not about whether
// the timer was still running.
TEST(Timers, EveryRepeatsUntilItsOwnerCancelsIt) {
  Stage stage;
  ASSERT_EQ(stage.load("s",
                       std::string(STEP_FN) +
                       "def on_begin(self):\n    self.vars.t = every(0.03, 'ring')\n"
                       "def on_ring(self):\n"
                       "    log('ring')\n"
                       "    if step() >= 6:\n        log(cancel(self.vars.t), cancel(self.vars.t))\n"),
            std::nullopt);
  stage.actor("s");
  // Twelve steps leave room for rings in steps 9 and 11, which the cancel must prevent.
  stage.step(12);
  EXPECT_EQ(stage.log(), (Lines{"step 3 actor 0: ring", "step 5 actor 0: ring", "step 7 actor 0: ring",
                                "step 7 actor 0: True True"}));
  EXPECT_TRUE(stage.host()->timers.empty());
}

// Ids come from one counter for the whole host, so the other actor's timer in step 2 is number 3.
// Ids 99 and 101 don't exist and give False, and so does id 1 when the other actor tries it, which
// leaves that timer to ring in step 61. The cancelled 0.5 second timer would have logged a ring at
// step 31.
TEST(Timers, IdsGrowAndOnlyTheOwnerCancels) {
  Stage stage;
  ASSERT_EQ(stage.load("owner",
                       "def on_begin(self):\n"
                       "    a = after(1, 'ring')\n"
                       "    b = after(0.5, 'ring')\n"
                       "    log(a, b, cancel(b), cancel(b), cancel(99), cancel(a + 100))\n"
                       "def on_ring(self):\n    log('rang at', int(now() * 60 + 0.5))\n"),
            std::nullopt);
  ASSERT_EQ(stage.load("other",
                       std::string(STEP_FN) +
                       "def on_tick(self, dt):\n"
                       "    if step() == 2:\n        log('other', cancel(1), every(1, 'x'))\n"),
            std::nullopt);
  stage.actor("owner");
  stage.actor("other");
  // Step 62 is also when timer 3 falls due. Its owner has no on_x, so nothing is logged, and as a
  // repeating timer it stays in the map.
  stage.step(62);
  EXPECT_EQ(stage.log(), (Lines{"step 1 actor 0: 1 2 True True False False", "step 2 actor 1: other False 3",
                                "step 61 actor 0: rang at 61"}));
  auto h = stage.host();
  // The counter doesn't go back when timers are cancelled or forgotten, so an old handle can't
  // come to mean a new timer.
  EXPECT_EQ(h->last_timer_id, 3);
  EXPECT_FALSE(h->timers.contains(1)) << "a once timer is forgotten after it fired";
  // The entry is read with `at` next, which would throw if it were missing.
  ASSERT_TRUE(h->timers.contains(3));
  EXPECT_EQ(h->timers.at(3).owner.index, 1u);
}

// The timer is set in step 1, rings in step 2 and is then forgotten, so its owner gets False in
// step 3 even though the handle was once its own.
TEST(Timers, CancellingAFiredTimerDoesNothing) {
  Stage stage;
  ASSERT_EQ(stage.load("s",
                       std::string(STEP_FN) +
                       "def on_begin(self):\n    self.vars.t = after(0, 'ring')\n"
                       "def on_ring(self):\n    log('ring')\n"
                       "def on_tick(self, dt):\n    if step() == 3:\n        log(cancel(self.vars.t))\n"),
            std::nullopt);
  stage.actor("s");
  stage.step(3);
  EXPECT_EQ(stage.log_texts(), (Lines{"ring", "False"}));
}

// ---- Failing handlers ----------------------------------------------------------------

TEST(Handlers, AFailingCallKeepsOnlyItsLogLines) {
  Stage stage;
  ASSERT_EQ(stage.load("s",
                       "def on_begin(self):\n"
                       "    self.vars.n = 1\n"
                       "def on_tick(self, dt):\n"
                       "    self.vars.n += 1\n"
                       "    self.position = vec3(5, 0, 0)\n"
                       "    log('one')\n    log('two')\n    log('three')\n"
                       "    send(None, 'x')\n    after(0, 'x')\n    anim_play('sit')\n"
                       "    fail('broken')\n"
                       "def on_x(self):\n    log('x')\n"),
            std::nullopt);
  const auto actor = stage.actor("s");
  stage.step(2);
  // Each of the two failing steps keeps its three lines. An "x" here would mean that a send or a
  // timer of a failed call had gone out.
  EXPECT_EQ(stage.log_texts(), (Lines{"one", "two", "three", "one", "two", "three"}));
  const Lines problems = stage.problems();
  ASSERT_EQ(problems.size(), 1u) << "the second step's failure is the same, so it is counted, not told";
  // The first 29 characters end after the script's line, 12, where fail stands. The column is left
  // out of the comparison.
  EXPECT_EQ(problems[0].substr(0, 29), "step 1 actor 0: on_tick: s:12");
  EXPECT_NE(problems[0].find("broken"), std::string::npos);
  // on_begin succeeded, so its 1 was kept. Both ticks raised their own copy to 2 and lost it; a
  // leak would show as 2 or 3.
  EXPECT_EQ(stage.world.get<Script>(actor)->vars.at("n"), host::KeptValue::integer(1));
  EXPECT_EQ(stage.world.get<Transform>(actor)->translation, glm::vec3(0.0f));
  EXPECT_TRUE(stage.host()->timers.empty());
  EXPECT_EQ(stage.world.read<AnimRequest>().size(), 0u);
}

TEST(Handlers, EachFailureCostsOnlyItsOwnCall) {
  struct Case {
    const char* what;
    const char* body;
    std::string problem;  // a part of the problem
  };
  // Memory is counted as it is used, so dropping each list before the next doesn't help the third
  // row. In the yaw row the finite position is quoted too, because position and yaw are tested
  // together. The row with a bad walk and a bad position names the walk alone, since that test
  // comes first and ends the write-back. The row with too many arguments has an empty `problem`,
  // as it is checked separately below.
  const Case cases[] = {
      {"a loop without end", "    for i in range(10000000):\n        pass\n",
       "the evaluation ran past its limit of 100000 ticks"},
      {"memory past the heap limit", "    l = 'x' * 20000000\n", "bytes of memory"},
      {"memory dropped before returning counts too",
       "    for i in range(30):\n        l = list(range(100000))\n        l = None\n",
       "bytes of memory"},
      {"a walk that is not finite", "    self.walk = vec3(1, 0, 0) / 0\n", "on_tick: self.walk must be finite"},
      {"a yaw that is not finite", "    self.position = vec3(1, 2.5, -0.0)\n    self.yaw = float('nan')\n",
       "on_tick: self.position ([1, 2.5, -0]) and self.yaw (NaN) must be finite"},
      {"the walk is tested first",
       "    self.walk = vec3(0, 0, 0) / 0\n    self.position = vec3(1, 0, 0) / 0\n",
       "on_tick: self.walk must be finite"},
      {"a var that can't be kept", "    self.vars.f = lambda: 1\n",
       "on_tick: self.vars.f: a function can't be kept from one step to the next"},
      {"too many arguments for the handler", "    send(self.entity, 'two', 1, 2)\n",
       ""},
      // The script's own words are quoted in part, as any input is.
      {"a failure of any length", "    fail('f' * 5000000)\n", ": " + excerpt(std::string(5000000, 'f'))},
      {"a value of any length where a number belongs", "    self.yaw = 'y' * 5000000\n",
       "self.yaw must be a number, not " + excerpt("\"" + std::string(5000000, 'y') + "\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stage stage;
    // on_two is added to each row's script, though just one row sends to it; it takes one argument
    // besides self and is sent two.
    ASSERT_EQ(stage.load("s", std::string("def on_tick(self, dt):\n") + c.body +
                                  "def on_two(self, one):\n    pass\n"),
              std::nullopt);
    const auto actor = stage.actor("s");
    // A second actor with the same script shows that the first one's failure doesn't keep it from
    // running.
    stage.actor("s");
    // The starting position isn't zero, so a position wrongly written back or reset would be
    // noticed.
    stage.world.get<Transform>(actor)->translation = {3, 4, 5};
    stage.step(2);
    const Lines problems = stage.problems();
    // In this row the ticks succeed. The receiver fails when the event arrives one step later, so
    // the problem names on_two and step 2 instead of on_tick and step 1.
    if (std::string(c.what).starts_with("too many")) {
      ASSERT_EQ(problems.size(), 2u) << "each receiver fails on its own";
      EXPECT_EQ(problems[0].substr(0, 24), "step 2 actor 0: on_two: ");
      continue;
    }
    ASSERT_EQ(problems.size(), 2u) << "each actor's call fails on its own; the second step's are repeats";
    // The failure message is cut to 500 characters, so that a problem of millions of characters
    // can't flood the test's output.
    EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0].substr(0, 500);
    // The bound holds even for the rows that build five million characters, because the script's
    // words are quoted as an excerpt.
    EXPECT_LT(problems[0].size(), LINE_BYTES);
    EXPECT_EQ(problems[0].substr(0, 16), "step 1 actor 0: ");
    EXPECT_EQ(problems[1].substr(0, 16), "step 1 actor 1: ");
    EXPECT_EQ(stage.world.get<Transform>(actor)->translation, glm::vec3(3, 4, 5));
    // A walk that was refused must not leave a component behind, not even one of zeros.
    EXPECT_EQ(stage.world.get<Walk>(actor), nullptr);
  }
}

TEST(Handlers, AFailureThatRepeatsIsToldOnceThenCounted) {
  // `phase` names the failure each step, from the step's number; None: no
  // failure that step.
  struct Case {
    const char* what;
    const char* phase;
    int steps;
    Lines problems;
  };
  // The beginning shared by the summary lines, which give the handler and a count but not the
  // error's text.
  const std::string repeats = "on_tick: the same error ";
  // The first failure is told at once. In the first row steps 2 to 61 are 60 repeats, told at 61;
  // 62 to 181 are 120 more, told at 181; the last 19 are still untold at step 200. A summary
  // carries the step of the last repeat: with step() // 3, steps 1 and 2 share phase 0, so its one
  // repeat is stamped step 2 and stands before step 3's new error.
  const Case cases[] = {
      {"the same error every step: told after 60, then 120 repeats",
       "'always'",
       200,
       {"step 1 actor 0: on_tick: s:5:19: always", "step 61 actor 0: " + repeats + "60 more times",
        "step 181 actor 0: " + repeats + "120 more times"}},
      {"a change of error tells the repeats of the one before",
       "'phase %d' % (step() // 3)",
       7,
       {"step 1 actor 0: on_tick: s:5:19: phase 0", "step 2 actor 0: " + repeats + "1 more time",
        "step 3 actor 0: on_tick: s:5:19: phase 1", "step 5 actor 0: " + repeats + "2 more times",
        "step 6 actor 0: on_tick: s:5:19: phase 2"}},
      {"a call without an error tells them, and a later failure is told anew",
       "'early' if step() < 5 else None if step() < 8 else 'late'",
       9,
       {"step 1 actor 0: on_tick: s:5:19: early", "step 4 actor 0: " + repeats + "3 more times",
        "step 8 actor 0: on_tick: s:5:19: late"}},
      {"errors that differ each step are each told", "'at %d' % step()", 3,
       {"step 1 actor 0: on_tick: s:5:19: at 1", "step 2 actor 0: on_tick: s:5:19: at 2",
        "step 3 actor 0: on_tick: s:5:19: at 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stage stage;
    ASSERT_EQ(stage.load("s", std::string(STEP_FN) + "def on_tick(self, dt):\n    p = " + c.phase +
                                  "\n    if p != None: fail(p)\n"),
              std::nullopt);
    stage.actor("s");
    stage.step(c.steps);
    EXPECT_EQ(stage.problems(), c.problems);
  }
}

// Repeats that wait for their count to be told must not be lost when their actor is despawned or
// their script is replaced, so both events tell them early.
TEST(Handlers, RepeatsAreToldWhenTheActorOrItsScriptGoes) {
  const char* failing = "def on_tick(self, dt):\n    fail('no')\n";
  Stage stage;
  ASSERT_EQ(stage.load("s", failing), std::nullopt);
  const auto gone = stage.actor("s");
  const auto reloaded = stage.actor("s");
  stage.step(3);
  // Actor 0 failed in steps 1 to 3, so two repeats are waiting. They are told in the next step,
  // but stamped with step 3, the last in which it failed.
  stage.world.despawn(gone);
  stage.step();
  EXPECT_EQ(stage.problems(), (Lines{"step 1 actor 0: on_tick: s:2:5: no", "step 1 actor 1: on_tick: s:2:5: no",
                                     "step 3 actor 0: on_tick: the same error 2 more times"}));
  stage.clear_lines();
  // Actor 1 has repeated its error in steps 2, 3 and 4. Loading the script tells those three at
  // once, without a step, although the new text is identical.
  ASSERT_EQ(stage.load("s", failing), std::nullopt);
  EXPECT_EQ(stage.problems(), Lines{"step 4 actor 1: on_tick: the same error 3 more times"});
  stage.clear_lines();
  // The reload also forgot the error itself, so the same message counts as a first failure and is
  // told in full.
  stage.step();
  EXPECT_EQ(stage.problems(), Lines{"step 5 actor 1: on_tick: s:2:5: no"}) << "the reloaded script's own first";
  EXPECT_EQ(reloaded.index, 1u);
}

// `send` takes its copy of the list at the call, so the event carries [1] and misses the later
// append. The var holds the same list as `l` until on_begin ends, so it is kept as [1, "later"].
// In on_got the argument and the var are separate lists: 'mine' stays out of the var.
TEST(Handlers, ArgumentsAreKeptWhenSentAndEachCallGetsNewValues) {
  Stage stage;
  ASSERT_EQ(stage.load("s",
                       "def on_begin(self):\n"
                       "    l = [1]\n"
                       "    self.vars.l = l\n"
                       "    send(self.entity, 'got', l, (2, 3))\n"
                       "    l.append('later')\n"
                       "def on_got(self, l, t):\n"
                       "    l.append('mine')\n"
                       "    log(l, t, self.vars.l)\n"
                       "    self.vars.l.append(len(self.vars.l))\n"),
            std::nullopt);
  const auto actor = stage.actor("s");
  stage.step(2);
  EXPECT_EQ(stage.log_texts(), (Lines{"[1, \"mine\"] [2, 3] [1, \"later\"]"}));
  // Appending in place is kept without assigning self.vars.l again. The appended value is the
  // length before the append, 2.
  EXPECT_EQ(stage.world.get<Script>(actor)->vars.at("l"),
            host::KeptValue::list({host::KeptValue::integer(1), host::KeptValue::string("later"),
                                   host::KeptValue::integer(2)}));
}

// ---- Write-back -------------------------------------------------------------------------

float yaw_of(const glm::quat& q) {
  // The third column is where the rotation takes the +z axis. For yaw y and pitch p its x and z
  // are sin(y)cos(p) and cos(y)cos(p), so atan2 gives the yaw back whatever the roll, as long as
  // the pitch is under a quarter turn.
  const glm::mat3 m = glm::mat3_cast(q);
  return std::atan2(m[2][0], m[2][2]);
}

glm::quat yxz(float yaw, float pitch, float roll) {
  // The rightmost factor acts first: roll about z, then pitch about x, then yaw about y. A
  // different order would give a different rotation for the same three angles.
  return glm::angleAxis(yaw, glm::vec3(0, 1, 0)) * glm::angleAxis(pitch, glm::vec3(1, 0, 0)) *
         glm::angleAxis(roll, glm::vec3(0, 0, 1));
}

TEST(WriteBack, AYawChangeKeepsPitchAndRollAndNoChangeKeepsTheRotation) {
  Stage stage;
  ASSERT_EQ(stage.load("turn", "def on_tick(self, dt):\n    log(int(self.yaw * 1000 + 0.5))\n    self.yaw = 1.0\n"),
            std::nullopt);
  ASSERT_EQ(stage.load("still", "def on_tick(self, dt):\n    self.position = self.position + vec3(0, 1, 0)\n"),
            std::nullopt);
  const auto turn = stage.actor("turn");
  const auto still = stage.actor("still");
  // One tilted rotation serves both actors. Its yaw of 0.25 is what the script logs as 250, after
  // scaling and rounding to avoid float digits.
  const glm::quat tilted = yxz(0.25f, 0.3f, -0.2f);
  stage.world.get<Transform>(turn)->rotation = tilted;
  stage.world.get<Transform>(still)->rotation = tilted;
  stage.step();
  EXPECT_EQ(stage.log_texts(), Lines{"250"});

  const glm::quat turned = stage.world.get<Transform>(turn)->rotation;
  const glm::quat want = yxz(1.0f, 0.3f, -0.2f);
  // A quaternion and its negative are the same rotation, so the size of the dot product is
  // compared: 1 means equal.
  EXPECT_NEAR(std::abs(glm::dot(turned, want)), 1.0f, 1e-6f);
  EXPECT_NEAR(yaw_of(turned), 1.0f, 1e-6f);
  // The comparison is exact because a rotation taken apart into angles and rebuilt would differ in
  // its last bits. It is therefore left untouched if the script didn't change the yaw.
  EXPECT_EQ(stage.world.get<Transform>(still)->rotation, tilted) << "left exactly as it was";
  EXPECT_EQ(stage.world.get<Transform>(still)->translation, glm::vec3(0, 1, 0));
}

TEST(WriteBack, AnActorWithoutATransformGetsOneOnlyWhenMoved) {
  struct Case {
    const char* body;
    bool gets_one;
  };
  // Without a Transform the script sees zeros. Writing equal values back is no change, and -0.0
  // equals 0, so the second row creates nothing.
  const Case cases[] = {
      {"    pass\n", false},
      {"    self.position = vec3(0, -0.0, 0)\n    self.yaw = -0.0\n", false},
      {"    self.position = vec3(1, 2, 3)\n", true},
      {"    self.yaw = 0.5\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Stage stage;
    ASSERT_EQ(stage.load("s", std::string("def on_tick(self, dt):\n") + c.body), std::nullopt);
    // The second argument asks for an actor without a Transform.
    const auto actor = stage.actor("s", false);
    stage.step();
    const Transform* t = stage.world.get<Transform>(actor);
    ASSERT_EQ(t != nullptr, c.gets_one);
    if (t != nullptr) {
      // A new Transform has to start at scale 1; a scale of zero would make the actor vanish.
      EXPECT_EQ(t->scale, glm::vec3(1));
    }
  }
  // Position and yaw set in one call must both end up in the one component that is created.
  Stage stage;
  ASSERT_EQ(stage.load("s", "def on_tick(self, dt):\n    self.position = vec3(1, 2, 3)\n    self.yaw = 0.5\n"),
            std::nullopt);
  const auto actor = stage.actor("s", false);
  stage.step();
  const Transform* t = stage.world.get<Transform>(actor);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->translation, glm::vec3(1, 2, 3));
  EXPECT_NEAR(yaw_of(t->rotation), 0.5f, 1e-6f);
}

// Reading self.walk creates nothing: an actor without a Walk reads zeros and still has none after
// step 1. In step 2 the assignment updates one actor's component and adds one to the other, and
// the script reads its new value back within the same call.
TEST(WriteBack, WalkIsWrittenOnlyWhenAssigned) {
  Stage stage;
  ASSERT_EQ(stage.load("s",
                       std::string(STEP_FN) +
                       "def on_tick(self, dt):\n"
                       "    log(self.walk)\n"
                       "    if step() == 2:\n"
                       "        self.walk = vec3(0, 0, -1.5)\n"
                       "        log(self.walk)\n"),
            std::nullopt);
  // This actor already has a Walk, so step 1 also shows that an existing one survives a call that
  // doesn't assign it.
  const auto walker = stage.world.spawn(Script("s"), Transform{}, Walk{1, 0, 0});
  const auto still = stage.actor("s");
  stage.step();
  EXPECT_EQ(stage.world.get<Walk>(still), nullptr);
  EXPECT_EQ(*stage.world.get<Walk>(walker), (Walk{1, 0, 0}));
  stage.step();
  EXPECT_EQ(*stage.world.get<Walk>(walker), (Walk{0, 0, -1.5f}));
  EXPECT_EQ(*stage.world.get<Walk>(still), (Walk{0, 0, -1.5f}));
  EXPECT_EQ(stage.log_texts(), (Lines{"vec3(1, 0, 0)", "vec3(0, 0, 0)", "vec3(1, 0, 0)", "vec3(0, 0, -1.5)",
                                      "vec3(0, 0, 0)", "vec3(0, 0, -1.5)"}));
}

// ---- Input ------------------------------------------------------------------------------

TEST(Input, IdleActorsAndTheFlyingPlayedActorHearNothing) {
  // Being idle, or being the played actor while the camera flies, silences the actions but not
  // viewer(), which still gives the position. An unknown action reads as 0.0 and False without a
  // problem.
  Stage stage;
  ASSERT_EQ(stage.load("s",
                       "def on_tick(self, dt):\n"
                       "    log(input('go'), held('go'), pressed('go'), input('steer'), held('steer'), "
                       "input('none'), pressed('none'), viewer())\n"),
            std::nullopt);
  const auto plain = stage.actor("s");
  const auto idle = stage.actor("s");
  const auto played = stage.actor("s");
  stage.world.insert(idle, world::input::Idle{});
  stage.world.insert(played, world::input::Played{});
  // The 0.25 of `steer` is returned by input but is too little for held to be True.
  stage.actions.values = {{"go", 1.0f}, {"steer", 0.25f}};
  stage.actions.viewer = {1, 2, 3};
  stage.step();
  stage.actions.flying = true;
  // `go` stays down through the second step, so it is held but no longer newly pressed. Flying now
  // silences the played actor, while the plain one still hears.
  stage.step();
  (void)plain;
  const std::string heard = "1.0 True True 0.25 False 0.0 False vec3(1, 2, 3)";
  const std::string not_pressed = "1.0 True False 0.25 False 0.0 False vec3(1, 2, 3)";
  const std::string deaf = "0.0 False False 0.0 False 0.0 False vec3(1, 2, 3)";
  EXPECT_EQ(stage.log_texts(), (Lines{heard, deaf, heard, not_pressed, deaf, deaf}));
}

// ---- Log lines ------------------------------------------------------------------------

TEST(Log, JoinsCutsAndCountsWhatItDrops) {
  struct Case {
    const char* body;
    Lines lines;
  };
  const std::string a1000(1000, 'a');
  // The limit is 1000 bytes, and a cut falls between characters. The accented letter takes two
  // bytes: after 999 letters it would end at 1001, so it is dropped whole. The space between
  // arguments counts as well: 998 letters, a space and 'b' make exactly 1000 and fit, while 999
  // letters and the space leave no room for the 'b'. The ellipsis is added beyond the limit.
  const Case cases[] = {
      {"    log('a', 1, None, [2], 'b c', vec3(0.5, 0, 0))\n", {"a 1 None [2] b c vec3(0.5, 0, 0)"}},
      {"    log()\n", {""}},
      {"    log('a' * 2000)\n", {a1000 + "\u2026"}},
      {"    log('a' * 999 + '\u00e9', 'never')\n", {std::string(999, 'a') + "\u2026"}},
      {"    log('a' * 998, '\u00e9x')\n", {std::string(998, 'a') + " \u2026"}},
      {"    log('a' * 999, 'b')\n", {std::string(999, 'a') + " " + "\u2026"}},
      {"    log('a' * 998, 'b')\n", {std::string(998, 'a') + " b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Stage stage;
    ASSERT_EQ(stage.load("s", std::string("def on_tick(self, dt):\n") + c.body), std::nullopt);
    stage.actor("s");
    stage.step();
    EXPECT_EQ(stage.log_texts(), c.lines);
  }

  Stage stage;
  // Of the 150 lines the call keeps the first 100 and then adds one line that counts the other 50,
  // which gives the 101 below.
  ASSERT_EQ(stage.load("s", "def on_tick(self, dt):\n    for i in range(150):\n        log(i)\n"), std::nullopt);
  stage.actor("s");
  stage.step();
  const Lines lines = stage.log_texts();
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines[99], "99");
  EXPECT_EQ(lines[100], "(50 more lines dropped)");
  // This counter is for lines turned away by the host's full list; lines over a call's own limit
  // are told in its summary instead.
  EXPECT_EQ(stage.host()->dropped_lines, 0u);
}

TEST(Log, TheHostsListsStopAtTenThousandLinesButSummariesStillCome) {
  Stage stage;
  ASSERT_EQ(stage.load("hundred", "def on_tick(self, dt):\n    for i in range(100):\n        log(i)\n"),
            std::nullopt);
  ASSERT_EQ(stage.load("more", "def on_tick(self, dt):\n    for i in range(101):\n        log(i)\n"), std::nullopt);
  // The first hundred actors fill the list with 10,000 lines, so the 101st call is the first to
  // find it full.
  for (int i = 0; i < 101; ++i) stage.actor("hundred");
  stage.world.spawn(Script("more"));  // an archetype of its own, so it runs last
  stage.step();
  auto h = stage.host();
  // The one entry above 10,000 is the last call's summary, which is added even to a full list. Its
  // text counts just the line over that call's limit of 100.
  EXPECT_EQ(h->log_lines.size(), 10'001u);
  EXPECT_EQ(h->log_lines[9'999].text, "99");
  EXPECT_EQ(h->log_lines.back().text, "(1 more lines dropped)");
  EXPECT_EQ(h->dropped_lines, 200u) << "the 101st call's 100 lines and the last call's 100";
}

TEST(Handlers, MemoryMadeForTheCallCountsAgainstItsLimit) {
  Stage stage;
  ASSERT_EQ(stage.load("s", "def on_tick(self, dt):\n    pass\n"), std::nullopt);
  const auto actor = stage.actor("s");
  value::KeptList many(99'999, host::KeptValue::integer(7));
  // The var is put in directly, so no script had to build the list under a limit of its own.
  stage.world.get<Script>(actor)->vars.emplace("many", host::KeptValue::list(std::move(many)));
  // The limit is lowered after the load. The handler's body does nothing, so it is building the
  // 99,999 values for self.vars that has to pass the limit.
  stage.host()->heap_limit = 1'000'000;
  stage.step();
  const Lines problems = stage.problems();
  ASSERT_EQ(problems.size(), 1u);
  // The number of bytes used depends on the interpreter's own layout, so the text is checked on
  // both sides of it.
  EXPECT_TRUE(problems[0].starts_with("step 1 actor 0: on_tick: the call used ")) << problems[0];
  EXPECT_TRUE(problems[0].ends_with(" bytes of memory, more than the 1000000 it may")) << problems[0];
}

}  // namespace
}  // namespace tarnwick::script
