#pragma once
// The mixer: looped sounds (tyres, ambience, the detector tone), one-shot
// cues and the truck's engine, from recorded loops crossfaded by rpm or from
// a small synthesiser, mixed one output frame at a time. The audio thread
// runs it under one lock that the main thread takes once a frame to write
// levels and cues (Sound::update).
//
// Nothing the audio thread runs allocates: voices are reserved up front and
// loops are only ever added on the main thread. Smoothed levels that fade
// towards zero are flushed to zero before they turn subnormal.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sound_wav.h"

namespace tarnwick::viewer::sound {

inline constexpr std::size_t MAX_VOICES = 24;
inline constexpr float START_RATE = 48000.0f;

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Which sound a name means: built at load, read-only afterwards.
using Names = std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>>;

// A one-shot cue playing.
struct Voice {
  std::uint32_t sound = 0;
  double position = 0;
  float gain = 0;
  float target_gain = 0;
  float pitch = 1;
  float target_pitch = 1;
  bool looping = false;
};

// A looped sound; made the first time it is set, never removed. Its levels
// are smoothed in double precision: a float would stall short of its target
// and leave the loop off its pitch for good.
struct LoopState {
  std::uint32_t sound = 0;
  double position = 0;
  double gain = 0;
  double target_gain = 0;
  double pitch = 1;
  double target_pitch = 1;
  bool active = true;
};

// One recorded engine loop, or the overrun.
struct EngineLoop {
  std::uint32_t sound = 0;
  double position = 0;
  float rpm = 0;
};

// The synthesised engine: firing pulses into two comb banks, a whine and
// two noises. Its rpm, load, volume and limiter also drive the recorded
// engine.
struct EngineSynth {
  struct Bank {
    std::vector<float> line;
    std::size_t write = 0;
    float excitation = 0;
    float low_pass = 0;
    float output = 0;
  };

  static constexpr double BANK_A_SECONDS = 0.0053644315;
  static constexpr double BANK_B_SECONDS = 0.00606414;

  explicit EngineSynth(float rate);

  Bank a;
  Bank b;
  std::uint64_t last_slot = 0;
  double rpm = 700;
  double rpm_target = 700;
  double load = 0;
  double load_target = 0;
  double volume = 0;
  double volume_target = 0;
  bool limiter = false;
  float gate_phase = 0;
  double crank_phase = 0;
  double whine_phase = 0;
  std::uint32_t random = 0x2545f491u;
  float noise_fast = 0;
  float noise_slow = 0;
};

// Engine parameters for a frame, before the mixer's own limits.
struct EngineParams {
  float rpm = 0;
  float load = 0;
  float volume = 0;
  bool limiter = false;
};

class Mixer {
 public:
  // Engine loops (and an overrun) whose sound is shorter than two samples or
  // whose rpm is not a positive number are left out; the rest are kept in
  // rpm order.
  Mixer(std::vector<LoadedSound> sounds, std::vector<EngineLoop> engine_loops, std::optional<EngineLoop> overrun);

  // Sets the engine's targets: rpm within 300..12000, load within 0..1,
  // volume at least 0.
  void set_engine(const EngineParams& engine);
  // A loop's target level and pitch; the loop is made on first use. A name
  // that `names` does not know is ignored.
  void set_loop(const Names& names, std::string_view name, float gain, float pitch);
  // Starts a one-shot cue; dropped while MAX_VOICES play or when the name is
  // unknown.
  void trigger(const Names& names, std::string_view name, float gain, float pitch);
  // Follows a new output rate: the synthesiser is made afresh for it.
  void set_rate(float rate);

  // One output frame: left and right, each within -1..1.
  std::array<float, 2> step();
  // Interleaved frames of `channels` samples: even positions get the left
  // value, odd ones the right.
  void fill(float* out, std::size_t frames, std::size_t channels);

  // The engine's value on its own for this step: the recorded loops (two or
  // more) or the synthesiser.
  std::array<float, 2> engine_step();

  const std::vector<LoadedSound>& sounds() const { return sounds_; }
  const std::vector<Voice>& voices() const { return voices_; }
  const std::vector<LoopState>& loops() const { return loop_states_; }
  const LoopState* loop_of(std::uint32_t sound) const;
  const std::vector<EngineLoop>& engine_loops() const { return engine_loops_; }
  const std::optional<EngineLoop>& overrun() const { return overrun_; }
  const EngineSynth& synth() const { return synth_; }
  float rate() const { return rate_; }
  float master() const { return master_; }
  bool synthesised() const { return engine_loops_.size() < 2; }

 private:
  float recorded_engine();
  std::array<float, 2> synth_engine();
  float sample_looped(const LoadedSound& sound, double position) const;

  std::optional<EngineLoop> overrun_;
  std::vector<LoadedSound> sounds_;
  std::vector<Voice> voices_;
  EngineSynth synth_;
  std::vector<EngineLoop> engine_loops_;
  std::vector<LoopState> loop_states_;
  std::vector<std::int32_t> loop_index_;  // by sound: its entry in loop_states_, or -1
  float rate_ = START_RATE;
  float master_ = 0.8f;
  // Constants of the rate.
  double smoothing_ = 0;     // loops and voices: 60 ms
  double engine_keep_ = 0;   // engine smoothing: 50 ms
  double excitation_keep_ = 0;
};

// The mixer behind its lock, shared by the main thread and the audio
// callback. `poisoned` is set when the callback failed inside; from then on
// the callback writes silence and updates do nothing.
struct LockedMixer {
  explicit LockedMixer(Mixer m) : mixer(std::move(m)) {}
  std::mutex lock;
  Mixer mixer;
  std::atomic<bool> poisoned{false};
};

// The data callback's body: fills `frames` interleaved frames from the
// mixer under its lock, or silence when the mixer is poisoned. Never throws.
void mix_into(LockedMixer& shared, float* out, std::size_t frames, std::size_t channels) noexcept;

}  // namespace tarnwick::viewer::sound
