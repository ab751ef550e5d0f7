// The particle system's host side, without a GPU: placing effects in the
// emitter slots and the pool all or nothing, handles, resizing, the spawn
// requests, the emitter records and the order the emitters are drawn in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "tarnwick/base/captured_stderr.h"
#include "tarnwick/render/common/noise.h"
#include "tarnwick/render/particles/mod.h"

namespace tarnwick::render {
namespace {

using particles::FreeRun;
using particles::ParticleEffect;
using particles::ParticleEmitter;
using particles::ParticleSystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A context holding nothing but the two limits that cap the pool's size, which is all these tests
// need, as no device is ever asked for. At the 64 bytes a particle that the pool size test counts
// with, 1 << 30 bytes allow 16777216 particles, so none of the pools built from it is cut down.
gpu::GpuContext limits_only() {
  gpu::GpuContext context;
  context.limits.maxStorageBufferBindingSize = 1ull << 30;
  context.limits.maxBufferSize = 1ull << 30;
  return context;
}

// A host-only system of `pool` particles.
ParticleSystem system_of(std::uint32_t pool) {
  // The first resize is what gives a default system its particles: it leaves one free run covering
  // the whole pool, from which effects then take their slices.
  ParticleSystem s;
  particles::resize_pool(s, limits_only(), pool);
  return s;
}

// Everything but the name and the budget stays at its default, so a test sets just the fields it
// is about.
ParticleEmitter emitter(std::string name, std::uint32_t budget) {
  ParticleEmitter e;
  e.name = std::move(name);
  e.budget = budget;
  return e;
}

// Emitters are named e0, e1 and so on, and their order in the effect is the order in which they
// take slots and slices, which the expected placements below rely on.
ParticleEffect effect_of(std::vector<std::uint32_t> budgets) {
  ParticleEffect effect;
  for (std::size_t i = 0; i < budgets.size(); ++i) effect.emitters.push_back(emitter("e" + std::to_string(i), budgets[i]));
  return effect;
}

// Checks both what take_slice returns and what it leaves behind. The slice is cut from the front
// of the chosen run, and a run used up entirely disappears from the list instead of staying with a
// length of 0.
TEST(ParticlePool, SlicesComeFromTheFirstRunLongEnoughElseTheLongest) {
  struct Case {
    std::vector<FreeRun> runs;
    std::uint32_t budget;
    std::optional<FreeRun> slice;
    std::vector<FreeRun> left;
  };
  // In the first case the run of 300 is passed over for a budget of 400, and the run {400, 500}
  // gives {400, 400} and keeps {800, 100}. When no run is long enough, the caller gets a slice
  // shorter than its budget. Only an empty list or a budget of 0 gives no slice, and the latter
  // leaves the runs untouched.
  const Case cases[] = {
      {{{0, 300}, {400, 500}}, 400, FreeRun{400, 400}, {{0, 300}, {800, 100}}},
      // No run is long enough: the longest, of equals the last.
      {{{0, 300}, {400, 300}}, 400, FreeRun{400, 300}, {{0, 300}}},
      {{{0, 300}, {400, 200}}, 400, FreeRun{0, 300}, {{400, 200}}},
      {{{0, 300}}, 300, FreeRun{0, 300}, {}},
      {{}, 1, std::nullopt, {}},
      {{{0, 10}}, 0, std::nullopt, {{0, 10}}},
  };
  for (const Case& c : cases) {
    std::vector<FreeRun> runs = c.runs;
    EXPECT_EQ(particles::take_slice(runs, c.budget), c.slice) << c.budget;
    EXPECT_EQ(runs, c.left);
  }
}

// return_slice keeps the runs sorted by start and never leaves two that touch. Without the
// merging, freed space would break into pieces and a later emitter would get a short slice
// although enough particles lie side by side.
TEST(ParticlePool, ReturnedSlicesMergeWithTheRunsTheyTouch) {
  struct Case {
    std::vector<FreeRun> runs;
    FreeRun slice;
    std::vector<FreeRun> after;
  };
  // The first case closes a gap: {10, 10} ends at 20, where the next run starts, and starts at 10,
  // where the previous one ends, so the three become {0, 25}.
  const Case cases[] = {
      {{{0, 10}, {20, 5}}, {10, 10}, {{0, 25}}},           // between two runs: one run
      {{{0, 10}, {30, 5}}, {10, 10}, {{0, 20}, {30, 5}}},  // after one
      {{{0, 10}, {30, 5}}, {20, 10}, {{0, 10}, {20, 15}}}, // before one
      {{{0, 10}, {40, 5}}, {20, 10}, {{0, 10}, {20, 10}, {40, 5}}},
      {{}, {5, 5}, {{5, 5}}},
  };
  for (const Case& c : cases) {
    std::vector<FreeRun> runs = c.runs;
    particles::return_slice(runs, c.slice);
    EXPECT_EQ(runs, c.after) << c.slice.start;
  }
}

// Placement takes slots and slices emitter by emitter, so a failure on a later emitter has to undo
// the earlier ones. The state is copied before the failing call and compared field by field
// afterwards, including the serial, which feeds the emitters' seeds.
TEST(ParticlePool, AnEffectThatDoesNotFitLeavesEverythingAsItWas) {
  ParticleSystem system = system_of(1000);
  ASSERT_TRUE(particles::add_effect(system, effect_of({100}), glm::mat4(1.0f)));
  const std::vector<FreeRun> runs = system.free_ranges;
  const particles::SlotFlags used = system.used;
  const std::vector<std::uint32_t> new_slots = system.new_slots;
  const std::uint32_t serial = system.serial;

  // Its third emitter finds no run left.
  tarnwick::CapturedStderr captured;
  // After the first effect the free run is {100, 900}. The emitters of 500 and 400 use it up, and
  // the third, however small, finds nothing. The 900 particles taken on the way must come back as
  // the same single run.
  EXPECT_FALSE(particles::add_effect(system, effect_of({500, 400, 10}), glm::mat4(1.0f)));
  EXPECT_THAT(captured.end(), HasSubstr("no room for another particle effect"));
  EXPECT_EQ(system.free_ranges, runs);
  EXPECT_EQ(system.used, used);
  EXPECT_EQ(system.new_slots, new_slots);
  EXPECT_EQ(system.serial, serial);
  EXPECT_EQ(system.effects.size(), 1u);

  // A short pool grants less than the budget rather than nothing.
  const auto squeezed = particles::add_effect(system, effect_of({500, 600}), glm::mat4(1.0f));
  ASSERT_TRUE(squeezed);
  const auto& placements = system.effects[squeezed->slot]->placements;
  // A placement reads emitter slot, first particle, particle count. The second emitter asked for
  // 600 but gets the 400 left after 100 + 500, so code that needs the real size must use the count
  // and not the budget.
  EXPECT_EQ(placements[0], (particles::Placement{1, 100, 500}));
  EXPECT_EQ(placements[1], (particles::Placement{2, 600, 400}));
  EXPECT_TRUE(system.free_ranges.empty());
  EXPECT_EQ(particles::stats(system).reserved, 1000u);
}

// Eight effects of eight emitters fill all 64 emitter slots while using just 640 of the 100000
// particles, so the refusal that follows can come only from the slots and not from the pool.
TEST(ParticlePool, TheSixtyFifthEmitterFindsNoSlot) {
  ParticleSystem system = system_of(100000);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(particles::add_effect(system, effect_of({10, 10, 10, 10, 10, 10, 10, 10}), glm::mat4(1.0f)));
  }
  EXPECT_EQ(system.new_slots.size(), 64u);
  const std::vector<FreeRun> runs = system.free_ranges;
  tarnwick::CapturedStderr captured;
  EXPECT_FALSE(particles::add_effect(system, effect_of({10}), glm::mat4(1.0f)));
  EXPECT_THAT(captured.end(), HasSubstr("no room for another particle effect"));
  EXPECT_EQ(system.free_ranges, runs);
}

// The request is held between 64 and what the smaller of the two buffer limits can hold at 64
// bytes a particle. With a binding limit of 128 MiB that is 2097152 particles, so 4000000 is cut
// to it.
TEST(ParticlePool, PoolSizeIsLimitedByTheDeviceAndAtLeast64) {
  WGPULimits limits = WGPU_LIMITS_INIT;
  limits.maxStorageBufferBindingSize = 128ull << 20;
  limits.maxBufferSize = 256ull << 20;
  struct Case {
    std::uint32_t requested, pool;
  };
  const Case cases[] = {{10, 64}, {0, 64}, {262144, 262144}, {4000000, (128u << 20) / 64}};
  for (const Case& c : cases) {
    EXPECT_EQ(particles::limited_pool_size(c.requested, limits), c.pool) << c.requested;
  }
  // Now the buffer size is the smaller limit: 64 * 1000 bytes hold 1000 particles. The result need
  // not be a power of two.
  limits.maxBufferSize = 64 * 1000;
  EXPECT_EQ(particles::limited_pool_size(262144, limits), 1000u);

  ParticleSystem system;
  gpu::GpuContext context;
  context.limits = limits;
  particles::resize_pool(system, context, 500);
  EXPECT_EQ(particles::stats(system), (particles::ParticleStats{0, 0, 0, 0, 0, 500}));
  EXPECT_THAT(system.free_ranges, ElementsAre(FreeRun{0, 500}));
}

// The capacity follows the end of the farthest placed slice and not the number of particles
// reserved. It is that end rounded up to a power of two, at least 64 and at most the pool size,
// and 0 when nothing is placed.
TEST(ParticlePool, BuffersHoldThePowerOfTwoThePlacedSlicesReach) {
  struct Case {
    std::uint32_t pool;
    std::vector<std::vector<std::uint32_t>> effects;
    std::uint32_t capacity;
  };
  // Budgets of 300 and 200 end at 500 and give 512. Adding 100 more ends at 600, which would round
  // to 1024 but is held at the pool's 1000. In the last case a single particle past 8192 doubles
  // the capacity to 16384.
  const Case cases[] = {
      {1000, {}, 0},            // no effect, no buffers
      {1000, {{10}}, 64},       // at least 64
      {1000, {{100}}, 128},
      {1000, {{300, 200}}, 512},
      {1000, {{300}, {200, 100}}, 1000},  // the pool ends before 1024
      {64, {{64}}, 64},
      {262144, {{4096}, {4096}, {1}}, 16384},
  };
  for (const Case& c : cases) {
    ParticleSystem system = system_of(c.pool);
    for (const auto& budgets : c.effects) ASSERT_TRUE(particles::add_effect(system, effect_of(budgets), glm::mat4(1.0f)));
    EXPECT_EQ(particles::buffer_capacity(system), c.capacity) << c.pool << " " << c.effects.size();
  }
  // A removed effect's slice no longer counts once nothing lies past it.
  ParticleSystem system = system_of(1000);
  // With both effects placed the slices end at 300, which asks for 512. Removing the second brings
  // the end back to 100, hence 128. Removing the first instead would have changed nothing, as the
  // second still ends at 300.
  const auto first = particles::add_effect(system, effect_of({100}), glm::mat4(1.0f));
  const auto second = particles::add_effect(system, effect_of({200}), glm::mat4(1.0f));
  ASSERT_TRUE(first && second);
  particles::remove_effect(system, *second);
  EXPECT_EQ(particles::buffer_capacity(system), 128u);
}

// A resize gives up every placement and places the effects anew, so particles do not survive it.
// What must survive are the handles of the effects that still fit, while an effect that finds no
// run is removed as if by its owner.
TEST(ParticlePool, ResizingPlacesEffectsAgainAndStopsThoseThatNoLongerFit) {
  ParticleSystem system = system_of(1000);
  ParticleEffect bursts = effect_of({300});
  bursts.emitters[0].burst = particles::EffectValue::constant(5.0f);
  const auto first = particles::add_effect(system, bursts, glm::mat4(1.0f));
  const auto second = particles::add_effect(system, effect_of({200, 100}), glm::mat4(1.0f));
  const auto third = particles::add_effect(system, effect_of({400}), glm::mat4(1.0f));
  ASSERT_TRUE(first && second && third);
  // The first frame fires the burst and starts the emitters; the next has
  // nothing new to set up.
  particles::prepare_frame(system, Camera{}, 0.1f, 1.0f);
  // No GPU work runs here, so the test itself empties the list of slots to set up and flips the
  // parity. Both then differ from a fresh system's values, and the checks after the resize can
  // tell that they were really reset.
  system.new_slots.clear();
  system.parity = 1;
  // Without this the check that the burst fires again would prove nothing, since a burst that had
  // never fired would give the same 5.
  ASSERT_TRUE(system.effects[0]->placements[0].started);

  // Larger: every effect is placed again from the pool's start, in
  // effect-slot order, and starts over.
  particles::resize_pool(system, limits_only(), 2000);
  EXPECT_EQ(system.pool_size, 2000u);
  EXPECT_EQ(system.parity, 0u);
  EXPECT_THAT(system.new_slots, ElementsAre(0, 1, 2, 3));
  // The budgets 300, 200, 100 and 400 are laid end to end, so the slices start at 0, 300, 500 and
  // 600 and leave {1000, 1000} free.
  EXPECT_EQ(system.effects[0]->placements[0], (particles::Placement{0, 0, 300}));
  EXPECT_EQ(system.effects[1]->placements[1], (particles::Placement{2, 500, 100}));
  EXPECT_EQ(system.effects[2]->placements[0], (particles::Placement{3, 600, 400}));
  EXPECT_THAT(system.free_ranges, ElementsAre(FreeRun{1000, 1000}));
  const particles::FrameRecords again = particles::prepare_frame(system, Camera{}, 0.1f, 1.0f);
  EXPECT_EQ(again.emitters[0].spawn_request, 5u) << "the burst fires again";

  // Smaller: the third no longer finds a run and is removed; its handle dies.
  tarnwick::CapturedStderr captured;
  // The first two effects need 300 + 200 + 100 = 600 and fill the new pool exactly. Were even one
  // particle left over, the third would be given that short slice and would go on running instead
  // of stopping.
  particles::resize_pool(system, limits_only(), 600);
  EXPECT_THAT(captured.end(),
              HasSubstr("a particle effect no longer fits the pool, and has stopped"));
  EXPECT_TRUE(system.effects[0] && system.effects[1]);
  EXPECT_FALSE(system.effects[2]);
  // Raising the generation is what kills the old handle: it still names slot 2, but its generation
  // of 0 no longer matches.
  EXPECT_EQ(system.generations[2], 1u);
  EXPECT_EQ(particles::effect_of(system, *third), nullptr);
  EXPECT_NE(particles::effect_of(system, *first), nullptr);
  EXPECT_EQ(system.used[3], 0);
  EXPECT_EQ(particles::stats(system).reserved, 600u);
  // The same size again changes nothing.
  system.new_slots.clear();
  // Going through the placement again would list the slots as new and restart every running
  // effect, so an unchanged size has to return early.
  particles::resize_pool(system, limits_only(), 600);
  EXPECT_TRUE(system.new_slots.empty());
}

// A handle is a slot and a generation, and it reaches an effect only while both match. Calls
// through a dead handle, or with an unknown parameter name, are ignored without an error.
TEST(ParticlePool, HandlesReachTheirEffectUntilTheSlotMovesOn) {
  ParticleSystem system = system_of(30000);
  const ParticleEffect fountain = *ParticleEffect::built_in("fountain");
  const auto first = particles::add_effect(system, fountain, glm::mat4(1.0f));
  const auto second = particles::add_effect(system, fountain, glm::mat4(2.0f));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (particles::EffectHandle{0, 0}));
  EXPECT_EQ(*second, (particles::EffectHandle{1, 0}));
  EXPECT_EQ(system.effects[1]->serial, 1u);

  const glm::mat4 moved(3.0f);
  particles::set_transform(system, *first, moved);
  EXPECT_EQ(system.effects[0]->transform, moved);
  ASSERT_EQ(fountain.params.at(0).name, "strength");
  EXPECT_EQ(system.effects[0]->values.at(0), fountain.params[0].default_value);
  particles::set_parameter(system, *first, "strength", 42.0f);
  EXPECT_EQ(system.effects[0]->values[0], 42.0f);
  particles::set_parameter(system, *first, "no such parameter", 7.0f);
  EXPECT_EQ(system.effects[0]->values[0], 42.0f);

  // A slot emptied and its generation raised: the old handle is dead and a
  // new effect takes the slot.
  system.effects[0].reset();
  ++system.generations[0];
  particles::set_transform(system, *first, glm::mat4(9.0f));
  particles::set_parameter(system, *first, "strength", 9.0f);
  const auto third = particles::add_effect(system, fountain, glm::mat4(1.0f));
  ASSERT_TRUE(third);
  // Same slot, next generation. The new effect starts with its own transform and the default
  // strength of 1, showing that the two calls through the old handle left no trace in the slot.
  EXPECT_EQ(*third, (particles::EffectHandle{0, 1}));
  EXPECT_EQ(system.effects[0]->transform, glm::mat4(1.0f));
  EXPECT_EQ(system.effects[0]->values[0], 1.0f);
  EXPECT_EQ(particles::effect_of(system, particles::EffectHandle{7, 0}), nullptr);
}

// Removal has to give back four things: the effect slot, the emitter slots, the slices and the
// pending entries among the new slots. The pool is filled exactly, 300 + 200 + 500, so a further
// effect fits only once the first is gone.
TEST(ParticlePool, ATakenOutEffectFreesItsSlotsAndSlicesForTheNext) {
  ParticleSystem system = system_of(1000);
  const auto first = particles::add_effect(system, effect_of({300, 200}), glm::mat4(1.0f));
  const auto second = particles::add_effect(system, effect_of({500}), glm::mat4(1.0f));
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(particles::add_effect(system, effect_of({400}), glm::mat4(1.0f)));
  particles::remove_effect(system, *first);
  EXPECT_EQ(particles::effect_of(system, *first), nullptr);
  EXPECT_EQ(system.generations[first->slot], 1u);
  EXPECT_EQ(system.used[0] + system.used[1], 0);
  EXPECT_EQ(system.used[2], 1);
  // The slices {0, 300} and {300, 200} come back as one run, which is what lets the emitter of 400
  // below get its full budget.
  EXPECT_THAT(system.free_ranges, ElementsAre(FreeRun{0, 500}));
  // Slots 0 and 1 were still waiting to be set up when their effect went. Left in the list, they
  // would be set up without an emitter in them.
  EXPECT_THAT(system.new_slots, ElementsAre(2u));
  // A dead handle changes nothing.
  particles::remove_effect(system, *first);
  EXPECT_EQ(system.generations[first->slot], 1u);
  EXPECT_NE(particles::effect_of(system, *second), nullptr);
  const auto third = particles::add_effect(system, effect_of({400}), glm::mat4(1.0f));
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, (particles::EffectHandle{first->slot, 1}));
}

// ---- Spawn requests ----

// The requests of successive frames of one emitter.
std::vector<std::uint32_t> requests(const ParticleEmitter& e, std::vector<float> frames, float scale) {
  // One placement serves all the frames, because it carries the fraction of a particle still owed
  // and the state of the bursts from one frame to the next. A fresh one for each frame would lose
  // the fraction, and 30 a second at 60 frames a second would never spawn anything.
  particles::Placement placement;
  std::vector<std::uint32_t> out;
  for (float seconds : frames) out.push_back(particles::spawn_request(placement, e, {}, seconds, scale));
  return out;
}

TEST(ParticleSpawns, RatesBurstsAndEveryUnderARateScale) {
  const auto with = [](float rate, float burst, float every) {
    ParticleEmitter e;
    e.rate = particles::EffectValue::constant(rate);
    e.burst = particles::EffectValue::constant(burst);
    e.every = particles::EffectValue::constant(every);
    return e;
  };
  const float f = 1.0f / 60.0f;
  // 30 a second at 60 frames a second: alternately 0 and 1.
  EXPECT_THAT(requests(with(30, 0, 0), {f, f, f, f, f, f}, 1.0f), ElementsAre(0, 1, 0, 1, 0, 1));
  // The scale multiplies the rate: 60 * 0.5 / 60 is half a particle a frame, so one comes every
  // second frame.
  EXPECT_THAT(requests(with(60, 0, 0), {f, f, f}, 0.5f), ElementsAre(0, 1, 0));
  // A burst scaled below one particle still gives one; a burst of 0 none.
  EXPECT_THAT(requests(with(0, 10, 0), {f, f}, 0.04f), ElementsAre(1, 0));
  // The scaled count is rounded, halves upwards, and then raised to at least 1. A scale of 0.04
  // gives 0.4 and one of 0 gives 0, which both become 1, while 0.25 gives 2.5 and so 3.
  EXPECT_THAT(requests(with(0, 10, 0), {f}, 0.0f), ElementsAre(1));
  EXPECT_THAT(requests(with(0, 10, 0), {f}, 0.25f), ElementsAre(3));
  EXPECT_THAT(requests(with(0, 0, 0.1f), {f}, 1.0f), ElementsAre(0));
  // Bursts every 0.1 s: the first at once, at most four in one frame.
  EXPECT_THAT(requests(with(0, 20, 0.1f), {f, 0.5f, 0.03f, 0.05f}, 1.0f), ElementsAre(20, 80, 20, 0));
  // Rate and bursts add up; a negative rate spawns nothing.
  EXPECT_THAT(requests(with(120, 3, 0), {0.25f}, 1.0f), ElementsAre(33));
  EXPECT_THAT(requests(with(-50, 0, 0), {0.25f}, 1.0f), ElementsAre(0));
  // Beyond 32 bits the request is held at the largest count.
  EXPECT_THAT(requests(with(3.0e38f, 0, 0), {0.25f}, 1.0f), ElementsAre(4294967295u));
}

TEST(ParticleSpawns, ParametersScaleTheRate) {
  ParticleEffect effect = *ParticleEffect::built_in("fountain");
  particles::Placement placement;
  const std::vector<float> strength = {2.0f};
  // rate=1500*strength
  EXPECT_EQ(particles::spawn_request(placement, effect.emitters[0], strength, 0.1f, 1.0f), 300u);
  const std::vector<float> none = {};
  EXPECT_EQ(particles::spawn_request(placement, effect.emitters[0], none, 0.1f, 1.0f), 0u)
      << "a parameter past the values counts as 0";
}

// ---- Records ----

TEST(ParticleRecords, ValuesAreClampedAsTheShadersNeedThem) {
  // Nearly every field is set outside its range, so that each limit in emitter_record shows in one
  // record. The limits belong to the record: the definition itself keeps the values it was given.
  ParticleEmitter e;
  e.cone = particles::EffectValue::constant(250.0f);
  e.spread = particles::EffectValue::constant(2.0f);
  e.lifetime = {particles::EffectValue::constant(0.0f), particles::EffectValue::constant(0.0f)};
  e.size = {particles::EffectValue::constant(0.3f), particles::EffectValue::constant(-1.0f)};
  e.color = {particles::EffectValue::constant(2.0f), particles::EffectValue::constant(-1.0f),
             particles::EffectValue::constant(0.5f), particles::EffectValue::constant(0.8f)};
  e.brightness = particles::EffectValue::constant(3.0f);
  e.opacity = particles::EffectValue::constant(2.0f);
  e.phase = particles::EffectValue::constant(-2.0f);
  e.temperature = {particles::EffectValue::constant(1200.0f), particles::EffectValue::constant(900.0f)};
  e.glow = particles::EffectValue::constant(4.0f);
  e.cooling = particles::EffectValue::constant(-1.0f);
  e.curl_scale = particles::EffectValue::constant(0.0f);
  e.drag = particles::EffectValue::constant(-3.0f);
  e.gravity = particles::EffectValue::constant(9.81f);
  e.soft = particles::EffectValue::constant(-1.0f);
  e.shape = particles::SphereShape{particles::EffectValue::constant(-2.0f), true};
  particles::EmitterCollision collision;
  collision.against = particles::COLLIDE_DEPTH | particles::COLLIDE_WATER;
  collision.response = particles::RESPONSE_STICK;
  collision.restitution = particles::EffectValue::constant(1.5f);
  collision.friction = particles::EffectValue::constant(-0.5f);
  e.collision = collision;
  e.on_event = particles::EventSpawn{"splash", particles::EffectValue::constant(70.0f)};

  particles::RecordInputs in;
  in.placement = {5, 100, 40};
  in.spawn_request = 12;
  const particles::Emitter r = particles::emitter_record(e, in);
  // The cone is given in degrees and stored in radians, and 250 is held at 180 degrees, a full
  // sphere of directions.
  EXPECT_FLOAT_EQ(r.offset_cone.w, std::numbers::pi_v<float>);
  EXPECT_EQ(r.velocity_spread.w, 1.0f);
  // Both ends of a range are limited, and the high end is never below the low one: a size from 0.3
  // to -1 becomes 0.3 to 0.3, just as the temperature from 1200 to 900 below becomes 1200 to 1200.
  EXPECT_EQ(r.lifetime_size, glm::vec4(0.001f, 0.001f, 0.3f, 0.3f));
  // Brightness multiplies the colour and opacity the alpha before the limits apply: 2 * 3 = 6
  // stays, as colours may exceed 1, -1 * 3 becomes 0, and 0.8 * 2 = 1.6 is held at 1.
  EXPECT_EQ(r.color, glm::vec4(6.0f, 0.0f, 1.5f, 1.0f));
  EXPECT_EQ(r.phase.x, -0.95f);
  EXPECT_EQ(r.temperature_glow, glm::vec4(1200.0f, 1200.0f, 0.0f, 1.0f));
  EXPECT_EQ(r.wind_curl.z, 0.001f);
  // Gravity is given as a positive strength and stored as a downward acceleration, so it changes
  // sign here.
  EXPECT_EQ(r.acceleration_drag, glm::vec4(0.0f, -9.81f, 0.0f, 0.0f));
  EXPECT_EQ(r.soft, 0.0f);
  EXPECT_EQ(r.shape_kind, particles::SHAPE_SPHERE);
  EXPECT_EQ(r.shape_size, glm::vec4(0.0f));
  EXPECT_EQ(r.restitution_friction, glm::vec4(1.0f, 0.0f, 0.0f, 0.0f));
  EXPECT_EQ(r.collide_against, particles::COLLIDE_DEPTH | particles::COLLIDE_WATER);
  EXPECT_EQ(r.response, particles::RESPONSE_STICK);
  EXPECT_EQ(r.event_spawn, 64u);
  EXPECT_EQ(r.base, 100u);
  EXPECT_EQ(r.budget, 40u);
  EXPECT_EQ(r.spawn_request, 12u);
  EXPECT_EQ(r.flags, particles::FLAG_LIVE | particles::FLAG_SURFACE | particles::FLAG_LIT | particles::FLAG_GLOW |
                         particles::FLAG_COLLIDE);

  // A cone within range in radians, a box's edges, no collision.
  e.cone = particles::EffectValue::constant(90.0f);
  e.shape = particles::BoxShape{{particles::EffectValue::constant(1.0f), particles::EffectValue::constant(-2.0f),
                                 particles::EffectValue::constant(3.0f)}};
  e.collision.reset();
  e.on_event.reset();
  // The same inputs are used again after the shape, the cone and the collision change. Fields that
  // belong to a collision or an event must fall back to 0 when the definition has none.
  const particles::Emitter box = particles::emitter_record(e, in);
  EXPECT_FLOAT_EQ(box.offset_cone.w, std::numbers::pi_v<float> / 2.0f);
  EXPECT_EQ(box.shape_kind, particles::SHAPE_BOX);
  EXPECT_EQ(box.shape_size, glm::vec4(1.0f, 0.0f, 3.0f, 0.0f));
  EXPECT_EQ(box.restitution_friction, glm::vec4(0.0f));
  EXPECT_EQ(box.event_spawn, 0u);
  EXPECT_EQ(box.flags & particles::FLAG_COLLIDE, 0u);
  // Halves round away from zero.
  EXPECT_EQ(particles::rounded_within(2.5f, 0.0f, 64.0f), 3u);
  // A NaN has to be caught on its own: it compares false with everything, so std::clamp would hand
  // it on, and its conversion to an integer is undefined.
  EXPECT_EQ(particles::rounded_within(std::nanf(""), 0.0f, 64.0f), 0u);
}

// Each row changes a default emitter in one way and gives the whole set of flags expected, so a
// flag set by mistake fails as surely as one missing.
TEST(ParticleRecords, FlagsFollowTheDefinition) {
  struct Case {
    const char* name;
    void (*change)(ParticleEmitter&);
    std::uint32_t budget;
    std::uint32_t flags;  // besides FLAG_LIVE
  };
  using particles::EffectValue;
  const Case cases[] = {
      {"plain", [](ParticleEmitter&) {}, 100, particles::FLAG_LIT},
      {"additive unlit", [](ParticleEmitter& e) { e.additive = e.unlit = true; }, 100, particles::FLAG_ADD},
      {"solid", [](ParticleEmitter& e) { e.solid = true; }, 100, particles::FLAG_LIT | particles::FLAG_SOLID},
      {"sorted", [](ParticleEmitter& e) { e.sort = true; }, 4096, particles::FLAG_LIT | particles::FLAG_SORT},
      {"too many to sort", [](ParticleEmitter& e) { e.sort = true; }, 4097, particles::FLAG_LIT},
      {"hot without glow", [](ParticleEmitter& e) {
         // A glow of 0 switches the flag off even for hot particles. The next row leaves the glow
         // at its default, and there the high end of the temperature range alone is enough.
         e.temperature = {EffectValue::constant(0.0f), EffectValue::constant(900.0f)};
         e.glow = EffectValue::constant(0.0f);
       }, 100, particles::FLAG_LIT},
      {"hot", [](ParticleEmitter& e) { e.temperature.high = EffectValue::constant(900.0f); }, 100,
       particles::FLAG_LIT | particles::FLAG_GLOW},
      {"wind", [](ParticleEmitter& e) { e.wind = EffectValue::constant(0.5f); }, 100,
       particles::FLAG_LIT | particles::FLAG_FORCES},
      {"vortex", [](ParticleEmitter& e) { e.vortex = EffectValue::constant(-1.0f); }, 100,
       particles::FLAG_LIT | particles::FLAG_FORCES},
      {"attraction of a parameter", [](ParticleEmitter& e) { e.attract = EffectValue::product(0, 2.0f); }, 100,
       particles::FLAG_LIT | particles::FLAG_FORCES},
      {"buoyancy not a number", [](ParticleEmitter& e) { e.buoyancy = EffectValue::constant(std::nanf("")); }, 100,
       particles::FLAG_LIT | particles::FLAG_FORCES},
      {"drag alone", [](ParticleEmitter& e) { e.drag = EffectValue::constant(1.0f); }, 100, particles::FLAG_LIT},
  };
  // The attraction row multiplies parameter 0 by 2, giving 6 here. The forces flag therefore
  // depends on the evaluated value. A NaN counts as a force too, since it is not equal to 0.
  const std::vector<float> values = {3.0f};
  for (const Case& c : cases) {
    ParticleEmitter e;
    c.change(e);
    particles::RecordInputs in;
    in.values = values;
    // The budget goes into the placement and not into the emitter: whether an emitter is sorted
    // depends on the particles it was granted, with 4096 as the largest sorted count.
    in.placement.count = c.budget;
    EXPECT_EQ(particles::emitter_record(e, in).flags, particles::FLAG_LIVE | c.flags) << c.name;
  }
}

TEST(ParticleRecords, TransformsSeedsAndTheCameraThatCarriesAnEmitter) {
  ParticleEmitter e;
  e.offset = {particles::EffectValue::constant(1.0f), particles::EffectValue::constant(0.0f),
              particles::EffectValue::constant(0.0f)};
  particles::RecordInputs in;
  // The scale applies before the translation, so the offset (1, 0, 0) becomes (2, 0, 0) and then
  // (2, 3, 0). The record's scale of 2 is read from this matrix.
  in.transform = glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 3.0f, 0.0f)), glm::vec3(2.0f));
  in.camera = {10.0f, 20.0f, 30.0f};
  in.emitter_index = 3;
  in.serial = 5;
  const particles::Emitter fixed = particles::emitter_record(e, in);
  EXPECT_EQ(fixed.transform, in.transform);
  EXPECT_EQ(fixed.scale, 2.0f);
  EXPECT_EQ(particles::emitter_centre(fixed), glm::vec3(2.0f, 3.0f, 0.0f));
  // The index and the serial are packed as 3 + 8 * 5 = 43 before hashing, which keeps the inputs
  // distinct for indices below 8. The same emitter in the next effect placed thus gets another
  // seed.
  EXPECT_EQ(fixed.seed, noise::pcg((3u + 8u * 5u) ^ 0x2545f491u));
  EXPECT_NE(fixed.seed, particles::emitter_seed(3, 6));

  e.follow_camera = true;
  const particles::Emitter carried = particles::emitter_record(e, in);
  // For an emitter that follows the camera, the camera's position is added to the centre: (2, 3,
  // 0) + (10, 20, 30). The scale is not affected.
  EXPECT_EQ(particles::emitter_centre(carried), glm::vec3(12.0f, 23.0f, 30.0f));
  EXPECT_EQ(carried.scale, 2.0f);
}

TEST(ParticleRecords, CurveTablesSampleTheCurvesAtThirtyTwoPoints) {
  ParticleEmitter e;
  e.color_life = {{0.0f, {1, 1, 1, 0}}, {1.0f, {0, 0.5f, 1, 1}}};
  e.size_life = {{0.0f, 0.5f}, {1.0f, 2.0f}};
  // The table holds 32 colours, then 32 sizes packed four to a vec4, 40 entries in all. Size 31 is
  // in entry 32 + 31 / 4 = 39, at component 31 % 4 = 3.
  const auto table = particles::curve_table(e);
  for (std::uint32_t i = 0; i < 32; ++i) {
    // Dividing by 31 and not 32 puts the last sample exactly at the end of life, so the final key
    // of each curve is reached.
    const float t = static_cast<float>(i) / 31.0f;
    const auto c = e.color_at(t);
    EXPECT_EQ(table[i], glm::vec4(c[0], c[1], c[2], c[3])) << i;
    EXPECT_EQ(table[32 + i / 4][static_cast<int>(i % 4)], e.size_at(t)) << i;
  }
  EXPECT_EQ(table[0].w, 0.0f);
  EXPECT_EQ(table[31].w, 1.0f);
  EXPECT_EQ(table[39].w, 2.0f);
}

// ---- The frame ----

// An effect of one point emitter at each of these places.
TEST(ParticleFrame, EmittersAreDrawnFarthestFirstAndCarryTheirDrawParameters) {
  // The four single emitters take slots 0 to 3 in the order of the places, and the linked effect
  // takes slots 4 to 6. The records, the solid flags and the draw blocks are all indexed by slot,
  // while the live list holds slots in drawing order.
  ParticleSystem system = system_of(1000);
  const std::vector<float> places = {5.0f, -20.0f, 12.0f, -5.0f};
  for (float x : places) {
    ParticleEffect effect = effect_of({100});
    effect.emitters[0].solid = x == 12.0f;
    ASSERT_TRUE(particles::add_effect(system, effect, glm::translate(glm::mat4(1.0f), glm::vec3(x, 0.0f, 0.0f))));
  }
  ParticleEffect linked = effect_of({50, 50, 50});
  particles::EmitterCollision sends;
  sends.against = particles::COLLIDE_DEPTH;
  sends.event = "splash";
  linked.emitters[0].collision = sends;
  // Only the middle emitter spawns on the event. The effect knows it as emitter 1, but the records
  // must name it by its slot, 5.
  linked.emitters[1].on_event = particles::EventSpawn{"splash"};
  linked.emitters[2].collision = sends;
  linked.emitters[2].sort = true;
  ASSERT_TRUE(particles::add_effect(system, linked, glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -50.0f))));
  system.parity = 1;

  const particles::FrameRecords r = particles::prepare_frame(system, Camera{}, 0.0f, 1.0f);
  // Slots 4 to 6 at 50 m, then 20, 12, 5 and 5 m: slots 1, 2, then 0 and 3 in either order.
  ASSERT_EQ(system.live.size(), 7u);
  // The three share one distance and the sort promises no order among equals, so the test must not
  // demand one.
  EXPECT_THAT(std::vector(system.live.begin(), system.live.begin() + 3), ::testing::UnorderedElementsAre(4, 5, 6));
  EXPECT_EQ(system.live[3], 1u);
  EXPECT_EQ(system.live[4], 2u);
  EXPECT_THAT(std::vector(system.live.begin() + 5, system.live.end()), ::testing::UnorderedElementsAre(0, 3));
  EXPECT_EQ(system.solid[2], 1);
  EXPECT_EQ(std::count(system.solid.begin(), system.solid.end(), 1), 1);
  EXPECT_TRUE(system.any_sorts);
  EXPECT_TRUE(system.any_collides);
  // Both senders target the one emitter that spawns on their event.
  EXPECT_EQ(r.emitters[4].event_target, 5u);
  EXPECT_EQ(r.emitters[6].event_target, 5u);
  EXPECT_EQ(r.emitters[5].event_target, particles::NO_TARGET);
  EXPECT_EQ(r.emitters[7].flags, 0u) << "a slot not in use has no flags";

  // Draw parameters: the slice in the list written this frame (parity 0).
  particles::DrawParams d;
  // Draw parameters lie DRAW_BLOCK bytes apart, one block a slot, in a plain byte buffer, so they
  // are copied out and not read through a cast pointer. Slot 2 follows two slices of 100, hence
  // the offset of 200.
  std::memcpy(&d, r.draws.data() + 2 * particles::DRAW_BLOCK, sizeof d);
  EXPECT_EQ(d.list_offset, 200u);
  EXPECT_EQ(d.emitter, 2u);
  EXPECT_EQ(r.sim.parity, 1u);
  // The slices end at 4 * 100 + 3 * 50 = 550, which rounds up to 1024 and is held at the pool's
  // 1000.
  EXPECT_EQ(r.sim.capacity, 1000u);

  // Camera at the origin, yaw and pitch of a quarter turn down to the left.
  system.floor_height = 2.5f;
  system.wind = {1.0f, -2.0f};
  // An interval of 0 has to reach the shaders as 1, because a particle's turn to be lit is counted
  // modulo the interval.
  system.light_interval = 0;
  system.ray_steps = 7;
  Camera camera;
  camera.position = {1.0f, 2.0f, 3.0f};
  camera.yaw = 0.5f;
  camera.pitch = -0.25f;
  const particles::SimParams sim = particles::prepare_frame(system, camera, 0.02f, 1.0f).sim;
  EXPECT_EQ(sim.seconds, 0.02f);
  EXPECT_EQ(sim.light_interval, 1u);
  EXPECT_EQ(sim.ray_steps, 7u);
  EXPECT_EQ(sim.wind, glm::vec2(1.0f, -2.0f));
  // The fourth component carries the floor height and has nothing to do with the camera.
  EXPECT_EQ(sim.camera_position, glm::vec4(1.0f, 2.0f, 3.0f, 2.5f));
  // Angles are in radians, and at yaw 0 and pitch 0 the camera looks along -z. A positive yaw
  // turns it towards -x and a negative pitch tilts it down, so 0.5 and -0.25 give about (-0.465,
  // -0.247, -0.850).
  EXPECT_FLOAT_EQ(sim.camera_forward.x, -std::sin(0.5f) * std::cos(-0.25f));
  EXPECT_FLOAT_EQ(sim.camera_forward.y, std::sin(-0.25f));
  EXPECT_FLOAT_EQ(sim.camera_forward.z, -std::cos(0.5f) * std::cos(-0.25f));
}

}  // namespace
}  // namespace tarnwick::render
