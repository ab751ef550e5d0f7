#pragma once
// The game's sound: every sound of the sound folder loaded into memory, the
// engine's description (engine.txt), the mixer and the audio output, and
// the per-frame cues of play: engine, tyres by ground, splashes, thuds,
// snapped brush, the ambience by the weather and the detector's tone.
//
// A Sound lives in the play state's sound slot. A map switch hands it to
// the next play state, so the output stays open across maps. Log lines
// begin "sound: " or "no sound: ".

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sound_mixer.h"
#include "sound_output.h"
#include "sound_wav.h"

namespace tarnwick::viewer::sound {

inline constexpr std::string_view TARGET = "tarnwick_viewer::sound";
// Where the game keeps its sounds, relative to the working folder.
inline constexpr std::string_view FOLDER = "assets/sounds";

// --- Loading -------------------------------------------------------------------

// The sounds of a folder in path order and which sound each name means.
struct SoundSet {
  std::vector<LoadedSound> sounds;
  Names names;
};

// The most bytes the samples of all sounds may take together: room for the
// longest sound one file may hold (256 MiB of 16-bit mono, a float a
// sample), and no more however many such files the folder holds.
inline constexpr std::uint64_t SAMPLE_BUDGET = std::uint64_t{512} << 20;

// The most sounds left out that the warning names one by one.
inline constexpr std::size_t LISTED_LEFT_OUT = 8;

// Loads every file of the folder that is a 16-bit WAV; a name is the file
// name up to its last '.', and a later path takes a name from an earlier
// one. Other files are logged "PATH: not a 16-bit WAV file"; unreadable
// entries are skipped quietly, and a folder that can't be listed gives no
// sounds. A sound whose samples would take the sounds loaded before it past
// `budget` bytes is left out, and one warning names those left out. Logs
// "sound: N sounds from FOLDER".
SoundSet load_sounds(const std::filesystem::path& folder, std::uint64_t budget = SAMPLE_BUDGET);

// The engine's description: its loops (name and recorded rpm, in rpm
// order) and its overrun sound.
struct EngineDesc {
  struct Loop {
    std::string name;
    float rpm = 0;
    friend bool operator==(const Loop&, const Loop&) = default;
  };
  std::vector<Loop> loops;
  std::optional<std::string> overrun;
  float overrun_rpm = 0;
  friend bool operator==(const EngineDesc&, const EngineDesc&) = default;
};

// The engine used when engine.txt can't be read.
EngineDesc built_in_engine();

// Reads engine.txt: "NAME RPM" lines are loops, "overrun NAME RPM" the
// overrun (the last one counts); other lines, and lines whose rpm is not a
// positive number, are ignored. Never fails.
EngineDesc parse_engine_txt(std::string_view text);

// FOLDER/engine.txt, or the built-in engine when it can't be read.
EngineDesc read_engine_desc(const std::filesystem::path& folder);

// The most engine loops whose rpms the log lists one by one; past it the
// log gives their count and range.
inline constexpr std::size_t LISTED_ENGINE_LOOPS = 8;

// The mixer for the loaded sounds: the description's loops and overrun that
// name a sound of at least two samples. Logs which engine plays.
Mixer build_mixer(std::vector<LoadedSound> sounds, const Names& names, const EngineDesc& desc);

// --- Per-frame parameters ------------------------------------------------------

// A one-shot cue: a sound's name (static text), its gain and pitch.
struct Cue {
  std::string_view name;
  float gain = 0;
  float pitch = 1;
  friend bool operator==(const Cue&, const Cue&) = default;
};

// One tyre loop's level and pitch for a frame.
struct TyreChannel {
  float gain = 0;
  float pitch = 1;
  friend bool operator==(const TyreChannel&, const TyreChannel&) = default;
};

// The tyre loops, in channel order.
inline constexpr std::array<std::string_view, 8> TYRE_LOOPS = {
    "tyre_dirt", "tyre_gravel", "tyre_mud", "tyre_litter", "tyre_rock", "tyre_water", "tyre_spin_dirt", "tyre_spin_mud"};

// One wheel's contact with the ground, from the game's car readout.
struct WheelContact {
  float x = 0;
  float y = 0;
  float z = 0;
  float slip = 0;   // m/s: the tyre's rim speed less the truck's forward speed
  float value = 0;  // the tyre's contact value
  float load = 0;   // the wheel's load as a factor, 1 at rest
  std::uint8_t surface = 0;  // ground surface number, asphalt 0 .. sand 11
  std::uint8_t contact = 0;  // 1 when the wheel touches the ground
};

// What the cues read of the game's readout, when the game has a player.
struct PlayReadout {
  bool on_foot = false;
  std::array<float, 3> velocity{};  // the truck's, m/s
  float rpm = 0;
  float load = 0;  // 0..1
  bool rev_limiter = false;
  float bump = 0;  // m/s
  std::array<WheelContact, 4> wheels{};  // 0 and 1 in front, 0 and 2 on the left
};

// Everything one frame of play hands the mixer.
struct CueFrame {
  std::vector<Cue> cues;
  EngineParams engine;
  float wind = 0;  // 0..1
  float rain = 0;  // 0..1
  std::array<TyreChannel, 8> tyres{};
  bool detector_on = false;
  float tone_gain = 0;
  float tone_pitch = 1;
};

// --- The sound -----------------------------------------------------------------

class Sound {
 public:
  using Clock = std::chrono::steady_clock;

  // A sound over a mixer; `stream` is the output playing it, or none while
  // the output is not open. The cue fields take their starting values.
  Sound(std::optional<Output> stream, std::shared_ptr<LockedMixer> mixer, Names names,
        std::shared_ptr<std::atomic<bool>> failed);

  // Re-opens a failed output (at most once a second), then writes the
  // frame into the mixer under its lock: the engine's targets, the tyre
  // loops, the ambience, the frame's cues, the detector tone, and last the
  // cues queued by queue_cue, which are emptied.
  void update(std::span<const Cue> frame_cues, const EngineParams& engine, float wind, float rain,
              const std::array<TyreChannel, 8>& tyres, bool detector_on, float tone_gain, float tone_pitch);
  // The re-open step alone, then the lock taken and released; for while the
  // window is suspended.
  void poll();
  // One frame of play turned into sound, then update. `game` is the game's
  // readout when the game has a player, none otherwise (the menus stop play:
  // the engine and tyres fall silent, ambience and detector go on).
  void play_surface_cues(const PlayReadout* game, std::uint32_t plants_hit, float largest_plant, float wind_speed,
                         float rain_rate, float dt);
  // The part of play_surface_cues that reads the frame: it moves the cue
  // fields on and gives what update is handed.
  CueFrame surface_frame(const PlayReadout* game, std::uint32_t plants_hit, float largest_plant, float wind_speed,
                         float rain_rate, float dt);

  std::optional<Output> stream;
  Clock::time_point last_open;
  std::shared_ptr<LockedMixer> mixer;
  Names names;
  std::shared_ptr<std::atomic<bool>> failed;
  std::vector<std::string_view> cues;  // queued by the app for the next update

  // The cue fields.
  bool detector_on = false;
  float detector_signal = 0;
  std::array<std::uint8_t, 4> wheel_in_water{};
  float splash_timer = 1;
  float brush_timer = 1;
  float thud_timer = 1;
  std::uint32_t random = 0x9e3779b9u;
  float sweep_phase = 0;  // 0..1, written by the play frame
  float tone_wobble = 0;
  float engine_presence = 1;

 private:
  void reopen();
  float draw();
};

// The play state's sound slot.
using SoundSlot = std::optional<Sound>;

// Loads the folder's sounds, reads engine.txt, builds the mixer and opens
// the output. None when the output can't be opened (logged); no later
// attempt is made.
std::optional<Sound> start_sound(const std::filesystem::path& folder);
// Starts a sound into the slot, dropping what the slot held; the slot is
// left empty when the sound can't start.
void start_and_install(SoundSlot& slot, const std::filesystem::path& folder);
// Puts a sound taken out of an earlier play state into this one's slot,
// dropping what the slot held. Its output keeps playing; its wheels are
// taken out of the water.
void install_loaded_sound(SoundSlot& slot, Sound sound);
// Stops a sound's output and releases what it shares with the audio thread.
void drop_sound(Sound sound);
// Queues a named cue for the next update; nothing without a sound.
void queue_cue(SoundSlot& slot, std::string_view name);

}  // namespace tarnwick::viewer::sound
