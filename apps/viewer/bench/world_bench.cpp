// Start-up work that grows with what the player's files hold: a world file
// of many maps (each with its about, kind and length lines) and a profile of
// many nuggets whose ids must be handed out afresh. Both must grow about
// linearly. `was_s` is the time each size took while every line looked its
// map up from the first and every fresh id sorted all ids (where it was
// measured), beside ours.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "gold.h"
#include "shell.h"
#include "tarnwick/base/short_run.h"

using namespace tarnwick::viewer;

namespace {

std::string world_file(std::int64_t maps) {
  std::string text;
  for (std::int64_t i = 0; i < maps; ++i) fmt::format_to(std::back_inserter(text), "map m{} scenes/m{}.tarnwick Map {}\n", i, i, i);
  for (std::int64_t i = 0; i < maps; ++i) {
    fmt::format_to(std::back_inserter(text), "about m{} a map\nkind m{} loop\nlength m{} 2 km\n", i, i, i);
  }
  text += "hub m0\n";
  return text;
}

void BM_WorldFile(benchmark::State& state) {
  const std::string text = world_file(state.range(0));
  for (auto _ : state) {
    auto game = menus::shell::parse_game_file(text);
    if (!game || game->maps.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("the world did not read");
    benchmark::DoNotOptimize(game);
  }
  state.counters["maps"] = static_cast<double>(state.range(0));
  if (state.range(0) == 10'000) state.counters["was_s"] = 0.4;
  if (state.range(0) == 60'000) state.counters["was_s"] = 7;
  if (state.range(0) == 300'000) state.counters["was_s"] = 120;
}

// One nugget holds the last id below the detector's, so every nugget whose
// id is out of range takes the lowest free one.
std::string nugget_profile(std::int64_t nuggets) {
  std::string text = fmt::format("day 2\nnugget {} 0.10 1 hand\n", gameplay::gold::DETECTOR_ID - 1);
  for (std::int64_t i = 0; i < nuggets; ++i) fmt::format_to(std::back_inserter(text), "nugget {} 0.10 {} hand\n", gameplay::gold::DETECTOR_ID + 1, i);
  return text;
}

void BM_ProfileNuggets(benchmark::State& state) {
  const std::string text = nugget_profile(state.range(0));
  for (auto _ : state) {
    gameplay::gold::Gold gold = gameplay::gold::Gold::from_profile(text);
    if (gold.nuggets.size() != static_cast<std::size_t>(state.range(0)) + 1) state.SkipWithError("the nuggets did not read");
    benchmark::DoNotOptimize(gold);
  }
  state.counters["nuggets"] = static_cast<double>(state.range(0));
  if (state.range(0) == 100'000) state.counters["was_s"] = 88;
}

// The sizes in turn; a short run takes the smallest only.
void sizes(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> all) {
  for (std::int64_t n : all) {
    b->Arg(n);
    if (tarnwick::bench_short()) return;
  }
}
void map_counts(benchmark::internal::Benchmark* b) { sizes(b, {10'000, 60'000, 300'000}); }
void nugget_counts(benchmark::internal::Benchmark* b) { sizes(b, {10'000, 20'000, 100'000}); }

}  // namespace

BENCHMARK(BM_WorldFile)->Apply(map_counts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProfileNuggets)->Apply(nugget_counts)->Unit(benchmark::kMillisecond);
