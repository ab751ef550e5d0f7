// The mixer against a reference mix written here from the formulas in
// double precision, and the engine's pitch and firing measured in its output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <limits>
#include <numbers>

#include "sound.h"

namespace tarnwick::viewer::sound {
namespace {

constexpr double PI = std::numbers::pi;

// --- The reference ---------------------------------------------------------------

class Reference {
 public:
  struct Sound {
    std::vector<double> samples;
    double rate;
  };

  // The engine loops are taken as they come, without sorting or filtering, so the caller must pass
  // playable ones in rising rpm order. Any start position in them is ignored and playback begins
  // at 0.
  Reference(const std::vector<LoadedSound>& sounds, const Names& names, std::vector<EngineLoop> engine,
            std::optional<EngineLoop> overrun, double rate)
      : names_(names), r_(rate) {
    for (const auto& s : sounds) sounds_.push_back({std::vector<double>(s.samples.begin(), s.samples.end()), s.rate});
    for (const auto& e : engine) engine_.push_back({e.sound, 0.0, e.rpm});
    if (overrun) overrun_ = Engine{overrun->sound, 0.0, overrun->rpm};
    // The lines hold a fixed time, so their length follows the rate: 48000 gives 257 and 291
    // samples. The floor of 8 keeps very low rates from shrinking them further.
    bank_a_.assign(std::max<std::size_t>(8, static_cast<std::size_t>(std::floor(r_ * 0.0053644315))), 0.0);
    bank_b_.assign(std::max<std::size_t>(8, static_cast<std::size_t>(std::floor(r_ * 0.00606414))), 0.0);
  }

  // Sets targets that smooth() then approaches frame by frame, except for the limiter, which
  // switches at once. An rpm of 200 becomes 300 and 14000 becomes 12000. Volume is bounded below
  // but not above, so 3.0 passes through.
  void set_engine(const EngineParams& p) {
    rpm_target_ = std::clamp(static_cast<double>(p.rpm), 300.0, 12000.0);
    load_target_ = std::clamp(static_cast<double>(p.load), 0.0, 1.0);
    limiter_ = p.limiter;
    volume_target_ = std::max(static_cast<double>(p.volume), 0.0);
  }

  // The first call for a name creates the loop with gain 0, so it fades in, but with its pitch
  // already in place. Later calls move the targets alone, leaving position and current gain
  // untouched, so a change does not click or restart the sound.
  void set_loop(const std::string& name, float gain, float pitch) {
    if (!names_.contains(name)) return;
    const std::uint32_t index = names_.at(name);
    auto it = std::find_if(loops_.begin(), loops_.end(), [&](const Playing& l) { return l.sound == index; });
    if (it == loops_.end()) {
      Playing l{};
      l.sound = index;
      const std::size_t length = sounds_[index].samples.size();
      // Spreads the starts so that loops begun together are not aligned. Sound 1 with 2205 samples
      // starts at 7919 % 2205 = 1304. The length test also avoids a remainder by zero for an empty
      // sound.
      l.position = length >= 2 ? static_cast<double>((index * 7919ull) % 40000ull % length) : 0.0;
      l.pitch = std::max(static_cast<double>(pitch), 0.05);
      loops_.push_back(l);
      // push_back may have moved the storage, so the iterator found earlier can no longer be used.
      it = loops_.end() - 1;
    }
    it->target_gain = std::max(static_cast<double>(gain), 0.0);
    it->target_pitch = std::clamp(static_cast<double>(pitch), 0.05, 4.0);
  }

  // A cue is dropped, not queued, when its name is unknown or 24 voices are playing. Unlike a new
  // loop, a voice starts at its full gain, since a fade-in would blunt the attack of a short
  // sound.
  void trigger(const std::string& name, float gain, float pitch) {
    if (!names_.contains(name) || voices_.size() >= 24) return;
    Playing v{};
    v.sound = names_.at(name);
    v.gain = v.target_gain = std::max(static_cast<double>(gain), 0.0);
    v.pitch = v.target_pitch = std::clamp(static_cast<double>(pitch), 0.05, 4.0);
    voices_.push_back(v);
  }

  std::array<double, 2> step() {
    // The share of the remaining distance covered in one frame for a 60 ms time constant. At 48000
    // that is 1 - exp(-1/2880), about 0.00035.
    const double s = 1.0 - std::exp(-1.0 / (0.06 * r_));
    double sum = 0;
    for (auto& l : loops_) {
      l.gain += (l.target_gain - l.gain) * s;
      l.pitch += (l.target_pitch - l.pitch) * s;
      const auto& snd = sounds_[l.sound];
      const std::size_t n = snd.samples.size();
      // A loop that has faded out is skipped before its position moves, so it later resumes from
      // where it stopped. Requiring a zero target matters: a loop that is just fading in also has
      // a tiny gain and must not be skipped.
      if (n < 2 || (l.target_gain == 0 && l.gain < 0.0001)) continue;
      sum += l.gain * interpolate(snd, l.position, true);
      // The position moves in samples of the sound, not of the output: pitch 1.7 on a 22050 Hz
      // sound at 48000 moves about 0.78 a frame. The wrap below repeats because one move can
      // exceed a very short loop, such as 4 samples on a length of 3.
      l.position += l.pitch * snd.rate / r_;
      while (l.position >= static_cast<double>(n)) l.position -= static_cast<double>(n);
    }
    // Voices that go on are gathered in a new list. One that is too short, silenced or past its
    // end is left out, which frees its place for a later cue.
    std::vector<Playing> kept;
    for (auto v : voices_) {
      v.gain += (v.target_gain - v.gain) * s;
      v.pitch += (v.target_pitch - v.pitch) * s;
      const auto& snd = sounds_[v.sound];
      const std::size_t n = snd.samples.size();
      if (n < 2 || (v.target_gain == 0 && v.gain < 0.0001)) continue;
      sum += v.gain * interpolate(snd, v.position, false);
      v.position += v.pitch * snd.rate / r_;
      if (v.position < static_cast<double>(n)) kept.push_back(v);
    }
    voices_ = kept;
    // The choice rests on the number of loops, so a lone recorded loop stays unheard and the
    // synthesiser plays.
    const auto engine = engine_.size() < 2 ? synth() : recorded();
    // Loops and voices add the same amount to both sides, so any stereo difference comes from the
    // engine. tanh keeps the result between -1 and 1 however large the sum: a sum of 1 gives
    // tanh(0.8), about 0.66.
    return {std::tanh((engine[0] + sum) * 0.8), std::tanh((engine[1] + sum) * 0.8)};
  }

  std::size_t voices() const { return voices_.size(); }

 private:
  // Shared by loops and voices. The position counts samples of the sound and stays fractional, and
  // gain and pitch glide towards their targets.
  struct Playing {
    std::uint32_t sound;
    double position, gain, target_gain, pitch, target_pitch;
  };
  struct Engine {
    std::uint32_t sound;
    double position;
    double rpm;
  };

  // Linear interpolation: position 2.25 lies a quarter of the way from sample 2 to sample 3. Past
  // the last sample a loop heads for sample 0, while a voice holds its last value. The position
  // must be at least 0 and below the length.
  double interpolate(const Sound& snd, double position, bool wraps) const {
    const std::size_t n = snd.samples.size();
    const auto i = static_cast<std::size_t>(std::floor(position));
    const double t = position - static_cast<double>(i);
    const double next = i + 1 < n ? snd.samples[i + 1] : (wraps ? snd.samples[0] : snd.samples[i]);
    return snd.samples[i] + (next - snd.samples[i]) * t;
  }

  // Rpm and load follow their targets with a 50 ms time constant. The factor 0.3 slows volume to
  // about 50 / 0.3 = 167 ms.
  void smooth() {
    const double g = std::exp(-1.0 / (0.05 * r_));
    rpm_ += (rpm_target_ - rpm_) * (1 - g);
    load_ += (load_target_ - load_) * (1 - g);
    volume_ += (volume_target_ - volume_) * (1 - g) * 0.3;
  }

  std::array<double, 2> recorded() {
    smooth();
    // Smoothing has already run, so the volume can climb back from here. The loops have not moved,
    // so a silent engine keeps its place in them.
    if (volume_ < 0.0001) return {0, 0};
    const double e = std::max(rpm_, 300.0);
    const double h = std::clamp(load_, 0.0, 1.0);
    std::vector<double> weight(engine_.size(), 0.0);
    // Finds the first loop recorded above the current rpm. Below the lowest or at or above the
    // highest, a single loop plays alone.
    std::size_t k = 0;
    while (k < engine_.size() && engine_[k].rpm <= e) ++k;
    if (k == 0) {
      weight[0] = 1;
    } else if (k == engine_.size()) {
      weight[k - 1] = 1;
    } else {
      // An equal-power crossfade: the squares of the two weights add up to 1. Between 840 and 1380
      // rpm, 1110 lies halfway, so the angle is a quarter of PI and both weights are about 0.71.
      const double a = (e - engine_[k - 1].rpm) / (engine_[k].rpm - engine_[k - 1].rpm) * PI / 2;
      weight[k - 1] = std::cos(a);
      weight[k] = std::sin(a);
    }
    double sum = 0;
    // Returns the current value and then advances the loop. Playback speed is the rpm over the
    // recorded rpm, held between 0.5 and 2.4, so a loop recorded at 1000 and driven at 300 still
    // runs at half speed.
    const auto move = [&](Engine& loop) {
      const auto& snd = sounds_[loop.sound];
      const double value = interpolate(snd, loop.position, true);
      loop.position = std::fmod(loop.position + std::clamp(e / loop.rpm, 0.5, 2.4) * snd.rate / r_,
                                static_cast<double>(snd.samples.size()));
      return value;
    };
    // Loops with weight 0 are moved as well, so each is already running when the crossfade reaches
    // it. Level rises with load from 0.3 to 1.
    for (std::size_t j = 0; j < engine_.size(); ++j) {
      const double value = move(engine_[j]);
      sum += weight[j] * (0.3 + 0.7 * std::pow(h, 0.7)) * value;
    }
    // The overrun is loudest with no load and fades in between 1300 and 2800 rpm: at 2050 without
    // load its factor is 0.5 * 0.7 = 0.35. The call to move is made even when the factor is 0, so
    // its position keeps running.
    if (overrun_) sum += (1 - h) * (1 - h) * std::clamp((e - 1300) / 1500, 0.0, 1.0) * 0.7 * move(*overrun_);
    double gate = 1;
    // The gate closes to 0.35 for the first half of each cycle and opens for the second, 14 times
    // a second. Turning the limiter off leaves the phase where it was.
    if (limiter_) {
      // The gate's phase is a 32-bit float.
      gate_phase_ += static_cast<float>(14.0 / r_);
      if (gate_phase_ >= 1.0f) gate_phase_ -= 1.0f;
      gate = gate_phase_ < 0.5f ? 0.35 : 1.0;
    }
    const double value = volume_ * sum * gate;
    return {value, value};
  }

  // A xorshift generator whose top 24 bits are mapped to -1 up to just below 1. The calls share
  // one state, so one draw more or fewer than in the mixer would change the noise from then on and
  // break the comparison.
  double draw() {
    random_ ^= random_ << 13;
    random_ ^= random_ >> 17;
    random_ ^= random_ << 5;
    return static_cast<double>(random_ >> 8) * std::ldexp(1.0, -23) - 1.0;
  }

  std::array<double, 2> synth() {
    smooth();
    // Returns before the crank moves or a random number is drawn, so a silent engine leaves both
    // as they were.
    if (volume_ < 0.0001) return {0, 0};
    const double e = std::max(rpm_, 300.0);
    const double l = std::clamp(load_, 0.0, 1.0);
    // One turn of this phase takes two crank revolutions, hence 120 instead of 60. Split into
    // eight slots, it gives rpm / 15 firings a second: 200 at 3000 rpm.
    crank_ += e / 120 / r_;
    if (crank_ >= 1) crank_ -= std::floor(crank_);
    const auto slot = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(crank_ * 8)), 7);
    // A firing happens on entering a slot. With the limiter on, the even slots are passed over,
    // which halves the rate, and no random number is drawn for them.
    if (slot != last_slot_) {
      last_slot_ = slot;
      if (slot % 2 == 1 || !limiter_) {
        const double u = draw();
        // The slots are shared unevenly between the banks, so the two sides do not simply
        // alternate. A kick adds to what is left of the previous one, and its strength falls with
        // rpm but is capped at 1.6. At 1500 rpm, full load and a draw of 0 it is exactly 1.
        const bool in_b = slot == 1 || slot == 3 || slot == 4 || slot == 6;
        (in_b ? exc_b_ : exc_a_) += std::min(std::sqrt(1500 / e), 1.6) * (0.8 * l + 0.2) * (1 + 0.16 * u);
      }
    }
    // The output filter opens with rpm and load: 3000 rpm at full load gives 600 + 1500 + 260 =
    // 2360 Hz. The next line makes a kick die away with a 2.1 ms time constant.
    const double m = std::exp(-(0.2 * e + 1500 * l + 260) * 2 * PI / r_);
    const double o = std::exp(-1 / (0.0021 * r_));
    // A delay line with inverted, low-passed feedback, which makes the firings ring. The oldest
    // value is read at w before being overwritten there, and the write position then moves on, so
    // the delay equals the line's length.
    const auto bank = [&](std::vector<double>& line, std::size_t& w, double& exc, double& lp, double& out) {
      const double x = line[w];
      lp += (x - lp) * 0.38;
      const double y = -0.72 * lp + exc;
      line[w] = y;
      w = (w + 1) % line.size();
      // Decays after use, so a kick enters the line at full strength on the frame of its firing.
      exc *= o;
      out += (y - out) * (1 - m);
    };
    bank(bank_a_, w_a_, exc_a_, lp_a_, out_a_);
    bank(bank_b_, w_b_, exc_b_, lp_b_, out_b_);
    // Runs at 9.6 cycles per crank revolution: 480 Hz at 3000 rpm.
    whine_ += e / 60 * 2.4 * 4 / r_;
    if (whine_ >= 1) whine_ -= std::floor(whine_);
    const double th = 2 * PI * whine_;
    const double w = std::sin(th) + 0.35 * std::sin(2 * th);
    // Two separate statements fix which draw feeds which filter. Inside a single expression the
    // order of the calls could be left to the compiler.
    const double u1 = draw();
    const double u2 = draw();
    // Two one-pole filters with different speeds turn the draws into a brighter noise and a much
    // slower rumble.
    nf_ += (u1 - nf_) * 0.2;
    ns_ += (u2 - ns_) * 0.01;
    // The whine grows with rpm and load, the slow noise is strongest without load and at low rpm,
    // and the fast noise grows with both. This part is the same on both sides.
    const double c = std::min(e / 6000, 1.0) * w * (0.05 * l * l + 0.006) + std::min(1400 / e, 1.0) * (1 - l) * 0.25 * ns_ +
                     (0.07 * l + 0.012) * nf_ * std::min(e / 5000, 1.3);
    const double j = 0.5 * volume_;
    // Each side takes more of one bank than of the other, 0.8 against 0.45, which is the source of
    // the stereo width.
    return {j * (c + 0.8 * out_a_ + 0.45 * out_b_), j * (c + 0.45 * out_a_ + 0.8 * out_b_)};
  }

  std::vector<Sound> sounds_;
  Names names_;
  double r_;
  std::vector<Playing> loops_;
  std::vector<Playing> voices_;
  std::vector<Engine> engine_;
  std::optional<Engine> overrun_;
  // The engine starts at 700 rpm and silent. These values must equal the mixer's own starting
  // state, or the first frames would differ while the smoothing catches up.
  double rpm_ = 700, rpm_target_ = 700, load_ = 0, load_target_ = 0, volume_ = 0, volume_target_ = 0;
  bool limiter_ = false;
  float gate_phase_ = 0;
  double crank_ = 0, whine_ = 0, nf_ = 0, ns_ = 0;
  std::uint64_t last_slot_ = 0;
  // Must not be 0, since xorshift would then return 0 for ever, and must equal the mixer's seed
  // for the noise to match.
  std::uint32_t random_ = 0x2545f491u;
  std::vector<double> bank_a_, bank_b_;
  std::size_t w_a_ = 0, w_b_ = 0;
  double exc_a_ = 0, exc_b_ = 0, lp_a_ = 0, lp_b_ = 0, out_a_ = 0, out_b_ = 0;
};

// --- Test sounds -----------------------------------------------------------------

// A periodic tone: whole cycles of a sine and its third harmonic.
LoadedSound periodic_tone(double cycles, std::size_t length, float rate, float amplitude = 0.6f) {
  // With a whole number of cycles the end leads straight back into the start, so a loop wraps
  // without a jump. 30 cycles in 4410 samples at 44100 Hz is a 300 Hz tone.
  LoadedSound s{std::vector<float>(length), rate};
  for (std::size_t i = 0; i < length; ++i) {
    const double p = 2 * PI * cycles * static_cast<double>(i) / static_cast<double>(length);
    s.samples[i] = static_cast<float>(amplitude * (0.8 * std::sin(p) + 0.2 * std::sin(3 * p)));
  }
  return s;
}

// A one-shot: a decaying noise burst that ends quietly.
LoadedSound burst(std::size_t length, float rate, std::uint32_t seed) {
  LoadedSound s{std::vector<float>(length), rate};
  for (std::size_t i = 0; i < length; ++i) {
    // Unsigned arithmetic wraps, which this generator relies on. The same seed gives the same
    // burst on each run.
    seed = seed * 1664525u + 1013904223u;
    const double fade = 1.0 - static_cast<double>(i) / static_cast<double>(length);
    s.samples[i] = static_cast<float>((static_cast<double>(seed >> 8) / 8388608.0 - 1.0) * fade * fade);
  }
  return s;
}

// A full-scale square wave.
LoadedSound square(std::size_t half, std::size_t length, float rate) {
  // To loop evenly, the length has to be a multiple of two halves: 4800 samples with a half of 48
  // make 50 whole periods.
  LoadedSound s{std::vector<float>(length), rate};
  for (std::size_t i = 0; i < length; ++i) s.samples[i] = (i / half) % 2 == 0 ? 1.0f : -1.0f;
  return s;
}

// Keeps the sounds and their numbers together. Adding a name twice would point it at the newer
// sound and leave the older one in the list.
struct Bank {
  std::vector<LoadedSound> sounds;
  Names names;
  std::uint32_t add(const std::string& name, LoadedSound s) {
    names[name] = static_cast<std::uint32_t>(sounds.size());
    sounds.push_back(std::move(s));
    return names[name];
  }
};

// The test sounds every scenario draws on.
Bank test_bank() {
  // The order matters, because a loop's start position is derived from the sound's number.
  // Inserting a sound in the middle would move the starts of those after it.
  Bank b;
  b.add("hum", periodic_tone(30, 4410, 44100));
  b.add("drone", periodic_tone(12, 2205, 22050));
  b.add("tick", periodic_tone(2, 37, 48000));
  b.add("tiny", periodic_tone(1, 3, 48000));
  b.add("single", LoadedSound{{0.7f}, 48000});
  b.add("knock", burst(900, 22050, 1));
  b.add("clang", burst(3000, 44100, 2));
  b.add("thud", burst(4800, 48000, 3));
  b.add("idle", periodic_tone(40, 4000, 22050));
  b.add("low", periodic_tone(55, 4000, 22050));
  b.add("mid", periodic_tone(71, 4000, 22050));
  b.add("high", periodic_tone(90, 4000, 22050));
  b.add("off", periodic_tone(25, 3000, 16000));
  b.add("full", square(48, 4800, 48000));
  b.add("full2", square(31, 3720, 44100));
  return b;
}

// One action of a scenario, applied to both mixers at its frame.
struct Action {
  // The action is applied before the step of this frame, so it already affects that frame's
  // output.
  std::size_t frame;
  std::function<void(Mixer&, Reference&, const Names&)> apply;
};

Action loop_at(std::size_t frame, std::string name, float gain, float pitch) {
  // Captures by value, since the action runs long after this function's parameters are gone. Both
  // mixers get the same call, so a difference between them cannot come from the input.
  return {frame, [=](Mixer& m, Reference& r, const Names& n) {
            m.set_loop(n, name, gain, pitch);
            r.set_loop(name, gain, pitch);
          }};
}
Action cue_at(std::size_t frame, std::string name, float gain, float pitch) {
  return {frame, [=](Mixer& m, Reference& r, const Names& n) {
            m.trigger(n, name, gain, pitch);
            r.trigger(name, gain, pitch);
          }};
}
Action engine_at(std::size_t frame, EngineParams p) {
  return {frame, [=](Mixer& m, Reference& r, const Names&) {
            m.set_engine(p);
            r.set_engine(p);
          }};
}

struct Scenario {
  const char* what;
  // Runs parallel to engine_rpms, one rpm for each name. The order must already rise, because the
  // reference does not sort. An empty list selects the synthesiser.
  std::vector<std::string> engine_loops;  // in rpm order with their rpms below
  std::vector<float> engine_rpms;
  std::optional<std::pair<std::string, float>> overrun;
  float rate;
  std::size_t frames;
  std::vector<Action> actions;
};

std::vector<Scenario> scenarios() {
  std::vector<Scenario> list;
  // Covers the limits too: pitch 9.0 is held to 4 and 0.02 is raised to 0.05, "nothing" is not in
  // the bank, and "single" has too few samples to sound. "tiny" at pitch 4 moves further in a
  // frame than its own length.
  list.push_back({"loops: smoothing, wraps, fading to silence and resuming", {}, {}, {}, 48000, 20000,
                  {loop_at(0, "hum", 0.5f, 1.0f), loop_at(0, "drone", 0.3f, 1.7f), loop_at(0, "tick", 0.2f, 0.6f),
                   loop_at(0, "tiny", 0.2f, 4.0f), loop_at(0, "single", 1.0f, 1.0f), loop_at(0, "nothing", 1.0f, 1.0f),
                   loop_at(2500, "hum", 0.5f, 2.5f), loop_at(4000, "drone", 0.0f, 1.7f),
                   loop_at(7000, "tick", 0.45f, 9.0f), loop_at(12000, "drone", 0.6f, 0.02f),
                   loop_at(15000, "hum", 0.0f, 1.0f), loop_at(18500, "hum", 0.2f, 1.0f)}});
  std::vector<Action> voices;
  // Thirty cues on one frame, so the last six are refused. The first to end takes over 1600
  // frames, so the cue at 300 is refused as well, while by 6000 there is room again.
  for (std::size_t i = 0; i < 30; ++i) {
    voices.push_back(cue_at(10, i % 3 == 0 ? "knock" : i % 3 == 1 ? "clang" : "thud", 0.05f + 0.01f * i,
                            0.5f + 0.1f * static_cast<float>(i % 9)));
  }
  voices.push_back(cue_at(300, "knock", 2.0f, 8.0f));
  voices.push_back(cue_at(6000, "clang", 0.4f, 0.01f));
  voices.push_back(cue_at(6000, "single", 1.0f, 1.0f));
  voices.push_back(cue_at(6000, "missing", 1.0f, 1.0f));
  voices.push_back(cue_at(9000, "thud", 0.7f, 1.3f));
  voices.push_back(loop_at(0, "hum", 0.2f, 1.0f));
  list.push_back({"voices and the limit of 24", {}, {}, {}, 44100, 14000, voices});
  // The rpm targets reach below the lowest loop, between loops and above the highest. Low load at
  // 3000 brings in the overrun, the limiter runs from frame 12000 to 19000, and the final volume
  // of 0 leads into silence.
  list.push_back({"recorded engine: crossfade, overrun and the limiter's gate",
                  {"idle", "low", "mid", "high"}, {840, 1380, 2235, 4740}, std::pair<std::string, float>{"off", 2250},
                  48000, 30000,
                  {engine_at(0, {200, 0.2f, 0.9f, false}), engine_at(3000, {1100, 0.8f, 0.9f, false}),
                   engine_at(7000, {3000, 0.0f, 1.0f, false}), engine_at(12000, {6000, 1.0f, 0.7f, true}),
                   engine_at(19000, {1800, 0.1f, 0.8f, false}), engine_at(24000, {900, 0.5f, 0.0f, false}),
                   loop_at(0, "hum", 0.1f, 1.0f)}});
  list.push_back({"synthesised engine", {}, {}, {}, 48000, 30000,
                  {engine_at(0, {800, 0.3f, 0.9f, false}), engine_at(5000, {3500, 1.0f, 1.0f, false}),
                   engine_at(11000, {6200, 0.9f, 1.0f, true}), engine_at(18000, {14000, 0.0f, 0.6f, false}),
                   engine_at(24000, {100, 0.4f, 0.0f, false})}});
  list.push_back({"synthesised engine at another rate", {}, {}, {}, 44100, 12000,
                  {engine_at(0, {2400, 0.6f, 1.0f, true}), loop_at(0, "drone", 0.2f, 1.0f)}});
  // Gains well above 1 push the sum far beyond full scale, so a mixer that clipped or left the sum
  // alone would stand out from the reference.
  list.push_back({"full-scale sums pass through tanh", {"idle", "high"}, {1000, 4000}, {}, 48000, 8000,
                  {engine_at(0, {2500, 1.0f, 3.0f, false}), loop_at(0, "full", 1.0f, 1.0f),
                   loop_at(0, "full2", 1.0f, 1.3f), cue_at(0, "thud", 4.0f, 1.0f), cue_at(0, "clang", 4.0f, 1.0f),
                   cue_at(0, "knock", 4.0f, 1.0f)}});
  return list;
}

// The scenario's engine loops and overrun as sound numbers.
std::pair<std::vector<EngineLoop>, std::optional<EngineLoop>> engine_of(const Bank& bank, const Scenario& s) {
  std::vector<EngineLoop> loops;
  for (std::size_t i = 0; i < s.engine_loops.size(); ++i) {
    loops.push_back({bank.names.at(s.engine_loops[i]), 0.0, s.engine_rpms[i]});
  }
  std::optional<EngineLoop> overrun;
  if (s.overrun) overrun = EngineLoop{bank.names.at(s.overrun->first), 0.0, s.overrun->second};
  return {loops, overrun};
}

TEST(Mixer, MatchesTheReferenceMix) {
  const Bank bank = test_bank();
  for (const auto& s : scenarios()) {
    SCOPED_TRACE(s.what);
    const auto [loops, overrun] = engine_of(bank, s);
    // Both sides are built from the same loops and overrun, and the rate is set before the first
    // step, because changing it later starts the synthesiser afresh.
    Mixer mixer(bank.sounds, loops, overrun);
    mixer.set_rate(s.rate);
    Reference reference(bank.sounds, bank.names, loops, overrun, s.rate);
    double worst = 0;
    std::size_t worst_frame = 0;
    double loudest = 0;
    auto actions = s.actions;
    // Has to be stable: of the thirty cues on one frame the first 24 are accepted, so swapping
    // equal frames would change which sounds play.
    std::stable_sort(actions.begin(), actions.end(), [](const Action& a, const Action& b) { return a.frame < b.frame; });
    std::size_t next = 0;
    for (std::size_t f = 0; f < s.frames; ++f) {
      for (; next < actions.size() && actions[next].frame == f; ++next) actions[next].apply(mixer, reference, bank.names);
      const auto got = mixer.step();
      const auto want = reference.step();
      for (int c = 0; c < 2; ++c) {
        // Checked before the difference is taken, because a comparison with NaN is false and a
        // broken frame would leave worst unchanged.
        ASSERT_TRUE(std::isfinite(got[c])) << "frame " << f;
        ASSERT_LE(std::abs(got[c]), 1.0f) << "frame " << f;
        const double diff = std::abs(static_cast<double>(got[c]) - want[c]);
        if (diff > worst) {
          worst = diff;
          worst_frame = f;
        }
        loudest = std::max(loudest, std::abs(want[c]));
      }
      // Catches a voice that ends a frame early or late even when its last samples are too quiet
      // to show in the output.
      ASSERT_EQ(mixer.voices().size(), reference.voices()) << "frame " << f;
    }
    // Leaves room for float rounding against the double reference, roughly 94 dB below full scale.
    EXPECT_LT(worst, 2e-5) << "at frame " << worst_frame;
    EXPECT_GT(loudest, 0.1);  // the scenario is heard at all
  }
}


// --- The Part's edge cases ---------------------------------------------------------

Mixer plain_mixer(const Bank& bank) { return Mixer(bank.sounds, {}, std::nullopt); }

// A refused cue is not kept for later: once the short voice ends the count falls to 23, and a new
// call is needed to fill the place.
TEST(Mixer, TheTwentyFifthCueWaitsForAVoiceToEnd) {
  Bank bank;
  bank.add("short", LoadedSound{std::vector<float>(100, 0.01f), 48000});
  bank.add("long", LoadedSound{std::vector<float>(10000, 0.01f), 48000});
  Mixer mixer = plain_mixer(bank);
  mixer.trigger(bank.names, "short", 1, 1);
  for (int i = 0; i < 23; ++i) mixer.trigger(bank.names, "long", 1, 1);
  ASSERT_EQ(mixer.voices().size(), 24u);
  mixer.trigger(bank.names, "short", 1, 1);
  EXPECT_EQ(mixer.voices().size(), 24u);
  // 100 samples at pitch 1 and equal rates take 100 steps, after which the position reaches the
  // length and the voice is gone.
  for (int i = 0; i < 100; ++i) mixer.step();
  ASSERT_EQ(mixer.voices().size(), 23u);  // the short one has ended
  mixer.trigger(bank.names, "short", 0.5f, 2.0f);
  ASSERT_EQ(mixer.voices().size(), 24u);
  EXPECT_EQ(mixer.voices().back().sound, bank.names.at("short"));
  // Read before a further step, so this shows that a voice takes its gain and pitch at once
  // instead of gliding to them.
  EXPECT_EQ(mixer.voices().back().gain, 0.5f);
  EXPECT_EQ(mixer.voices().back().pitch, 2.0f);
}

TEST(Mixer, ASilencedLoopStopsWhereItWasAndGoesOnFromThere) {
  Bank bank;
  const auto hum = bank.add("hum", periodic_tone(30, 4410, 44100));
  Mixer mixer = plain_mixer(bank);
  mixer.set_loop(bank.names, "hum", 0.8f, 1.0f);
  // The start is spread by the sound's number.
  EXPECT_EQ(mixer.loop_of(hum)->position, static_cast<double>(hum * 7919 % 40000 % 4410));
  // One second is more than sixteen time constants, so the gain has practically reached 0.8 when
  // the fade starts.
  for (int i = 0; i < 48000; ++i) mixer.step();
  mixer.set_loop(bank.names, "hum", 0.0f, 1.0f);
  // 60 ms smoothing: below 0.0001 of a gain of 0.8 after ln(8000) x 60 ms, about 0.54 s.
  std::size_t heard = 0;
  // No position is negative, so the first frame counts as a move.
  double last = -1;
  for (std::size_t i = 0; i < 48000; ++i) {
    mixer.step();
    // Ends up as the last frame on which the loop moved, which is the moment its gain passed below
    // the threshold.
    if (mixer.loop_of(hum)->position != last) heard = i;
    last = mixer.loop_of(hum)->position;
  }
  EXPECT_NEAR(static_cast<double>(heard) / 48000.0, std::log(8000.0) * 0.06, 0.01);
  const double stopped = mixer.loop_of(hum)->position;
  // Exactly zero, not merely quiet: the loop is skipped and the engine's volume has never left 0.
  EXPECT_EQ(mixer.step(), (std::array<float, 2>{0, 0}));
  EXPECT_EQ(mixer.loop_of(hum)->position, stopped);
  mixer.set_loop(bank.names, "hum", 0.8f, 1.0f);
  mixer.step();
  // One frame at pitch 1 moves a 44100 Hz sound by 0.91875 samples at 48000, counted from the
  // stopping point and not from the original start.
  EXPECT_NEAR(mixer.loop_of(hum)->position, stopped + 44100.0 / 48000.0, 1e-9);
  EXPECT_EQ(mixer.loops().size(), 1u);
}

TEST(Mixer, SoundsTooShortToPlayStaySilent) {
  Bank bank;
  bank.add("empty", LoadedSound{{}, 48000});
  bank.add("single", LoadedSound{{0.9f}, 48000});
  Mixer mixer = plain_mixer(bank);
  mixer.set_loop(bank.names, "empty", 1, 1);
  mixer.set_loop(bank.names, "single", 1, 1);
  mixer.trigger(bank.names, "single", 1, 1);
  mixer.trigger(bank.names, "empty", 1, 1);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(mixer.step(), (std::array<float, 2>{0, 0}));
  // Voices that cannot play are removed so that they do not hold a place, while the loops stay
  // listed, as the next check shows.
  EXPECT_TRUE(mixer.voices().empty());
  EXPECT_EQ(mixer.loops().size(), 2u);
}

TEST(Mixer, KeepsOnlyEngineLoopsItCanPlayInRpmOrder) {
  Bank bank;
  const auto a = bank.add("a", periodic_tone(1, 100, 48000));
  const auto b = bank.add("b", periodic_tone(1, 100, 48000));
  const auto one = bank.add("one", LoadedSound{{0.5f}, 48000});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Leaves out a one-sample sound, an rpm that is NaN, a negative rpm and sound number 9, which
  // lies outside the bank of three. The two that remain are given in falling order and must come
  // out sorted. The overrun fails for its single sample.
  const Mixer mixer(bank.sounds, {{b, 0, 3000}, {a, 0, 1000}, {one, 0, 2000}, {a, 0, nan}, {b, 0, -1}, {9, 0, 500}},
                    EngineLoop{one, 0, 2000});
  ASSERT_EQ(mixer.engine_loops().size(), 2u);
  EXPECT_EQ(mixer.engine_loops()[0].sound, a);
  EXPECT_EQ(mixer.engine_loops()[1].sound, b);
  EXPECT_FALSE(mixer.overrun().has_value());
  EXPECT_FALSE(mixer.synthesised());
}

TEST(Mixer, ChannelLayouts) {
  const Bank bank = test_bank();
  Mixer mixer = Mixer(bank.sounds, {}, std::nullopt);
  mixer.set_loop(bank.names, "hum", 0.5f, 1.0f);
  mixer.set_engine({2000, 0.5f, 1.0f, false});
  // A tenth of a second lets the engine's volume rise and its banks ring, so that left and right
  // differ.
  for (int i = 0; i < 4800; ++i) mixer.step();
  for (const std::size_t channels : {1u, 2u, 6u}) {
    SCOPED_TRACE(channels);
    // The copy carries the same positions, filters and random state, so stepping it frame by frame
    // gives what fill must produce in one call.
    Mixer copy = mixer;
    // -9 lies outside the output range, so a sample that fill left unwritten cannot match.
    std::vector<float> out(256 * channels, -9.0f);
    mixer.fill(out.data(), 256, channels);
    std::size_t apart = 0;
    for (std::size_t f = 0; f < 256; ++f) {
      const auto [left, right] = copy.step();
      if (left != right) ++apart;  // the synthesised engine's banks lean left and right
      for (std::size_t c = 0; c < channels; ++c) {
        // Even channels take the left side and odd ones the right, repeating across six. A mono
        // output is therefore the left side, not the mean.
        ASSERT_EQ(out[f * channels + c], c % 2 == 0 ? left : right) << "frame " << f << " sample " << c;
      }
    }
    // Without this, a fill that mixed up the two sides could pass on equal values.
    EXPECT_GT(apart, 200u);
  }
}

TEST(Mixer, SynthDelayLinesFollowTheRate) {
  struct Case {
    float rate;
    std::size_t a, b;
  };
  // The lengths are the rate times a fixed delay, rounded down. At 1000 Hz that would be 5 and 6,
  // so both are raised to 8.
  for (const Case c : {Case{48000, 257, 291}, Case{44100, 236, 267}, Case{1000, 8, 8}}) {
    const EngineSynth synth(c.rate);
    EXPECT_EQ(synth.a.line.size(), c.a) << c.rate;
    EXPECT_EQ(synth.b.line.size(), c.b) << c.rate;
  }
  const Bank bank = test_bank();
  Mixer mixer = plain_mixer(bank);
  mixer.set_engine({3000, 1, 1, false});
  for (int i = 0; i < 1000; ++i) mixer.step();
  mixer.set_rate(22050);
  EXPECT_EQ(mixer.synth().a.line.size(), 118u);
  // The engine had been running towards 3000 rpm, so 700 shows that a rate change discards the
  // smoothed state along with the delay lines.
  EXPECT_EQ(mixer.synth().rpm, 700.0);  // made afresh
  EXPECT_EQ(mixer.rate(), 22050.0f);
}

// The frequency of a signal from its rising zero crossings.
double frequency(const std::vector<float>& signal, double rate) {
  // The first crossing marks the start and is not counted, so crossings is the number of whole
  // periods between first and last. The signal must rise through zero once per cycle, as a plain
  // tone does.
  std::optional<double> first;
  double last = 0;
  int crossings = 0;
  for (std::size_t i = 1; i < signal.size(); ++i) {
    if (signal[i - 1] < 0 && signal[i] >= 0) {
      // Places the crossing between two samples by a straight line: -0.25 followed by 0.75 crosses
      // a quarter of the way along.
      const double at = static_cast<double>(i - 1) + signal[i - 1] / (signal[i - 1] - signal[i]);
      if (!first) {
        first = at;
      } else {
        ++crossings;
        last = at;
      }
    }
  }
  // Fewer than two crossings span no period, so the result is 0 and the division is avoided.
  return crossings == 0 ? 0.0 : crossings * rate / (last - *first);
}

TEST(EnginePitch, ARecordedLoopSoundsAtItsRpmRatio) {
  // Pure sines recorded at 1000 and 3000 rpm, 210 Hz and 315 Hz in the files.
  Bank bank;
  LoadedSound low{std::vector<float>(22050), 22050};
  LoadedSound high{std::vector<float>(22050), 22050};
  for (std::size_t i = 0; i < 22050; ++i) {
    low.samples[i] = static_cast<float>(0.5 * std::sin(2 * PI * 210 * static_cast<double>(i) / 22050));
    high.samples[i] = static_cast<float>(0.5 * std::sin(2 * PI * 315 * static_cast<double>(i) / 22050));
  }
  const auto a = bank.add("low", low);
  const auto b = bank.add("high", high);
  struct Case {
    float rpm;
    double hz;
  };
  // The rpms lie at or outside the two loops' own rpms, or below both, so one loop is heard and
  // the output has one frequency. 100 is raised to 300, whose ratio 0.3 is held to 0.5. 9000 over
  // 3000 is 3, held to 2.4.
  const std::vector<Case> cases = {
      {100, 210 * 0.5},  {300, 210 * 0.5},  {700, 210 * 0.7},        {1000, 210},
      {3000, 315},       {6000, 315 * 2.0}, {9000, 315 * 2.4},       {12000, 315 * 2.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rpm);
    Mixer mixer(bank.sounds, {{a, 0, 1000}, {b, 0, 3000}}, std::nullopt);
    mixer.set_engine({c.rpm, 1, 1, false});
    for (int i = 0; i < 48000; ++i) mixer.step();  // rpm and volume settle
    std::vector<float> out(24000);
    for (auto& v : out) v = mixer.step()[0];
    EXPECT_NEAR(frequency(out, 48000), c.hz, c.hz * 0.002);
  }
}

// The spacing of the firings: the lag in lo..hi at which the output's rises
// (each firing kicks the output up) best line up with themselves.
std::size_t firing_period(const std::vector<float>& x, std::size_t lo, std::size_t hi) {
  // Keeps the upward differences alone, since those mark the kicks, and then correlates them with
  // themselves at each lag. hi must stay below the signal's length, or the division would have
  // nothing to average.
  std::vector<double> rises(x.size() - 1);
  for (std::size_t i = 0; i + 1 < x.size(); ++i) rises[i] = std::max(static_cast<double>(x[i + 1] - x[i]), 0.0);
  std::size_t best = lo;
  double best_value = -1;
  for (std::size_t lag = lo; lag <= hi; ++lag) {
    double sum = 0;
    for (std::size_t i = 0; i + lag < rises.size(); ++i) sum += rises[i] * rises[i + lag];
    // Longer lags have fewer products to add, so the mean is compared and not the sum.
    sum /= static_cast<double>(rises.size() - lag);
    // A strict comparison, so equal scores keep the shortest lag.
    if (sum > best_value) {
      best_value = sum;
      best = lag;
    }
  }
  return best;
}

TEST(EnginePitch, TheSynthesiserFiresRpmOver15TimesASecond) {
  const Bank empty;
  struct Case {
    float rpm;
    float load;
    bool limiter;
  };
  const std::vector<Case> cases = {{900, 0.2f, false}, {1500, 1, false}, {2400, 1, false}, {3000, 0.5f, false},
                                   {4000, 1, false},   {1500, 1, true},  {3000, 0.3f, true}, {6000, 1, true}};
  for (const Case c : cases) {
    SCOPED_TRACE(testing::Message() << c.rpm << " rpm, load " << c.load << (c.limiter ? ", limiter" : ""));
    Mixer mixer(empty.sounds, {}, std::nullopt);
    mixer.set_engine({c.rpm, c.load, 1, c.limiter});
    for (int i = 0; i < 24000; ++i) mixer.step();
    std::vector<float> out(24000);
    for (auto& v : out) v = mixer.step()[0];
    // 3000 rpm gives 200 firings a second, 240 frames apart at 48000. The limiter drops every
    // other firing, so 1500 rpm with it gives 50 a second, 960 frames apart.
    const double per_second = c.rpm / 15.0 / (c.limiter ? 2.0 : 1.0);
    const double expected = 48000 / per_second;
    // The range from 0.6 to 1.4 of the expected spacing leaves out half and double the period,
    // which would also line up well.
    const auto lag =
        firing_period(out, static_cast<std::size_t>(expected * 0.6), static_cast<std::size_t>(expected * 1.4));
    EXPECT_NEAR(static_cast<double>(lag), expected, 1.0);
  }
}

TEST(EnginePitch, TheLimiterGatesTheRecordedEngineAt14Hz) {
  Bank bank;
  // A constant sound makes the engine's output equal to its gain, so changes in level come from
  // the gate alone.
  const auto a = bank.add("a", LoadedSound{std::vector<float>(100, 0.25f), 48000});
  const auto b = bank.add("b", LoadedSound{std::vector<float>(100, 0.25f), 48000});
  Mixer mixer(bank.sounds, {{a, 0, 1000}, {b, 0, 3000}}, std::nullopt);
  mixer.set_engine({1000, 1, 1, false});
  // Uses engine_step because the tanh in the full mix would bend the ratio of 0.35. Ten seconds is
  // about sixty of the volume's time constants.
  for (int i = 0; i < 10 * 48000; ++i) mixer.engine_step();  // the volume settles
  const float open = mixer.engine_step()[0];
  mixer.set_engine({1000, 1, 1, true});
  std::vector<float> levels(48000);
  for (auto& v : levels) v = mixer.engine_step()[0] / open;
  std::size_t switches = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // The gate is a hard switch between two levels, so a value in between would mean that it was
    // being smoothed.
    ASSERT_TRUE(std::abs(levels[i] - 0.35f) < 1e-4f || std::abs(levels[i] - 1.0f) < 1e-4f) << i << ": " << levels[i];
    if (i > 0 && (levels[i] < 0.5f) != (levels[i - 1] < 0.5f)) ++switches;
  }
  EXPECT_NEAR(static_cast<double>(switches), 28.0, 1.0);  // 14 closings and 14 openings a second
}

// The second test is needed for values that were stored as floats: a subnormal float becomes an
// ordinary double, so fpclassify on its own would miss it. Zero is allowed.
bool subnormal(double x) { return std::fpclassify(x) == FP_SUBNORMAL || (x != 0 && std::abs(x) < 1.2e-38); }

// Looks at the state that feeds back into itself, including the delay lines, since values decaying
// there would slow the arithmetic down without showing in the output.
void expect_no_subnormal(const Mixer& m) {
  const auto& y = m.synth();
  for (double v : {y.rpm, y.load, y.volume, static_cast<double>(y.gate_phase), y.crank_phase, y.whine_phase,
                   static_cast<double>(y.noise_fast), static_cast<double>(y.noise_slow)}) {
    EXPECT_FALSE(subnormal(v)) << v;
  }
  for (const auto* bank : {&y.a, &y.b}) {
    EXPECT_FALSE(subnormal(bank->excitation)) << bank->excitation;
    EXPECT_FALSE(subnormal(bank->low_pass)) << bank->low_pass;
    EXPECT_FALSE(subnormal(bank->output)) << bank->output;
    EXPECT_EQ(std::count_if(bank->line.begin(), bank->line.end(), [](float v) { return subnormal(v); }), 0);
  }
  for (const auto& l : m.loops()) EXPECT_FALSE(subnormal(l.gain)) << l.gain;
  for (const auto& v : m.voices()) EXPECT_FALSE(subnormal(v.gain)) << v.gain;
}

TEST(Mixer, NothingTurnsSubnormalInLongSilenceOrIdling) {
  const Bank bank = test_bank();
  struct Case {
    const char* what;
    bool recorded;
    EngineParams loud;
    EngineParams after;
  };
  const std::vector<Case> cases = {
      {"synthesised engine switched off", false, {4000, 1, 1, false}, {300, 0, 0, false}},
      {"synthesised engine idling without load", false, {4000, 1, 1, false}, {300, 0, 0.001f, false}},
      {"recorded engine switched off", true, {4000, 1, 1, false}, {300, 0, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<EngineLoop> loops;
    // Two loops are needed, or the mixer would fall back to the synthesiser and this case would
    // repeat the first.
    if (c.recorded) loops = {{bank.names.at("idle"), 0, 900}, {bank.names.at("high"), 0, 4000}};
    Mixer mixer(bank.sounds, loops, std::nullopt);
    mixer.set_engine(c.loud);
    mixer.set_loop(bank.names, "hum", 1, 1);
    mixer.set_loop(bank.names, "tick", 1, 1);
    mixer.trigger(bank.names, "knock", 1, 1);
    // Half a second of full sound fills the filters and gains, so that there is something to
    // decay.
    for (int i = 0; i < 24000; ++i) mixer.step();
    mixer.set_engine(c.after);
    mixer.set_loop(bank.names, "hum", 0, 1);
    mixer.set_loop(bank.names, "tick", 0, 1);
    // Long enough for a plain exponential decay to get below the smallest normal float: that takes
    // about 87 time constants, 5 s for a loop's gain and nearly 15 s for the volume.
    for (int i = 0; i < 20 * 48000; ++i) {
      const auto out = mixer.step();
      ASSERT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1]));
    }
    expect_no_subnormal(mixer);
  }
}

TEST(Mixer, InputsThatAreNotNumbersKeepTheOutputFinite) {
  const Bank bank = test_bank();
  Mixer mixer = plain_mixer(bank);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // NaN passes unnoticed through many comparisons, and once in a smoothed value or a position it
  // would stay there. The mixer has to stop it on entry, on loops, cues and the engine alike.
  mixer.set_loop(bank.names, "hum", nan, nan);
  mixer.set_loop(bank.names, "drone", inf, -inf);
  mixer.trigger(bank.names, "knock", nan, inf);
  mixer.set_engine({nan, nan, inf, true});
  for (int i = 0; i < 20000; ++i) {
    const auto out = mixer.step();
    ASSERT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1])) << i;
    ASSERT_LE(std::abs(out[0]), 1.0f);
  }
}

TEST(Mixer, APoisonedMixerGivesSilence) {
  const Bank bank = test_bank();
  LockedMixer shared(plain_mixer(bank));
  shared.mixer.set_engine({2000, 1, 1, false});
  std::vector<float> out(512, 0.0f);
  mix_into(shared, out.data(), 256, 2);
  // Shows that the mixer does sound before it is poisoned, so the silence below is not just an
  // engine that never started.
  EXPECT_GT(*std::max_element(out.begin(), out.end()), 0.0f);
  shared.poisoned = true;
  mix_into(shared, out.data(), 256, 2);
  // The buffer still held the sound of the earlier call, so zeros throughout mean that silence was
  // written, not that the buffer was left alone.
  EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 512);
}

}  // namespace
}  // namespace tarnwick::viewer::sound
