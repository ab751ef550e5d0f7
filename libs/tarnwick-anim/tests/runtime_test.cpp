// The animator over clips built here: transitions, fades, phases, notifies
// and the evaluated pose.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "keys.h"
#include "tarnwick/anim/graph.h"

namespace tarnwick::anim::graph {
namespace {

// Clips run at 30 frames a second, so one step moves a clip by half a frame, and 60 steps make a
// second.
constexpr float STEP = 1.0f / 60.0f;

using testing::Channel;
using testing::make_clip;
using testing::turning_clip;

// A clip of `frames` frames whose joint stands at x = frame / 10.
asset::Clip moving(std::uint32_t frames, bool looping) { return turning_clip("m", frames, looping, 1, 0.0); }

// A clip of `frames` frames whose joint stands still at x.
asset::Clip still(double x, std::uint32_t frames = 30, bool looping = true) {
  // One rotation and one translation make both tracks constant. The box then has no width, so x is
  // stored as the track's minimum and comes back without quantising error.
  return make_clip("s", 0, frames, looping, {Channel{{{0, 0, 0, 1}}, {{x, 0, 0}}}});
}

// Reports a bad graph text but still returns an empty Graph, as the fatal ASSERT macros can't be
// used in a function that returns a value. The test goes on after the failure, so the first
// message is the one to read.
Graph parsed(const std::string& text) {
  auto g = parse(text);
  if (!g) ADD_FAILURE() << g.error();
  return g ? *g : Graph{};
}

// One animator with a single joint and its clips, found by the name on the `clip` line rather than
// by the path. update() moves time on, while x() evaluates the pose. Evaluating is more than a
// read: the animator keeps the pose as the last one shown, and a fade that is interrupted later
// starts from it, so adding or removing an x() call can change a test.
struct Rig {
  ClipSet clips;
  Pose rest{1};
  Animator animator;
  Pose out{1};

  Rig(const std::string& text, std::vector<std::pair<std::string, asset::Clip>> named)
      : clips(std::move(named)), animator(parsed(text), 1) {}

  std::vector<std::string> update(float dt = STEP) { return graph::update(animator, dt, clips); }
  // The joint's x in the pose evaluated `ahead` seconds on.
  float x(float ahead = 0.0f) {
    evaluate(animator, clips, rest, out, ahead);
    return out.translations[0].x;
  }
  std::string state() const { return animator.graph().states[animator.current()].name; }
  // A failing ASSERT here leaves only this function, not the test that called it.
  void set(const char* param, float v) { ASSERT_TRUE(animator.set_value(param, v)); }
};

// ---- Transitions ----------------------------------------------------------------

TEST(Transitions, TheConditionsCompareAsWritten) {
  struct Case {
    const char* op;
    float threshold;
    float value;
    bool fires;
  };
  const float nan = std::nanf("");
  // Equality allows a difference of about one millionth: 9e-7 still equals 0, and 1.1e-6 doesn't.
  // NaN fires nothing, not even `!=`, although in C++ NaN != 0 is true; a bare comparison in the
  // animator would break that row.
  const std::vector<Case> cases = {
      {"<", 1, 0.5f, true},         {"<", 1, 1, false},          {"<", 1, nan, false},
      {">", 1, 1.5f, true},         {">", 1, 1, false},          {">", 1, nan, false},
      {"==", 0, 9e-7f, true},       {"==", 0, -9e-7f, true},     {"==", 0, 1.1e-6f, false},
      {"==", 2, 2, true},           {"==", 0, nan, false},       {"!=", 0, 1.1e-6f, true},
      {"!=", 0, 9e-7f, false},      {"!=", 0, nan, false},       {"!=", 0, INFINITY, true},
      {"<", 0, -INFINITY, true},
  };
  for (const Case& c : cases) {
    Rig r(fmt::format("param p 0\nclip x x\nstate a clip x\nstate b clip x\ntransition a b p {} {} fade 0\nstart a\n",
                      c.op, c.threshold),
          {{"x", moving(30, true)}});
    r.set("p", c.value);
    r.update();
    EXPECT_EQ(r.state(), c.fires ? "b" : "a") << c.value << " " << c.op << " " << c.threshold;
  }
}

TEST(Transitions, OnlyTheFirstThatFiresActsAndOnlyOnceAnUpdate) {
  Rig r(
      "param p 2\nclip x x\nstate a clip x\nstate b clip x\nstate c clip x\nstate d clip x\n"
      "transition * a p > 0 fade 0\n"  // enters the current state: never fires, the next is tried
      "transition a b p > 1 fade 0\n"
      "transition a c p > 0 fade 0\n"  // holds too, but comes later
      "transition b d p > 0 fade 0\n"
      "start a\n",
      {{"x", moving(30, true)}});
  // p stays at 2, so the conditions of all four transitions hold throughout and only order and
  // current state decide. The states run a, b, a, b; c and d are never entered.
  r.update();
  EXPECT_EQ(r.state(), "b") << "one transition per update";
  r.update();
  EXPECT_EQ(r.state(), "a") << "the any-state transition comes before b to d";
  r.update();
  EXPECT_EQ(r.state(), "b");
}

TEST(Transitions, PlayAsksForAStateByName) {
  // The name b is declared twice, so the expected index 1 shows that lookups take the first.
  // play() returns whether the name was found, not whether something changed: asking for the
  // current state gives true and starts no fade.
  Rig r("clip x x\nstate a clip x\nstate b clip x\nstate b clip x\nstart b\n", {{"x", moving(30, true)}});
  EXPECT_EQ(r.animator.current(), 1u) << "the first state named start";
  EXPECT_FALSE(r.animator.play("c", 0.5f));
  EXPECT_EQ(r.animator.current(), 1u);
  EXPECT_EQ(r.animator.fade_mode(), FadeMode::None);
  EXPECT_TRUE(r.animator.play("b", 0.5f)) << "the current state: nothing changes";
  EXPECT_EQ(r.animator.fade_mode(), FadeMode::None);
  EXPECT_TRUE(r.animator.play("a", 0.5f));
  EXPECT_EQ(r.animator.current(), 0u);
  EXPECT_EQ(r.animator.fade_mode(), FadeMode::FromState);
  EXPECT_EQ(r.animator.previous(), 1u);
}

TEST(Parameters, StartAtTheirDefaultsAndTheFirstOfANameIsSet) {
  // The second p keeps a slot of its own with its default of 7, but setting and reading by name
  // reach only the first. An unknown name reads as 0 and can't be set.
  Rig r("param p 1.5\nparam q -2\nparam p 7\nclip x x\nstate a clip x\nstart a\n", {{"x", moving(30, true)}});
  EXPECT_EQ(std::vector<float>(r.animator.values().begin(), r.animator.values().end()),
            (std::vector<float>{1.5f, -2.0f, 7.0f}));
  EXPECT_EQ(r.animator.value("p"), 1.5f);
  EXPECT_EQ(r.animator.value("none"), 0.0f);
  EXPECT_TRUE(r.animator.set_value("p", 3.0f));
  EXPECT_FALSE(r.animator.set_value("none", 3.0f));
  EXPECT_EQ(std::vector<float>(r.animator.values().begin(), r.animator.values().end()),
            (std::vector<float>{3.0f, -2.0f, 7.0f}));
}

// ---- Weights and durations ----------------------------------------------------------

TEST(Weights, Blend1dInterpolatesBetweenNeighbours) {
  Rig r("param p 0\nclip a a\nclip b b\nclip c c\nstate s blend1d p 2 c 0 a 1 b\nstart s\n",
        {{"a", still(0)}, {"b", still(1)}, {"c", still(2)}});
  struct Case {
    float p;
    Weights want;
  };
  // Between two entries the weights are linear: 1.25 lies a quarter of the way from b to c, giving
  // 0.75 and 0.25. Exactly on the middle entry the lower neighbour is still listed, with weight 0,
  // whereas at or beyond either end one clip stands alone. NaN falls back to the first entry. The
  // fractions are exact in binary, so plain equality is enough.
  const std::vector<Case> cases = {
      {1.0f, {{"a", 0.0f}, {"b", 1.0f}}}, {0.5f, {{"a", 0.5f}, {"b", 0.5f}}}, {1.25f, {{"b", 0.75f}, {"c", 0.25f}}},
      {-3.0f, {{"a", 1.0f}}},             {7.0f, {{"c", 1.0f}}},              {std::nanf(""), {{"a", 1.0f}}},
      {0.0f, {{"a", 1.0f}}},              {2.0f, {{"c", 1.0f}}},
  };
  for (const Case& c : cases) {
    r.set("p", c.p);
    EXPECT_EQ(r.animator.weights(0), c.want) << c.p;
  }
}

TEST(Weights, Blend2dWeighsByInverseSquareDistance) {
  Rig r("param x 0\nparam y 0\nclip a a\nclip b b\nclip c c\nstate s blend2d x y 0 0 a 2 0 b 0 1 c\nstart s\n",
        {{"a", still(0)}, {"b", still(1)}, {"c", still(2)}});
  // From (1, 0) the squared distances to the entries are 1, 1 and 2. The inverses add up to 2.5,
  // so the shares are 1 / 2.5 = 0.4 twice and 0.5 / 2.5 = 0.2.
  r.set("x", 1);
  const Weights w = r.animator.weights(0);
  ASSERT_EQ(w.size(), 3u);
  // Raw weights 1, 1 and 1/2.
  EXPECT_FLOAT_EQ(w[0].weight, 0.4f);
  EXPECT_FLOAT_EQ(w[1].weight, 0.4f);
  EXPECT_FLOAT_EQ(w[2].weight, 0.2f);
  // The point now lies on b, where a bare inverse square would divide by zero. The result must
  // stay finite, and a keeps a tiny share, so callers can't expect the other weights to be exactly
  // 0.
  r.set("x", 2);
  const Weights on = r.animator.weights(0);
  EXPECT_GT(on[1].weight, 0.9999999f) << "standing on an entry is all but that clip alone";
  EXPECT_GT(on[0].weight, 0.0f);
}

TEST(Weights, ThePoseIsTheWeightNormalisedBlend) {
  const ClipSet clips({{"a", still(0)}, {"b", still(4)}, {"c", still(8)}});
  // The rest pose stands at -1, where no clip does, so falling back to it can't be mistaken for a
  // sampled clip.
  const Pose rest = [] {
    Pose p(1);
    p.translations[0] = {-1, 0, 0};
    return p;
  }();
  Pose out(1);
  Pose scratch(1);
  struct Case {
    Weights weights;
    float x;
  };
  const std::vector<Case> cases = {
      {{{"a", 0.25f}, {"b", 0.75f}}, 3.0f},
      {{{"a", 1.0f}, {"b", 1.0f}, {"c", 2.0f}}, 5.0f},
      {{{"a", 0.0f}, {"b", 0.5f}}, 4.0f},   // a weight of 0 is not sampled
      {{{"a", 0.0f}, {"c", -1.0f}}, -1.0f},  // nothing above 0: the rest pose
      {{}, -1.0f},
  };
  for (const Case& c : cases) {
    // `out` still holds the result of the case before, so this also checks that each call
    // overwrites it, even with an empty list. Weights needn't add up to 1: 1, 1 and 2 over x = 0,
    // 4 and 8 give (4 + 16) / 4 = 5.
    sample_weights(c.weights, 0.3f, clips, rest, out, scratch);
    EXPECT_NEAR(out.translations[0].x, c.x, 1e-5f);
  }
}

TEST(Weights, DurationsAndLoopingOfStates) {
  Rig r("param p 0\nclip a a\nclip b b once\nclip c c loop\nstate one clip b\nstate mixed blend1d p 0 a 1 c\n"
        "state tiny clip t\nclip t t once\nstart one\n",
        {{"a", still(0, 30)}, {"b", still(0, 16, false)}, {"c", still(0, 60)}, {"t", still(0, 1, false)}});
  EXPECT_FLOAT_EQ(r.animator.state_duration(0, r.clips), 0.5f);  // 15 frames between 16
  r.set("p", 0.25f);
  // A blend's duration is the weighted mean of its clips' durations, 1 s and 2 s here, so it
  // changes with the parameter: 1.25 s at p = 0.25.
  EXPECT_FLOAT_EQ(r.animator.state_duration(1, r.clips), 0.75f * 1.0f + 0.25f * 2.0f);
  // A single frame that doesn't loop spans no time at all. The duration is still 0.001 rather than
  // 0, which keeps a division by it finite.
  EXPECT_FLOAT_EQ(r.animator.state_duration(2, r.clips), 0.001f);
  EXPECT_FALSE(r.animator.state_loops(0));
  EXPECT_TRUE(r.animator.state_loops(1));
  EXPECT_FALSE(r.animator.state_loops(2));
}

// ---- Phases and fades -----------------------------------------------------------------

TEST(Phases, AreKeptOnlyBetweenLoopingStates) {
  struct Case {
    const char* from;
    const char* to;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"loop1", "loop2", true}, {"loop1", "once", false}, {"once", "loop1", false}};
  for (const Case& c : cases) {
    Rig r(fmt::format("clip l l\nclip o o once\nstate loop1 clip l\nstate loop2 clip l\nstate once clip o\nstart {}\n",
                      c.from),
          {{"l", moving(30, true)}, {"o", moving(31, false)}});
    // Both clips last one second, as 30 looping frames have 30 intervals and 31 frames that end
    // have 30 as well. Fifteen steps therefore reach phase 0.25 in either kind of state.
    for (int i = 0; i < 15; ++i) r.update();
    ASSERT_NEAR(r.animator.phase(), 0.25f, 1e-5f) << c.from;
    r.animator.play(c.to, 0.0f);
    EXPECT_NEAR(r.animator.phase(), c.kept ? 0.25f : 0.0f, 1e-5f) << c.from << " to " << c.to;
  }
}

TEST(Phases, AStateThatDoesNotLoopStopsAtItsEnd) {
  Rig r("clip o o once\nstate s clip o\nstart s\n", {{"o", moving(31, false)}});
  for (int i = 0; i < 50; ++i) r.update();
  EXPECT_NEAR(r.animator.phase(), 50.0f / 60.0f, 1e-5f);
  for (int i = 0; i < 50; ++i) r.update();
  // A hundred steps would be 1.67 s, but the phase is held at exactly 1 and doesn't wrap. That is
  // frame 30 of 31, hence x = 3.
  EXPECT_EQ(r.animator.phase(), 1.0f);
  EXPECT_NEAR(r.x(), 3.0f, 1e-4f) << "the last frame";
  EXPECT_NEAR(r.x(0.5f), 3.0f, 1e-4f) << "looking ahead stays at the end";
}

TEST(Fades, AZeroFadeSwitchesAtOnce) {
  Rig r("clip a a\nclip b b\nstate a clip a\nstate b clip b\nstart a\n", {{"a", still(1)}, {"b", still(5)}});
  EXPECT_FLOAT_EQ(r.x(), 1.0f);
  r.animator.play("b", 0.0f);
  EXPECT_EQ(r.animator.fade_mode(), FadeMode::None);
  EXPECT_FLOAT_EQ(r.x(), 5.0f);
}

TEST(Fades, FromAStateThatKeepsPlaying) {
  // a moves (x = frame / 10 over 1 s), b stands at x = 5.
  Rig r("clip a a\nclip b b\nstate a clip a\nstate b clip b\nstart a\n", {{"a", moving(30, true)}, {"b", still(5)}});
  for (int i = 0; i < 6; ++i) r.update();  // a at 0.1 s
  // The state being left keeps its own phase, apart from the new state's, and later updates
  // advance both. That is why previous_phase() goes on from 0.1 to 0.3 during the fade.
  r.animator.play("b", 0.5f);
  EXPECT_EQ(r.animator.fade_mode(), FadeMode::FromState);
  EXPECT_NEAR(r.animator.previous_phase(), 0.1f, 1e-5f);
  for (int i = 0; i < 12; ++i) r.update();  // 0.2 s into the fade; a at 0.3 s
  EXPECT_NEAR(r.animator.fade_elapsed(), 0.2f, 1e-5f);
  EXPECT_NEAR(r.animator.previous_phase(), 0.3f, 1e-5f);
  // Weight 0.2 / 0.5 towards b; a's x is 0.9 at 0.3 s.
  EXPECT_NEAR(r.x(), 0.6f * 0.9f + 0.4f * 5.0f, 1e-4f);
  // Looking ahead moves both the fade and a's phase: at 0.35 s a is at 1.05.
  EXPECT_NEAR(r.x(0.05f), 0.5f * 1.05f + 0.5f * 5.0f, 1e-4f);
  // Past the fade's end the new state stands alone.
  EXPECT_NEAR(r.x(0.4f), 5.0f, 1e-5f);
  for (int i = 0; i < 17; ++i) r.update();
  EXPECT_EQ(r.animator.fade_mode(), FadeMode::FromState) << "0.483 s of 0.5";
  // This is the 30th step since play(), which brings the fade to its full 0.5 s. The fade is
  // dropped in the same update that completes it.
  r.update();
  EXPECT_EQ(r.animator.fade_mode(), FadeMode::None);
  EXPECT_NEAR(r.x(), 5.0f, 1e-5f);
}

TEST(Fades, AnInterruptedFadeFadesFromTheFrozenPose) {
  Rig r("clip a a\nclip b b\nclip c c\nstate a clip a\nstate b clip b\nstate c clip c\nstart a\n",
        {{"a", moving(30, true)}, {"b", still(5)}, {"c", still(-3)}});
  r.animator.play("b", 0.5f);
  for (int i = 0; i < 15; ++i) r.update();  // halfway: a at 0.25 s
  // This call is needed for more than its value: it leaves the pose that the next play() freezes.
  // The value is 0.375 + 2.5 = 2.875.
  const float shown = r.x();
  EXPECT_NEAR(shown, 0.5f * 0.75f + 0.5f * 5.0f, 1e-4f);
  r.animator.play("c", 0.4f);
  EXPECT_EQ(r.animator.fade_mode(), FadeMode::FromPose);
  EXPECT_EQ(r.animator.fade_elapsed(), 0.0f);
  for (int i = 0; i < 6; ++i) r.update();  // a would move on; the frozen pose does not
  // Six steps are 0.1 s of the 0.4 s fade, so a quarter of the weight has moved to c: 0.75 * 2.875
  // - 0.75 is about 1.406. If a were still playing underneath, the first part would differ.
  EXPECT_NEAR(r.x(), 0.75f * shown + 0.25f * -3.0f, 1e-4f);
  // Interrupted again, with no fade: a cut.
  r.animator.play("a", 0.0f);
  EXPECT_EQ(r.animator.fade_mode(), FadeMode::None);
}

TEST(Fades, AnInterruptedFadeWithNothingShownYetCuts) {
  Rig r("clip a a\nclip b b\nclip c c\nstate a clip a\nstate b clip b\nstate c clip c\nstart a\n",
        {{"a", moving(30, true)}, {"b", still(5)}, {"c", still(-3)}});
  r.animator.play("b", 0.5f);
  // No x() is called before the second play(), so there is no shown pose to freeze. The requested
  // 0.4 s fade then becomes a cut instead of fading from a pose that was never evaluated.
  r.update();
  r.animator.play("c", 0.4f);
  EXPECT_EQ(r.animator.fade_mode(), FadeMode::None);
  EXPECT_FALSE(r.animator.has_pose());
  EXPECT_NEAR(r.x(), -3.0f, 1e-5f);
}

TEST(Fades, ATransitionsFadeStartsInTheSameUpdate) {
  Rig r("param p 1\nclip a a\nclip b b\nstate a clip a\nstate b clip b\ntransition a b p > 0 fade 0.1\nstart a\n",
        {{"a", still(0)}, {"b", still(6)}});
  r.update();
  EXPECT_EQ(r.state(), "b");
  // The transition is taken before time advances, so the fade already contains this update's step.
  // One sixtieth of a second out of 0.1 s is a sixth, which puts x at 1 on the way from 0 to 6.
  EXPECT_NEAR(r.animator.fade_elapsed(), STEP, 1e-7f);
  EXPECT_NEAR(r.x(), 6.0f * STEP / 0.1f, 1e-4f);
}

// ---- Notifies ---------------------------------------------------------------------------

TEST(Notifies, OnALoopingClipFireOncePerPass) {
  // The times are chosen to lie inside an update's span rather than on its edge, so rounding can't
  // move an event to a neighbouring update. For example, 0.51 falls in update 30, which covers 0.5
  // to about 0.517.
  Rig r("clip w w\nstate s clip w\nnotify w 0.51 step\nnotify w 0.005 start\nnotify w -0.245 late\nstart s\n",
        {{"w", moving(30, true)}});
  std::vector<std::string> all;
  std::vector<int> at;
  for (int i = 0; i < 120; ++i)
    for (std::string& e : r.update()) {
      all.push_back(std::move(e));
      at.push_back(i);
    }
  // Update i covers the phases from i/60 to (i+1)/60 of the 1 s clip; -0.245
  // wraps to 0.755.
  EXPECT_EQ(all, (std::vector<std::string>{"start", "step", "late", "start", "step", "late"}));
  EXPECT_EQ(at, (std::vector<int>{0, 30, 45, 60, 90, 105}));
  // One update spanning several passes fires each pass.
  Rig big("clip w w\nstate s clip w\nnotify w 0.5 step\nstart s\n", {{"w", moving(30, true)}});
  // The span includes its start but not its end. Going from 0 to 2.5 s passes 0.5 and 1.5 and
  // stops on 2.5, which doesn't fire yet; the next update begins there, fires it, and leaves 3.5
  // for later. Including both ends would fire a moment twice.
  EXPECT_EQ(big.update(2.5f), (std::vector<std::string>{"step", "step"}));
  EXPECT_NEAR(big.animator.phase(), 0.5f, 1e-6f);
  EXPECT_EQ(big.update(1.0f), (std::vector<std::string>{"step"}));
}

TEST(Notifies, OnAClipThatEndsFireExactlyOnce) {
  Rig r("clip o o once\nstate s clip o\nnotify o 0.5 mid\nnotify o 1 end\nnotify o 40 past\nnotify o -1 never\n"
        "start s\n",
        {{"o", moving(31, false)}});  // 1 s long
  struct Fired {
    std::string event;
    float before;
    float after;
  };
  std::vector<Fired> fired;
  // Far more updates than the 60 the clip needs, so an event repeated while the state waits at its
  // end would show up in the count.
  for (int i = 0; i < 200; ++i) {
    const float before = r.animator.phase();
    for (std::string& e : r.update()) fired.push_back({std::move(e), before, r.animator.phase()});
  }
  // Three of the four notifies fire. A negative time is not wrapped on a clip that ends, so
  // `never` stays silent, while 40 s is far beyond the end and counts as the end itself.
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0].event, "mid");
  EXPECT_LE(fired[0].before, 0.5f);
  EXPECT_GT(fired[0].after, 0.5f);
  // The moment at or past the end fires in the update that reaches the end.
  for (int k : {1, 2}) {
    EXPECT_LT(fired[k].before, 1.0f);
    EXPECT_EQ(fired[k].after, 1.0f);
  }
  EXPECT_EQ(fired[1].event, "end");
  EXPECT_EQ(fired[2].event, "past");
}

TEST(Notifies, InABlendOnlyTheDominantClipFires) {
  Rig r("param p 0.3\nclip a a\nclip b b\nstate s blend1d p 0 a 1 b\nnotify a 0.01 from_a\nnotify b 0.01 from_b\n"
        "start s\n",
        {{"a", moving(30, true)}, {"b", moving(30, true)}});
  // At p = 0.3 the weights are 0.7 for a and 0.3 for b, so a is dominant and b's event at the same
  // moment is dropped.
  EXPECT_EQ(r.update(), (std::vector<std::string>{"from_a"}));
  r.set("p", 0.5f);  // a tie: the later entry wins
  // Goes from about 0.017 to 1.007 s, stopping just after the wrap and before the next 0.01. The
  // following step then crosses it with the weights equal, so its result depends on the tie alone.
  r.update(0.99f);
  EXPECT_EQ(r.update(), (std::vector<std::string>{"from_b"}));
}

// ---- Evaluation -------------------------------------------------------------------------

TEST(Evaluation, LooksAheadByTheStepFractionWithoutAdvancing) {
  // Two identical rigs take the same updates, but only `r` is evaluated. If looking ahead moved
  // the phase, the two would drift apart in the later comparison.
  Rig r("clip a a\nstate s clip a\nstart s\n", {{"a", moving(30, true)}});
  Rig twin("clip a a\nstate s clip a\nstart s\n", {{"a", moving(30, true)}});
  for (int i = 0; i < 10; ++i) {
    r.update();
    twin.update();
  }
  // Ten steps are a sixth of a second, which is frame 5. A quarter step further is an eighth of a
  // frame, hence 0.5125, and half a second further is frame 20.
  EXPECT_NEAR(r.x(), 0.5f, 1e-4f);
  EXPECT_NEAR(r.x(0.25f * STEP), 0.5125f, 1e-4f);
  EXPECT_NEAR(r.x(0.5f), 2.0f, 1e-4f);
  EXPECT_NEAR(r.x(0.9f), 0.2f, 1e-4f) << "1.0667 s wraps to frame 2";
  // Evaluating changed nothing that the next update does.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(r.update(), twin.update());
  EXPECT_EQ(r.animator.phase(), twin.animator.phase());
  EXPECT_TRUE(r.animator.has_pose());
  // Both sides hold the pose of the x(0.9f) call. The forty updates since then advanced the phase
  // but left the last shown pose alone.
  EXPECT_EQ(r.animator.last_pose().translations, r.out.translations);
}

}  // namespace
}  // namespace tarnwick::anim::graph
