/*
 * Turns looped sounds, one-shot cues and an engine into interleaved float frames. The setters
 * write targets, and step() moves the smoothed levels a little towards them each frame, so changes
 * glide instead of clicking. mix_into() holds the lock around fill(), which calls step() once per
 * frame; step() sums loops and voices and adds engine_step(). The engine comes from
 * recorded_engine() with two or more playable loops, otherwise from synth_engine(), and both keep
 * their levels in synth_. The smoothing constants and comb lines depend on the output rate, so
 * set_rate() must follow it.
 */
#include "sound_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tarnwick::viewer::sound {

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;
// Levels that decay towards zero are cut here, long before they would
// turn subnormal and slow the audio thread down.
constexpr double FLUSH = 1e-30;

template <class T>
T flushed(T x) {
  return std::abs(x) < static_cast<T>(FLUSH) ? T(0) : x;
}

// xorshift on 32 bits, as a value in -1..1.
float signed_draw(std::uint32_t& x) {
  // The state must not be zero, which these shifts would leave at zero; a non-zero state never
  // gets there. The top 24 bits fit a float exactly.
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return static_cast<float>(x >> 8) * 0x1p-23f - 1.0f;
}

// Bank A or B for each of the eight firing slots of two revolutions.
constexpr std::array<bool, 8> SLOT_IN_B = {false, true, false, true, true, false, true, false};

// Needed before the clamps: std::clamp passes a NaN through, and once in a smoothed level it would
// stay there.
float finite_or(float x, float fallback) { return std::isfinite(x) ? x : fallback; }

}  // namespace

EngineSynth::EngineSynth(float rate) {
  const auto line_length = [rate](double seconds) {
    return std::max<std::size_t>(8, static_cast<std::size_t>(std::floor(static_cast<double>(rate) * seconds)));
  };
  a.line.assign(line_length(BANK_A_SECONDS), 0.0f);
  b.line.assign(line_length(BANK_B_SECONDS), 0.0f);
}

Mixer::Mixer(std::vector<LoadedSound> sounds, std::vector<EngineLoop> engine_loops, std::optional<EngineLoop> overrun)
    : sounds_(std::move(sounds)), synth_(START_RATE) {
  // The audio thread takes positions modulo a sound's length and divides by
  // a loop's rpm.
  const auto playable = [this](const EngineLoop& loop) {
    return loop.sound < sounds_.size() && sounds_[loop.sound].samples.size() >= 2 && std::isfinite(loop.rpm) &&
           loop.rpm > 0;
  };
  for (const auto& loop : engine_loops) {
    if (playable(loop)) engine_loops_.push_back(loop);
  }
  std::stable_sort(engine_loops_.begin(), engine_loops_.end(),
                   [](const EngineLoop& a, const EngineLoop& b) { return a.rpm < b.rpm; });
  if (overrun && playable(*overrun)) overrun_ = overrun;
  voices_.reserve(MAX_VOICES);
  loop_states_.reserve(sounds_.size());
  loop_index_.assign(sounds_.size(), -1);
  set_rate(START_RATE);
}

void Mixer::set_rate(float rate) {
  // The whole synth is replaced, targets included, so the engine falls silent until the next
  // set_engine().
  if (rate != rate_) synth_ = EngineSynth(rate);
  rate_ = rate;
  const double r = rate;
  smoothing_ = 1.0 - std::exp(-1.0 / (0.06 * r));
  engine_keep_ = std::exp(-1.0 / (0.05 * r));
  excitation_keep_ = std::exp(-1.0 / (0.0021 * r));
}

void Mixer::set_engine(const EngineParams& engine) {
  synth_.rpm_target = std::clamp(finite_or(engine.rpm, 0.0f), 300.0f, 12000.0f);
  synth_.load_target = std::clamp(finite_or(engine.load, 0.0f), 0.0f, 1.0f);
  synth_.limiter = engine.limiter;
  synth_.volume_target = std::max(finite_or(engine.volume, 0.0f), 0.0f);
}

void Mixer::set_loop(const Names& names, std::string_view name, float gain, float pitch) {
  const auto found = names.find(name);
  if (found == names.end() || found->second >= sounds_.size()) return;
  const std::uint32_t index = found->second;
  pitch = finite_or(pitch, 1.0f);
  // A new loop fades in from zero gain, but takes its pitch at once. Each sound gets one entry at
  // most, so the space reserved in the constructor is enough and the push does not reallocate.
  if (loop_index_[index] < 0) {
    LoopState loop;
    loop.sound = index;
    const std::size_t length = sounds_[index].samples.size();
    // Spread the loops' starts so that copies of one recording don't line up.
    const std::uint64_t start = (static_cast<std::uint64_t>(index) * 7919u) % 40000u;
    loop.position = length >= 2 ? static_cast<double>(start % length) : 0.0;
    loop.pitch = loop.target_pitch = std::max(static_cast<double>(pitch), 0.05);
    loop.active = true;
    loop_index_[index] = static_cast<std::int32_t>(loop_states_.size());
    loop_states_.push_back(loop);
  }
  LoopState& loop = loop_states_[static_cast<std::size_t>(loop_index_[index])];
  loop.target_gain = std::max(finite_or(gain, 0.0f), 0.0f);
  loop.target_pitch = std::clamp(pitch, 0.05f, 4.0f);
}

void Mixer::trigger(const Names& names, std::string_view name, float gain, float pitch) {
  const auto found = names.find(name);
  if (found == names.end() || found->second >= sounds_.size()) return;
  if (voices_.size() >= MAX_VOICES) return;
  Voice voice;
  voice.sound = found->second;
  voice.position = 0;
  voice.gain = voice.target_gain = std::max(finite_or(gain, 0.0f), 0.0f);
  voice.pitch = voice.target_pitch = std::clamp(finite_or(pitch, 1.0f), 0.05f, 4.0f);
  voices_.push_back(voice);
}

const LoopState* Mixer::loop_of(std::uint32_t sound) const {
  if (sound >= loop_index_.size() || loop_index_[sound] < 0) return nullptr;
  return &loop_states_[static_cast<std::size_t>(loop_index_[sound])];
}

// The position must lie from 0 up to, but not including, the length. At 2.25 the result is sample
// 2 plus a quarter of the way to sample 3; after the last sample it blends towards the first,
// which closes the loop.
float Mixer::sample_looped(const LoadedSound& sound, double position) const {
  const std::size_t length = sound.samples.size();
  const auto i = static_cast<std::size_t>(position);
  const float t = static_cast<float>(position - static_cast<double>(i));
  const float here = sound.samples[i];
  const float next = sound.samples[i + 1 < length ? i + 1 : 0];
  return here + (next - here) * t;
}

std::array<float, 2> Mixer::step() {
  const double s = smoothing_;
  const double r = rate_;
  double sum = 0;

  for (LoopState& loop : loop_states_) {
    loop.gain = flushed(loop.gain + (loop.target_gain - loop.gain) * s);
    loop.pitch += (loop.target_pitch - loop.pitch) * s;
    const LoadedSound& sound = sounds_[loop.sound];
    const std::size_t length = sound.samples.size();
    if (length < 2) continue;
    // A faded-out loop holds its position and goes on from there when its gain is raised.
    if (loop.target_gain == 0.0 && loop.gain < 0.0001) continue;
    sum += loop.gain * sample_looped(sound, loop.position);
    // A 44100 Hz sound at pitch 1 moves 0.91875 samples per frame of 48000 Hz output.
    loop.position += loop.pitch * sound.rate / r;
    const auto len = static_cast<double>(length);
    if (loop.position >= len) {
      loop.position -= len;
      // A step longer than the whole sound (a tiny loop played fast).
      if (loop.position >= len) loop.position = std::fmod(loop.position, len);
    }
  }

  // Voices that go on are packed to the front in place; kept never passes v, so no unread voice is
  // overwritten. Each continue drops a voice, and the resize can only shrink the list.
  std::size_t kept = 0;
  for (std::size_t v = 0; v < voices_.size(); ++v) {
    Voice voice = voices_[v];
    voice.gain = flushed(voice.gain + (voice.target_gain - voice.gain) * static_cast<float>(s));
    voice.pitch += (voice.target_pitch - voice.pitch) * static_cast<float>(s);
    const LoadedSound& sound = sounds_[voice.sound];
    const std::size_t length = sound.samples.size();
    if (length < 2) continue;
    if (voice.target_gain == 0.0f && voice.gain < 0.0001f) continue;
    const auto i = static_cast<std::size_t>(voice.position);
    const float t = static_cast<float>(voice.position - static_cast<double>(i));
    const float here = sound.samples[i];
    // A cue does not wrap: its last sample is its own neighbour.
    const float next = sound.samples[i + 1 < length ? i + 1 : i];
    sum += voice.gain * (here + (next - here) * t);
    voice.position += static_cast<double>(voice.pitch) * sound.rate / r;
    if (voice.position >= static_cast<double>(length)) continue;
    voices_[kept++] = voice;
  }
  voices_.resize(kept);

  const auto engine = engine_step();
  const auto mixed = static_cast<float>(sum);
  return {std::tanh((engine[0] + mixed) * master_), std::tanh((engine[1] + mixed) * master_)};
}

// Each call moves the engine on by one frame, so step() makes exactly one; an extra call would run
// it fast.
std::array<float, 2> Mixer::engine_step() {
  if (engine_loops_.size() < 2) return synth_engine();
  const float value = recorded_engine();
  return {value, value};
}

float Mixer::recorded_engine() {
  EngineSynth& e_ = synth_;
  // The share of the gap closed each frame, about 0.0004 at 48000 Hz. Volume takes 0.3 of it,
  // which stretches 50 ms to about 167 ms.
  const double keep = 1.0 - engine_keep_;
  e_.rpm += (e_.rpm_target - e_.rpm) * keep;
  e_.load = flushed(e_.load + (e_.load_target - e_.load) * keep);
  e_.volume = flushed(e_.volume + (e_.volume_target - e_.volume) * keep * 0.3);
  if (e_.volume < 0.0001) return 0.0f;
  const double e = std::max(e_.rpm, 300.0);
  const double h = std::clamp(e_.load, 0.0, 1.0);
  const double r = rate_;

  // Finds the first loop above e. As the loops are sorted, lo <= e < hi holds even among equal
  // rpms, so the division below is never by zero. Outside their range the nearest end loop plays
  // alone.
  std::size_t k = 0;
  while (k < engine_loops_.size() && !(engine_loops_[k].rpm > e)) ++k;
  std::size_t first = 0;
  std::size_t second = 0;
  double w_first = 1.0;
  double w_second = 0.0;
  if (k == 0) {
    first = second = 0;
  } else if (k == engine_loops_.size()) {
    first = second = k - 1;
  } else {
    first = k - 1;
    second = k;
    const double lo = engine_loops_[k - 1].rpm;
    const double hi = engine_loops_[k].rpm;
    // Equal-power crossfade: the squared weights add up to 1. Between loops at 1000 and 2000 rpm,
    // 1500 gives both a weight of about 0.707.
    const double a = (e - lo) / (hi - lo) * (std::numbers::pi / 2.0);
    w_first = std::cos(a);
    w_second = std::sin(a);
  }
  const double level = 0.3 + 0.7 * std::pow(h, 0.7);

  const auto advance = [&](EngineLoop& loop) {
    const LoadedSound& sound = sounds_[loop.sound];
    const float value = sample_looped(sound, loop.position);
    const double ratio = std::clamp(e / loop.rpm, 0.5, 2.4);
    loop.position = std::fmod(loop.position + ratio * sound.rate / r, static_cast<double>(sound.samples.size()));
    return static_cast<double>(value);
  };

  double sum = 0;
  // Unheard loops advance too, so one that fades in is already running.
  for (std::size_t j = 0; j < engine_loops_.size(); ++j) {
    const double value = advance(engine_loops_[j]);
    if (j == first) sum += w_first * level * value;
    if (j == second && second != first) sum += w_second * level * value;
  }
  if (overrun_) {
    const double value = advance(*overrun_);
    // Heard off load only, from 1300 rpm up to its full level at 2800: at no load and 2050 rpm the
    // weight is 0.5 * 0.7 = 0.35.
    sum += (1.0 - h) * (1.0 - h) * std::clamp((e - 1300.0) / 1500.0, 0.0, 1.0) * 0.7 * value;
  }

  float gate = 1.0f;
  if (e_.limiter) {
    // The limiter chops the sound 14 times a second, the first half of each cycle at 0.35.
    e_.gate_phase += 14.0f / rate_;
    if (e_.gate_phase >= 1.0f) e_.gate_phase -= 1.0f;
    gate = e_.gate_phase < 0.5f ? 0.35f : 1.0f;
  }
  return static_cast<float>(e_.volume * sum * gate);
}

std::array<float, 2> Mixer::synth_engine() {
  EngineSynth& y = synth_;
  const double keep = 1.0 - engine_keep_;
  y.rpm += (y.rpm_target - y.rpm) * keep;
  y.load = flushed(y.load + (y.load_target - y.load) * keep);
  y.volume = flushed(y.volume + (y.volume_target - y.volume) * keep * 0.3);
  if (y.volume < 0.0001) return {0.0f, 0.0f};
  const double e = std::max(y.rpm, 300.0);
  const double l = std::clamp(y.load, 0.0, 1.0);
  const double r = rate_;

  // Four strokes: one phase cycle is two revolutions of eight firing slots.
  y.crank_phase += e / 120.0 / r;
  if (y.crank_phase >= 1.0) y.crank_phase -= std::floor(y.crank_phase);
  const auto slot = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(y.crank_phase * 8.0)), 7);
  // One pulse per slot, however many frames it lasts: at 6000 rpm and 48000 Hz a slot is 120
  // frames.
  if (slot != y.last_slot) {
    y.last_slot = slot;
    // The limiter cuts the even slots, half of the pulses.
    if ((slot & 1) != 0 || !y.limiter) {
      const float u = signed_draw(y.random);
      EngineSynth::Bank& bank = SLOT_IN_B[slot] ? y.b : y.a;
      // Pulses weaken as they crowd together: the rpm factor is 1 at 1500 and 0.5 at 6000. Load
      // scales them from 0.2 to 1, and the draw varies them by up to 16%.
      bank.excitation += static_cast<float>(std::min(std::sqrt(1500.0 / e), 1.6) * (0.8 * l + 0.2) *
                                            (1.0 + 0.16 * static_cast<double>(u)));
    }
  }

  // One-pole low-pass whose cutoff opens with rpm and load: 3000 rpm at half load gives 1610 Hz,
  // so m is about 0.81 at 48000 Hz.
  const float m = static_cast<float>(std::exp(-(0.2 * e + 1500.0 * l + 260.0) * TWO_PI / r));
  const auto o = static_cast<float>(excitation_keep_);
  // The slot at write holds the oldest value, one full line ago. It is dulled, fed back inverted
  // at 0.72 so that the ringing dies away, added to the pulse and stored in the same slot before
  // write moves on.
  for (EngineSynth::Bank* bank : {&y.a, &y.b}) {
    const float x = bank->line[bank->write];
    bank->low_pass = flushed(bank->low_pass + (x - bank->low_pass) * 0.38f);
    const float out = flushed(-0.72f * bank->low_pass + bank->excitation);
    bank->line[bank->write] = out;
    if (++bank->write == bank->line.size()) bank->write = 0;
    bank->excitation = flushed(bank->excitation * o);
    bank->output = flushed(bank->output + (out - bank->output) * (1.0f - m));
  }

  // 9.6 cycles per revolution, so 480 Hz at 3000 rpm. Whole cycles are taken off, which leaves
  // both sines below unbroken.
  y.whine_phase += e / 60.0 * 2.4 * 4.0 / r;
  if (y.whine_phase >= 1.0) y.whine_phase -= std::floor(y.whine_phase);
  const double th = TWO_PI * y.whine_phase;
  const double whine = std::sin(th) + 0.35 * std::sin(2.0 * th);

  const float u1 = signed_draw(y.random);
  const float u2 = signed_draw(y.random);
  y.noise_fast += (u1 - y.noise_fast) * 0.2f;
  y.noise_slow += (u2 - y.noise_slow) * 0.01f;

  // The whine grows with rpm and the square of load, the slow noise belongs to low load and low
  // rpm, and the fast noise rises with both.
  const double c = std::min(e / 6000.0, 1.0) * whine * (0.05 * l * l + 0.006) +
                   std::min(1400.0 / e, 1.0) * (1.0 - l) * 0.25 * y.noise_slow +
                   (0.07 * l + 0.012) * y.noise_fast * std::min(e / 5000.0, 1.3);
  const double j = 0.5 * y.volume;
  const double a = y.a.output;
  const double b = y.b.output;
  // Bank A leans left and bank B right; the whine and noises sit in the middle.
  return {static_cast<float>(j * (c + 0.8 * a + 0.45 * b)), static_cast<float>(j * (c + 0.45 * a + 0.8 * b))};
}

void Mixer::fill(float* out, std::size_t frames, std::size_t channels) {
  for (std::size_t f = 0; f < frames; ++f) {
    const auto [left, right] = step();
    float* frame = out + f * channels;
    for (std::size_t c = 0; c < channels; ++c) frame[c] = (c & 1) == 0 ? left : right;
  }
}

void mix_into(LockedMixer& shared, float* out, std::size_t frames, std::size_t channels) noexcept {
#if defined(__SSE__)
  // Denormals are flushed in the mixer's own state; this keeps the passing
  // products fast as well.
  const unsigned int csr = _mm_getcsr();
  // Makes the processor treat subnormal results and inputs as zero. The caller's setting is put
  // back at the end, which is reached after a failure too.
  _mm_setcsr(csr | 0x8040);
#endif
  // Locking can throw as well, so it sits inside the try. The guard has let go of the lock before
  // the handler runs, and the memset wipes a half-written buffer.
  try {
    std::lock_guard lock(shared.lock);
    if (shared.poisoned.load(std::memory_order_relaxed)) {
      std::memset(out, 0, frames * channels * sizeof(float));
    } else {
      shared.mixer.fill(out, frames, channels);
    }
  } catch (...) {
    shared.poisoned.store(true);
    std::memset(out, 0, frames * channels * sizeof(float));
  }
#if defined(__SSE__)
  _mm_setcsr(csr);
#endif
}

}  // namespace tarnwick::viewer::sound
