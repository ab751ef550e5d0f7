#pragma once
// The game's sounds are RIFF WAVE files of 16-bit PCM, kept in memory as
// mono samples at the file's own rate.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick::viewer::sound {

// A sound in memory: its samples (mono, about -1..1) and its rate in Hz.
struct LoadedSound {
  std::vector<float> samples;
  float rate = 0;
};

// Decodes a whole 16-bit PCM WAV file; each frame becomes the mean of its
// channels, scaled by 1/32768. A "data" chunk longer than the file is cut to
// the file and down to whole frames. None for anything else: another sample
// format, a chunk that does not fit the file, a missing or unusable "fmt "
// chunk, or no "data" chunk.
std::optional<LoadedSound> decode_wav(std::span<const std::uint8_t> bytes);

// How many samples decode_wav makes of the file, found without decoding
// them; none when it refuses the file.
std::optional<std::size_t> wav_sample_count(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick::viewer::sound
