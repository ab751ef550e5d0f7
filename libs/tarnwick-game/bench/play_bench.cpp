// The whole play step and frame on the sample scene's gameplay: the truck
// lapping under the autopilot through Game::frame (scripts, driving,
// physics, racing, animation and touches, then the frame's own work), to
// be read beside the vehicle library's bare vehicle step
// (BM_BareVehicleStep); and one frame with a thousand resting actors bound
// to scene instances, which should cost at most 1 ms and write none of
// their instances; and the frame with N sensor gates spread on a grid that
// the truck laps through, beside the same N plain static boxes and the same
// N actors without colliders (what any actor costs a frame).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <glm/vec2.hpp>
#include <string>
#include <vector>

#include "tarnwick/game/play.h"
#include "tarnwick/instances/testing/fake_instances.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace {

using namespace tarnwick;
using game::input::InputDevice;
using instances::testing::FakeInstances;

constexpr double STEP = 1.0 / 60.0;
constexpr int RESTING = 1000;

struct SamplePlay {
  asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  std::vector<asset::GameplayFile> gameplay = scene.index.gameplay_files;
  FakeInstances instances;
  std::optional<game::play::Game> game;
  game::input::InputState input;

  // With `resting` stones more, each an actor bound to an instance of its
  // own, standing in rows inside the loop, and any more gameplay lines and
  // files.
  explicit SamplePlay(int resting, const std::string& more = {}, std::vector<asset::GameplayFile> files = {}) {
    for (const asset::Instance& i : scene.index.instances) instances.transforms.push_back(i.transform);
    std::string lines;
    for (int k = 0; k < resting; ++k) {
      const float x = -8.0f + 0.5f * static_cast<float>(k % 32), z = -20.0f + 0.6f * static_cast<float>(k / 32);
      const auto n = static_cast<std::uint32_t>(instances.transforms.size());
      instances.transforms.push_back(instances::testing::translation(x, 0.0f, z));
      lines += "actor stone.actor " + std::to_string(x) + " 0 " + std::to_string(z) + " 0 instances=" +
               std::to_string(n) + "+1\n";
    }
    gameplay[0].text += lines + more;
    gameplay.push_back({"stone.actor", "name stone\ncollider box 0.3 0.3 0.3 at 0 0.15 0\n"});
    for (asset::GameplayFile& f : files) gameplay.push_back(std::move(f));
    auto made = game::play::Game::create(instances, gameplay, &*scene.collision_shapes);
    if (!made) std::abort();
    game.emplace(std::move(*made));
    const game::animation::SceneSkins skins{scene.index.skeletons, scene.index.clips, scene.index.skins,
                                            scene.index.instance_skins};
    if (!game::animation::start(*game, gameplay, skins)) std::abort();
  }

  void frame() {
    game->frame(STEP, input, instances);
    game->log_queue.clear();
  }
};

void BM_SampleGameplayStepUnderTheAutopilot(benchmark::State& state) {
  SamplePlay p(0);
  p.input.set_control(InputDevice::Key, "KeyP", 1.0f);
  p.frame();
  p.input.set_control(InputDevice::Key, "KeyP", 0.0f);
  for (int i = 0; i < 300; ++i) p.frame();  // up to speed
  for (auto _ : state) p.frame();
  state.counters["steps_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel("target 1000 steps/s; beside BM_BareVehicleStep");
}

void BM_FrameWithAThousandRestingActors(benchmark::State& state) {
  SamplePlay p(RESTING);
  // The truck waits on its handbrake; everything settles.
  p.input.set_control(InputDevice::Key, "Space", 1.0f);
  for (int i = 0; i < 120; ++i) p.frame();
  const std::uint32_t first_stone = static_cast<std::uint32_t>(p.scene.index.instances.size());
  std::uint64_t stone_writes = 0;
  for (auto _ : state) {
    p.instances.written.clear();
    p.frame();
    for (std::uint32_t i : p.instances.written) stone_writes += i >= first_stone;
  }
  state.counters["stone_instance_writes"] = static_cast<double>(stone_writes);
  state.SetLabel("target at most 1 ms a frame and no writes for the resting stones");
  if (stone_writes != 0) state.SkipWithError("resting actors wrote their instances");
}

// `count` places on a grid of 15 m across by 5 m along, about as wide as
// deep, centred on the loop so that both its straights (x = -16 and 16)
// run through a column.
std::vector<glm::vec2> spread_grid(int count) {
  const int columns = std::max(1, static_cast<int>(std::lround(std::sqrt(count / 3.0))));
  const int rows = (count + columns - 1) / columns;
  std::vector<glm::vec2> out;
  for (int k = 0; k < count; ++k)
    out.emplace_back(1.0f + 15.0f * static_cast<float>(k % columns - columns / 2),
                     0.5f + 5.0f * static_cast<float>(k / columns - rows / 2));
  return out;
}

// The sample's gameplay with `count` more actors, each a sensor gate across
// the truck's way (none overlapping another); or as many plain static
// boxes of the gate's size held above the truck's way so that they stop
// nothing; or as many actors without colliders where the gates would be.
// The truck laps under the autopilot through the gates.
enum class Spread { gates, boxes, actors };

void BM_FrameWithSpread(benchmark::State& state, Spread what) {
  const int count = static_cast<int>(state.range(0));
  std::string lines;
  for (glm::vec2 p : spread_grid(count)) {
    const std::string x = std::to_string(p.x), z = std::to_string(p.y);
    lines += what == Spread::boxes ? "blocker " + x + " 6.5 " + z + " 11 3 2 0\n"
                                   : "actor spread.actor " + x + " 0 " + z + " 0\n";
  }
  SamplePlay p(0, lines,
               {{"spread.actor", what == Spread::gates ? "name spread\ncollider box 11 3 2 at 0 1.5 0 sensor\n"
                                                       : "name spread\n"}});
  p.input.set_control(InputDevice::Key, "KeyP", 1.0f);
  p.frame();
  p.input.set_control(InputDevice::Key, "KeyP", 0.0f);
  for (int i = 0; i < 120; ++i) p.frame();  // under way
  for (auto _ : state) p.frame();
  state.SetLabel("target: 10,000 gates at most 3 times the frame of none, 20,000 at most twice 10,000");
}

BENCHMARK(BM_SampleGameplayStepUnderTheAutopilot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameWithAThousandRestingActors)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FrameWithSpread, gates, Spread::gates)
    ->Arg(0)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FrameWithSpread, boxes, Spread::boxes)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FrameWithSpread, actors, Spread::actors)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
