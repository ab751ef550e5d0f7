// The per-step cost of animation: 100 actors on a 64-joint skeleton, each
// blending two clips, advanced one fixed step, evaluated ahead by a step
// fraction and turned into joint matrices. The budget is 1 ms a step for all
// of them on one core (6% of the 1/60 s step).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tarnwick/anim/clip.h"
#include "tarnwick/anim/graph.h"
#include "tarnwick/anim/pose.h"

using namespace tarnwick;
using namespace tarnwick::anim;

namespace {

constexpr std::size_t ACTORS = 100;
constexpr std::size_t JOINTS = 64;
constexpr float STEP = 1.0f / 60.0f;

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

// A clip with a rotation and a translation key per joint per frame.
asset::Clip clip(std::mt19937& rng, std::uint32_t frames) {
  std::uniform_int_distribution<int> word(0, 65535);
  asset::Clip c;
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
      c.rotation_keys.push_back({std::uint16_t(word(rng)), std::uint16_t(word(rng)), std::uint16_t(word(rng))});
      c.translation_keys.push_back({std::uint16_t(word(rng)), std::uint16_t(word(rng)), std::uint16_t(word(rng))});
    }
    c.tracks.push_back(t);
  }
  return c;
}

const char* GRAPH =
    "param speed 0.5\n"
    "clip walk walk.anim\n"
    "clip run run.anim\n"
    "state move blend1d speed 0 walk 1 run\n"
    "notify walk 0.2 step\n"
    "start move\n";

void BM_AnimateActors(benchmark::State& state) {
  std::mt19937 rng(5);
  const asset::Skeleton bones = skeleton(rng);
  const ClipSet clips({{"walk", clip(rng, 30)}, {"run", clip(rng, 45)}});
  const Pose rest = Pose::from_skeleton(bones);
  const Graph graph = *graph::parse(GRAPH);
  struct Actor {
    Animator animator;
    Pose pose;
    std::vector<glm::mat4> matrices;
  };
  std::vector<Actor> actors;
  for (std::size_t i = 0; i < ACTORS; ++i) {
    actors.push_back(Actor{Animator(graph, JOINTS), rest, {}});
    actors.back().animator.set_value("speed", 0.3f + 0.004f * float(i));
    actors.back().matrices.reserve(JOINTS);
  }
  std::size_t events = 0;
  for (auto _ : state) {
    for (Actor& a : actors) {
      events += graph::update(a.animator, STEP, clips).size();
      graph::evaluate(a.animator, clips, rest, a.pose, 0.4f * STEP);
      a.pose.joint_matrices(bones, a.matrices);
      benchmark::DoNotOptimize(a.matrices.data());
    }
  }
  benchmark::DoNotOptimize(events);
  // Seconds per actor; the row's time is one step of all of them.
  state.counters["per_actor"] =
      benchmark::Counter(double(state.iterations() * ACTORS), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel("budget: 1 ms a step for 100 actors (10 us each)");
}
BENCHMARK(BM_AnimateActors)->Unit(benchmark::kMicrosecond);

}  // namespace
