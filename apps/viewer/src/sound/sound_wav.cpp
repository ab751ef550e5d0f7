/*
 * Reads 16-bit PCM WAV bytes into mono floats. find_data() walks the chunks, checks the format and
 * locates the samples; wav_sample_count() and decode_wav() both rest on it, so they accept the
 * same files and agree on the length. The byte readers do not check bounds, so find_data() must
 * prove a range is present before it is read.
 */
#include "sound_wav.h"

#include <algorithm>
#include <cstring>

namespace tarnwick::viewer::sound {

namespace {

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened before its shift, as a top byte of 128 or more would overflow a signed
  // int.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

bool id_is(std::span<const std::uint8_t> b, std::size_t at, const char (&id)[5]) {
  return std::memcmp(b.data() + at, id, 4) == 0;
}

struct Format {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
};

// Where a file's samples lie: its format and the whole frames of its
// "data" chunk that the file holds.
struct DataChunk {
  Format format;
  std::size_t body = 0;
  std::size_t frames = 0;
};

std::optional<DataChunk> find_data(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  if (size < 20 || !id_is(bytes, 0, "RIFF") || !id_is(bytes, 8, "WAVE")) return std::nullopt;
  std::optional<Format> format;
  std::size_t at = 12;
  while (at < size) {
    // Also keeps the reads of the chunk's id and length inside the file.
    if (size - at < 8) return std::nullopt;
    const std::uint64_t length = u32_at(bytes, at + 4);
    const std::size_t body = at + 8;
    if (id_is(bytes, at, "data")) {
      // The format must come before the samples; a "data" chunk met first refuses the file.
      if (!format || format->tag != 1 || format->channels == 0 || format->bits != 16 || format->rate == 0) {
        return std::nullopt;
      }
      const std::size_t frame = 2u * format->channels;
      const std::uint64_t held = std::min<std::uint64_t>(length, size - body);
      // Division drops a partial frame: 10 bytes of stereo make 2 frames.
      return DataChunk{*format, body, static_cast<std::size_t>(held / frame)};
    }
    // Compared with what is left, so no sum can overflow.
    if (length > size - body) return std::nullopt;
    if (id_is(bytes, at, "fmt ")) {
      if (at + 24 > size) return std::nullopt;
      format = Format{u16_at(bytes, at + 8), u16_at(bytes, at + 10), u32_at(bytes, at + 12), u16_at(bytes, at + 22)};
    }
    // Chunks are padded to even lengths: one of 5 bytes with its body at 20 puts the next at 26. A
    // missing last pad byte leaves at beyond size, which ends the loop.
    at = body + static_cast<std::size_t>(length) + static_cast<std::size_t>(length & 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> wav_sample_count(std::span<const std::uint8_t> bytes) {
  const auto data = find_data(bytes);
  if (!data) return std::nullopt;
  return data->frames;
}

std::optional<LoadedSound> decode_wav(std::span<const std::uint8_t> bytes) {
  const auto data = find_data(bytes);
  if (!data) return std::nullopt;
  const std::size_t channels = data->format.channels;
  const std::size_t frame = 2 * channels;
  LoadedSound sound;
  sound.rate = static_cast<float>(data->format.rate);
  sound.samples.resize(data->frames);
  const float scale = 1.0f / (32768.0f * static_cast<float>(channels));
  for (std::size_t f = 0; f < data->frames; ++f) {
    // Wide enough for 65535 channels at -32768 each.
    std::int32_t sum = 0;
    for (std::size_t c = 0; c < channels; ++c) {
      // The cast restores the sign: 0xFFFF becomes -1.
      sum += static_cast<std::int16_t>(u16_at(bytes, data->body + f * frame + 2 * c));
    }
    sound.samples[f] = static_cast<float>(sum) * scale;
  }
  return sound;
}

}  // namespace tarnwick::viewer::sound
