/*
 * Loads a folder's WAV files, matches them to an engine description, builds a mixer from both and
 * keeps an output playing it. start_sound runs that chain once; after it, a frame's levels and
 * cues reach the mixer through Sound::update, under the mixer's lock. Names hold indices into the
 * loaded sounds, so both must come from one load. The mixer and the `failed` flag are shared with
 * the output, which lets reopen replace a lost stream without loading the folder again.
 */
#include "sound.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "files.h"
#include "tarnwick/base/log.h"
#include "tarnwick/text/lines.h"
#include "tarnwick/base/excerpt.h"

namespace tarnwick::viewer::sound {

// A 16-bit sample takes two bytes in the file and four as a float, so a file's samples can double
// in memory.
static_assert(SAMPLE_BUDGET >= 2 * common::files::SOUND_LIMIT, "the budget holds the longest sound a file may hold");

namespace {

// A name is the file name up to its last '.'.
std::string sound_name(const std::filesystem::path& path) {
  const std::string file = path.filename().string();
  // "a.b.wav" gives "a.b", a name without a dot stays whole, and ".wav" gives an empty name.
  const std::size_t dot = file.rfind('.');
  return dot == std::string::npos ? file : file.substr(0, dot);
}

// An rpm the engine can divide by: a finite number above 0.
std::optional<float> read_rpm(std::string_view word) {
  const auto rpm = text::read_f32(word);
  // The negated comparison refuses NaN too, which `*rpm <= 0.0f` would let through.
  if (!rpm || !(*rpm > 0.0f)) return std::nullopt;
  return rpm;
}

}  // namespace

// --- Loading -------------------------------------------------------------------

SoundSet load_sounds(const std::filesystem::path& folder, std::uint64_t budget) {
  SoundSet set;
  std::vector<std::filesystem::path> paths;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) paths.push_back(it->path());
  // Directory order is unspecified; sorting fixes which file wins a shared name and which ones the
  // budget leaves out.
  std::sort(paths.begin(), paths.end());
  std::uint64_t taken = 0;
  std::vector<std::filesystem::path> left_out;
  for (const auto& path : paths) {
    const auto bytes = common::files::read_bytes(path, common::files::SOUND_LIMIT);
    if (!bytes) continue;
    // Counted before decoding, so that a sound left out never takes its room.
    const auto count = wav_sample_count(*bytes);
    if (!count) {
      log::warn(TARGET, "{}: not a 16-bit WAV file", path_excerpt(path));
      continue;
    }
    const std::uint64_t size = std::uint64_t{*count} * sizeof(float);
    // `taken` never passes `budget`, so the subtraction can't wrap. With a budget of 100 and 60
    // taken, a sound of 48 is left out, yet a later one of 40 still fits.
    if (size > budget - taken) {
      left_out.push_back(path);
      continue;
    }
    auto sound = decode_wav(*bytes);
    if (!sound) continue;
    taken += size;
    // The index is the size before the push. "horn.WAV" sorts before "horn.wav", so "horn" ends up
    // meaning the second; the first keeps its place in `sounds` and its share of the budget.
    set.names.insert_or_assign(sound_name(path), static_cast<std::uint32_t>(set.sounds.size()));
    set.sounds.push_back(std::move(*sound));
  }
  if (!left_out.empty()) {
    std::string named;
    for (std::size_t i = 0; i < std::min(left_out.size(), LISTED_LEFT_OUT); ++i) {
      if (i > 0) named += ", ";
      named += path_excerpt(left_out[i]);
    }
    if (left_out.size() > LISTED_LEFT_OUT) named += fmt::format(" and {} more", left_out.size() - LISTED_LEFT_OUT);
    log::warn(TARGET, "sound: {} left out, past the {} bytes all sounds may take together: {}",
              left_out.size() == 1 ? "1 sound" : fmt::format("{} sounds", left_out.size()), budget, named);
  }
  log::info(TARGET, "sound: {} sounds from {}", set.sounds.size(), path_excerpt(folder));
  return set;
}

EngineDesc built_in_engine() {
  EngineDesc desc;
  desc.loops = {{"engine_idle", 840}, {"engine_low", 1380}, {"engine_mid", 2235}, {"engine_high", 4740}};
  desc.overrun = "engine_off";
  desc.overrun_rpm = 2250;
  return desc;
}

EngineDesc parse_engine_txt(std::string_view content) {
  EngineDesc desc;
  const auto lines = text::split_lines(content);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = text::line_words(i, lines[i]);
    if (!line) continue;
    const auto& words = line->words;
    // The word count alone decides here, so "overrun 2250" is a loop named "overrun".
    if (words.size() == 2) {
      if (const auto rpm = read_rpm(words[1])) desc.loops.push_back({std::string(words[0]), *rpm});
    } else if (words.size() == 3 && words[0] == "overrun") {
      if (const auto rpm = read_rpm(words[2])) {
        desc.overrun = std::string(words[1]);
        desc.overrun_rpm = *rpm;
      }
    }
  }
  // read_rpm lets no NaN in, which would break the ordering; loops of equal rpm keep their order
  // in the file.
  std::stable_sort(desc.loops.begin(), desc.loops.end(),
                   [](const EngineDesc::Loop& a, const EngineDesc::Loop& b) { return a.rpm < b.rpm; });
  return desc;
}

EngineDesc read_engine_desc(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "engine.txt";
  const auto content = common::files::read_text(path, common::files::DESCRIPTION_LIMIT);
  // Any readable text replaces the built-in engine entirely: an empty file gives no loops and no
  // overrun.
  if (content) return parse_engine_txt(*content);
  // Without the file the built-in engine plays quietly; a file that is
  // there and can't be read is said, or the log's word on the engine's
  // loops would be taken for a word on the file's.
  std::error_code error;
  // symlink_status does not follow the link, so a link to a missing file counts as there and is
  // warned about.
  if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found) {
    log::warn(TARGET, "sound: {}: {}: the built-in engine plays instead", path_excerpt(path), content.error());
  }
  return built_in_engine();
}

Mixer build_mixer(std::vector<LoadedSound> sounds, const Names& names, const EngineDesc& desc) {
  std::vector<EngineLoop> loops;
  for (const auto& loop : desc.loops) {
    // A loop whose name no loaded sound bears is dropped here, and the rest keep their order.
    if (const auto found = names.find(loop.name); found != names.end()) loops.push_back({found->second, 0.0, loop.rpm});
  }
  std::optional<EngineLoop> overrun;
  if (desc.overrun) {
    if (const auto found = names.find(*desc.overrun); found != names.end()) {
      overrun = EngineLoop{found->second, 0.0, desc.overrun_rpm};
    }
  }
  // The mixer leaves out the sounds too short to loop.
  Mixer mixer(std::move(sounds), std::move(loops), overrun);
  if (!mixer.synthesised()) {
    // A few loops are listed; a longer list from a hand-made engine.txt
    // would make one line of the log as long as the file.
    const auto& engine = mixer.engine_loops();
    std::string rpms;
    if (engine.size() <= LISTED_ENGINE_LOOPS) {
      for (const auto& loop : engine) {
        if (!rpms.empty()) rpms += ", ";
        rpms += text::format_number(loop.rpm);
      }
    } else {
      rpms = text::format_number(engine.front().rpm) + " to " + text::format_number(engine.back().rpm);
    }
    log::info(TARGET, "sound: the engine is {} recorded loops, at {} rpm", mixer.engine_loops().size(), rpms);
  } else {
    log::info(TARGET, "sound: the engine is synthesised: its loops are not there");
  }
  return mixer;
}

// --- The sound -----------------------------------------------------------------

Sound::Sound(std::optional<Output> stream_, std::shared_ptr<LockedMixer> mixer_, Names names_,
             std::shared_ptr<std::atomic<bool>> failed_)
    : stream(std::move(stream_)),
      last_open(Clock::now()),
      mixer(std::move(mixer_)),
      names(std::move(names_)),
      failed(std::move(failed_)) {}

void Sound::reopen() {
  // The exchange reports the flag's earlier value, so one loss is logged once. From then on the
  // flag, not the missing stream, asks for the re-open.
  if (stream && !failed->load() && stream->stopped() && !failed->exchange(true)) {
    log::warn(TARGET, "sound: the output device went away");
  }
  if (!failed->load()) return;
  const auto now = Clock::now();
  if (now - last_open <= std::chrono::seconds(1)) return;
  // Set before the attempt, so failed attempts are spaced out as well as successful ones.
  last_open = now;
  stream.reset();
  failed->store(false);
  stream = open_output(mixer, failed);
  // Without this the next call would find neither a stream nor a set flag, and would stop trying.
  if (!stream) failed->store(true);
}

void Sound::update(std::span<const Cue> frame_cues, const EngineParams& engine, float wind, float rain,
                   const std::array<TyreChannel, 8>& tyres, bool detector, float tone_gain, float tone_pitch) {
  // Comes before the lock, so the mixer isn't held locked while a device opens.
  reopen();
  std::lock_guard lock(mixer->lock);
  // A poisoned mixer is left alone; the queue is still emptied, or it would grow with each
  // queue_cue.
  if (mixer->poisoned.load()) {
    cues.clear();
    return;
  }
  Mixer& m = mixer->mixer;
  m.set_engine(engine);
  for (std::size_t i = 0; i < tyres.size(); ++i) {
    // surface_frame adds up the wheels' gains, which can reach 1.3 on one loop, hence the cap. The
    // index is the channel number shared with TYRE_LOOPS.
    m.set_loop(names, TYRE_LOOPS[i], std::min(tyres[i].gain, 1.0f), tyres[i].pitch);
  }
  // Rain hushes the day loop from 0.3 when dry to 0.075 at full rain.
  m.set_loop(names, "bush_day", (1.0f - 0.75f * rain) * 0.3f, 1.0f);
  m.set_loop(names, "bush_wind", wind * 0.35f, 1.0f);
  m.set_loop(names, "rain_leaves", rain * 0.55f, 1.0f);
  for (const Cue& cue : frame_cues) m.trigger(names, cue.name, cue.gain, cue.pitch);
  // Off, the tone's gain is 0 and its pitch 1: the loop fades out.
  m.set_loop(names, "detector_tone", detector ? tone_gain : 0.0f, detector ? tone_pitch : 1.0f);
  for (std::string_view cue : cues) m.trigger(names, cue, 0.9f, 1.0f);
  cues.clear();
}

void Sound::poll() {
  reopen();
  std::lock_guard lock(mixer->lock);
}

// --- The play state's slot -----------------------------------------------------

std::optional<Sound> start_sound(const std::filesystem::path& folder) {
  SoundSet set = load_sounds(folder);
  const EngineDesc desc = read_engine_desc(folder);
  auto mixer = std::make_shared<LockedMixer>(build_mixer(std::move(set.sounds), set.names, desc));
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto stream = open_output(mixer, failed);
  if (!stream) return std::nullopt;
  return Sound(std::move(stream), std::move(mixer), std::move(set.names), std::move(failed));
}

void start_and_install(SoundSlot& slot, const std::filesystem::path& folder) {
  // The old output closes before the new one opens: a device may take one
  // stream at a time.
  slot.reset();
  if (auto sound = start_sound(folder)) slot.emplace(std::move(*sound));
}

void install_loaded_sound(SoundSlot& slot, Sound sound) {
  // A wheel standing in a ford on the new map then counts as entering it.
  sound.wheel_in_water = {};
  slot.reset();
  slot.emplace(std::move(sound));
}

// Members are destroyed in reverse order of declaration, which would release `failed` and `mixer`
// before `stream`; the explicit reset turns that round.
void drop_sound(Sound sound) {
  // The stream closes first, so the audio thread lets go of the mixer.
  sound.stream.reset();
}

void queue_cue(SoundSlot& slot, std::string_view name) {
  // Only the view is stored: the name's characters must stay alive until an update empties the
  // queue.
  if (slot) slot->cues.push_back(name);
}

}  // namespace tarnwick::viewer::sound
