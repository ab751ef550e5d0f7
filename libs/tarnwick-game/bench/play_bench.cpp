// The whole play step and frame on the sample scene's gameplay: the truck
// lapping under the autopilot through Game::frame (scripts, driving,
// physics, racing, animation and touches, then the frame's own work), to
// be read beside the vehicle library's bare vehicle step
// (BM_BareVehicleStep); and one frame with a thousand resting actors bound
// to scene instances, which should cost at most 1 ms and write none of
// their instances.

#include <benchmark/benchmark.h>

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
  // own, standing in rows inside the loop.
  explicit SamplePlay(int resting) {
    for (const asset::Instance& i : scene.index.instances) instances.transforms.push_back(i.transform);
    std::string lines;
    for (int k = 0; k < resting; ++k) {
      const float x = -8.0f + 0.5f * static_cast<float>(k % 32), z = -20.0f + 0.6f * static_cast<float>(k / 32);
      const auto n = static_cast<std::uint32_t>(instances.transforms.size());
      instances.transforms.push_back(instances::testing::translation(x, 0.0f, z));
      lines += "actor stone.actor " + std::to_string(x) + " 0 " + std::to_string(z) + " 0 instances=" +
               std::to_string(n) + "+1\n";
    }
    gameplay[0].text += lines;
    gameplay.push_back({"stone.actor", "name stone\ncollider box 0.3 0.3 0.3 at 0 0.15 0\n"});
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

BENCHMARK(BM_SampleGameplayStepUnderTheAutopilot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameWithAThousandRestingActors)->Unit(benchmark::kMicrosecond);

}  // namespace
