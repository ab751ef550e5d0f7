// The mixer's cost on the audio thread: one second of 48 kHz stereo with 24
// cues playing, the twelve loops (eight tyres, three of ambience, the
// detector tone) and each kind of engine. The budget is 5% of one core,
// 50 ms per second of sound; `core_percent` is ours beside `budget_percent`.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "sound.h"

using namespace tarnwick::viewer::sound;

namespace {

// Makes a sine of amplitude 0.3 with `seconds * rate` samples, rounded down: 1.5 s at 22050 gives
// 33,075.
LoadedSound tone(double hz, double seconds, float rate) {
  LoadedSound s{std::vector<float>(static_cast<std::size_t>(seconds * rate)), rate};
  for (std::size_t i = 0; i < s.samples.size(); ++i) {
    s.samples[i] = static_cast<float>(0.3 * std::sin(2 * 3.14159265358979 * hz * static_cast<double>(i) / rate));
  }
  return s;
}

const std::vector<const char*> LOOPS = {"tyre_dirt",   "tyre_gravel", "tyre_mud",       "tyre_litter",
                                        "tyre_rock",   "tyre_water",  "tyre_spin_dirt", "tyre_spin_mud",
                                        "bush_day",    "bush_wind",   "rain_leaves",    "detector_tone"};

// Both benchmarks run this same body, and `recorded` only decides whether the mixer is handed
// engine loops and an overrun sound or gets none.
void mix_one_second(benchmark::State& state, bool recorded) {
  std::vector<LoadedSound> sounds;
  Names names;
  const auto add = [&](const std::string& name, LoadedSound s) {
    // The index is read before the push, so it is the slot the sound is about to take; swapping
    // the two lines would shift every name by one.
    names[name] = static_cast<std::uint32_t>(sounds.size());
    sounds.push_back(std::move(s));
  };
  // Even entries are at 22050 and odd ones at 44100, so no loop is at the 48000 rate the mixer
  // fills.
  for (std::size_t i = 0; i < LOOPS.size(); ++i) add(LOOPS[i], tone(110.0 + 37.0 * i, 2.0, i % 2 ? 44100 : 22050));
  add("cue", tone(440, 20, 48000));
  const char* engine[] = {"engine_idle", "engine_low", "engine_mid", "engine_high", "engine_off"};
  for (int i = 0; i < 5; ++i) add(engine[i], tone(60.0 + 20 * i, 1.5, 22050));

  std::vector<EngineLoop> loops;
  std::optional<EngineLoop> overrun;
  if (recorded) {
    const float rpms[] = {840, 1380, 2235, 4740};
    // The first four engine names pair with the four speeds in order; the fifth, `engine_off`,
    // goes to `overrun` instead.
    for (int i = 0; i < 4; ++i) loops.push_back({names.at(engine[i]), 0.0, rpms[i]});
    overrun = EngineLoop{names.at("engine_off"), 0.0, 2250};
  }
  // `names` stays good after `sounds` is moved away, since it holds indices and not pointers.
  Mixer mixer(std::move(sounds), std::move(loops), overrun);
  for (std::size_t i = 0; i < LOOPS.size(); ++i) mixer.set_loop(names, LOOPS[i], 0.05f, 0.8f + 0.05f * i);
  mixer.set_engine({3100, 0.6f, 0.9f, false});

  std::vector<float> out(48000 * 2);
  std::chrono::duration<double> mixing{0};
  for (auto _ : state) {
    while (mixer.voices().size() < MAX_VOICES) mixer.trigger(names, "cue", 0.04f, 1.0f);
    // The clock starts after the voices are topped up, so `core_percent` leaves out the cost of
    // triggering. Ten iterations that mix for 0.5 s in all give 100 * 0.5 / 10 = 5, just the
    // budget.
    const auto start = std::chrono::steady_clock::now();
    mixer.fill(out.data(), 48000, 2);
    mixing += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(out.data());
  }
  // Each iteration is one second of sound.
  state.counters["core_percent"] = 100.0 * mixing.count() / static_cast<double>(state.iterations());
  state.counters["budget_percent"] = 5;
}

void BM_MixOneSecondRecordedEngine(benchmark::State& state) { mix_one_second(state, true); }
void BM_MixOneSecondSynthesisedEngine(benchmark::State& state) { mix_one_second(state, false); }

}  // namespace

BENCHMARK(BM_MixOneSecondRecordedEngine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixOneSecondSynthesisedEngine)->Unit(benchmark::kMillisecond);
