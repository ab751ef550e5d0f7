// The per-step cost of animation: 100 actors on a 64-joint skeleton, each
// blending two clips, advanced one fixed step (Animations::update) and
// evaluated into joint matrices for drawing (Animations::evaluate_poses, all
// of them within 15 m so that every one is evaluated). The budget is 1 ms a
// step for all of them on one core, 6% of the 1/60 s step.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tarnwick/game/animation.h"
#include "tarnwick/world/transform.h"
#include "tarnwick/world/world.h"

using namespace tarnwick;
using namespace tarnwick::game::animation;

namespace {

constexpr std::size_t ACTORS = 100;
constexpr std::size_t JOINTS = 64;

asset::Skeleton skeleton(std::mt19937& rng) {
  asset::Skeleton s;
  for (std::size_t i = 0; i < JOINTS; ++i) {
    asset::Joint j;
    j.parent = i == 0 ? -1 : std::uniform_int_distribution<std::int32_t>(0, std::int32_t(i) - 1)(rng);
    j.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    j.translation = {0.0f, 0.1f, 0.0f};
    s.joints.push_back(j);
  }
  return s;
}

// A rotation and a translation key per joint per frame, of random words.
asset::Clip clip(std::mt19937& rng, const std::string& name, std::uint32_t frames) {
  std::uniform_int_distribution<int> word(0, 65535);
  auto key = [&] { return asset::ClipKey{std::uint16_t(word(rng)), std::uint16_t(word(rng)), std::uint16_t(word(rng))}; };
  asset::Clip c;
  c.name = name;
  c.frames = frames;
  c.loops = 1;
  for (std::size_t i = 0; i < JOINTS; ++i) {
    asset::ClipTrack t;
    t.first_rotation_key = std::uint32_t(c.rotation_keys.size());
    t.rotation_key_count = frames;
    t.first_translation_key = std::uint32_t(c.translation_keys.size());
    t.translation_key_count = frames;
    t.translation_min = {-0.1f, -0.1f, -0.1f};
    t.translation_max = {0.1f, 0.1f, 0.1f};
    for (std::uint32_t f = 0; f < frames; ++f) {
      c.rotation_keys.push_back(key());
      c.translation_keys.push_back(key());
    }
    c.tracks.push_back(t);
  }
  return c;
}

void BM_AnimateActors(benchmark::State& state) {
  std::mt19937 rng(5);
  const std::vector<asset::GameplayFile> gameplay = {{"walker.graph",
                                                      "param speed 0.5\n"
                                                      "clip walk walk\n"
                                                      "clip run run\n"
                                                      "state move blend1d speed 0 walk 2 run\n"
                                                      "notify walk 0.2 step\n"
                                                      "start move\n"}};
  const std::vector<asset::Skeleton> skeletons = {skeleton(rng)};
  const std::vector<asset::Clip> clips = {clip(rng, "walker.graph:walk", 30), clip(rng, "walker.graph:run", 45)};
  const std::vector<std::uint32_t> skins = {0};
  const std::vector<std::uint32_t> instance_skins = {0};
  world::World world;
  std::vector<AnimatedActor> actors;
  for (std::size_t i = 0; i < ACTORS; ++i) {
    world::transform::Transform t;
    t.translation = {float(i % 10), 0.0f, float(i / 10)};
    // Walks of 0.3 to 1.7 m/s: both clips weigh in.
    const float speed = 0.3f + 0.014f * float(i);
    actors.push_back({"walker.graph", world.spawn(t, world::transform::Walk{speed, 0.0f, 0.0f}), 0});
  }
  world.advance(1.0 / 60.0, world::Actions{});
  auto bound = bind_graphs(gameplay, SceneSkins{skeletons, clips, skins, instance_skins}, actors);
  if (!bound) {
    state.SkipWithError(bound.error()[0].c_str());
    return;
  }
  Animations animations = std::move(*bound);
  std::vector<Notified> notified;
  std::vector<PoseForDrawing> poses;
  for (auto _ : state) {
    notified.clear();
    poses.clear();
    animations.update(world, notified);
    animations.evaluate_poses(0.4f, world, {4.5f, 0.0f, 4.5f}, poses);
    benchmark::DoNotOptimize(poses.data());
  }
  if (poses.size() != ACTORS) state.SkipWithError("not every actor was evaluated");
  // Seconds per actor; the row's time is one step of all of them.
  state.counters["per_actor"] =
      benchmark::Counter(double(state.iterations() * ACTORS), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel("budget: 1 ms a step for 100 actors (10 us each)");
}
BENCHMARK(BM_AnimateActors)->Unit(benchmark::kMicrosecond);

}  // namespace
