// Costs of the per-step and per-frame look-ups (track location, surface
// look-up, bindings evaluation) and of reading the text formats.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>

#include "tarnwick/game/ground.h"
#include "tarnwick/game/input.h"
#include "tarnwick/game/track.h"

using namespace tarnwick::game;

namespace {

track::Track circle(int count) {
  std::vector<track::TrackPoint> points;
  for (int i = 0; i < count; ++i) {
    const float a = 2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(count);
    track::TrackPoint p;
    p.position = {500.0f * std::cos(a), 0.0f, -500.0f * std::sin(a)};
    p.left = {-std::cos(a), 0.0f, std::sin(a)};
    p.left_width = 6;
    p.right_width = 6;
    points.push_back(p);
  }
  return *track::build("circle", std::move(points), {});
}

void BM_LocateWithHint(benchmark::State& state) {
  const track::Track track = circle(static_cast<int>(state.range(0)));
  std::uint64_t hint = 0;
  float s = 0;
  for (auto _ : state) {
    s = std::fmod(s + 0.37f, track.length);
    const auto pose = track.point_at(s);
    const auto at = track.locate(pose.position, hint);
    hint = at.segment;
    benchmark::DoNotOptimize(at);
  }
}
BENCHMARK(BM_LocateWithHint)->Arg(200)->Arg(5000);

void BM_LocateWithoutHint(benchmark::State& state) {
  const track::Track track = circle(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(track.locate({10.0f, 0.0f, -480.0f}, std::nullopt));
}
BENCHMARK(BM_LocateWithoutHint)->Arg(200)->Arg(5000);

void BM_SurfaceAt(benchmark::State& state) {
  std::string text = "surfaces -512 -512 1 1024 1024\n";
  for (int r = 0; r < 1024; ++r) text += "300a200c24b500k\n";
  const auto grid = *ground::parse_surfaces_grid(text);
  float x = 0;
  for (auto _ : state) {
    x = x > 600 ? -600 : x + 1.3f;
    benchmark::DoNotOptimize(grid.surface_at({x, 0.0f, x * 0.7f}));
  }
}
BENCHMARK(BM_SurfaceAt);

void BM_ParseSurfacesGrid(benchmark::State& state) {
  std::string text = "surfaces 0 0 1 1024 1024\n";
  for (int r = 0; r < 1024; ++r) text += "300a200c24b500k\n";
  for (auto _ : state) benchmark::DoNotOptimize(ground::parse_surfaces_grid(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSurfacesGrid);

void BM_EvaluateBuiltInBindings(benchmark::State& state) {
  const auto bindings = input::default_bindings(true);
  input::InputState input;
  input.set_control(input::InputDevice::Key, "KeyW", 1);
  input.set_gamepad_axis("left_x", 0.4f);
  input.add_mouse_motion(12, -3);
  for (auto _ : state) benchmark::DoNotOptimize(bindings.evaluate(input, 1.0f / 60));
}
BENCHMARK(BM_EvaluateBuiltInBindings);

}  // namespace
