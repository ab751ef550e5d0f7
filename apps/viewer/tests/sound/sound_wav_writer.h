#pragma once
// Writes WAV files for the sound tests: chunk by chunk, so a test can make
// the odd and broken files that players' folders hold as well as good ones.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::viewer::testing_support {

class WavWriter {
 public:
  // A chunk with its length, body and the pad byte of an odd length.
  WavWriter& chunk(const std::string& id, const std::string& body, std::optional<std::uint32_t> length = {}) {
    chunks_ += id;
    put32(chunks_, length.value_or(static_cast<std::uint32_t>(body.size())));
    chunks_ += body;
    if (body.size() % 2 == 1 && !length) chunks_ += '\0';
    return *this;
  }
  WavWriter& fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    std::string body;
    put16(body, tag);
    put16(body, channels);
    put32(body, rate);
    put32(body, rate * channels * bits / 8);
    put16(body, static_cast<std::uint16_t>(channels * bits / 8));
    put16(body, bits);
    return chunk("fmt ", body);
  }
  // 16-bit samples, interleaved by frame.
  WavWriter& data(const std::vector<std::int16_t>& samples) {
    std::string body;
    for (auto s : samples) put16(body, static_cast<std::uint16_t>(s));
    return chunk("data", body);
  }
  // Bytes added as they stand, with no chunk header (a cut or broken tail).
  WavWriter& raw(const std::string& bytes) {
    chunks_ += bytes;
    return *this;
  }
  std::string bytes() const {
    std::string out = "RIFF";
    put32(out, static_cast<std::uint32_t>(4 + chunks_.size()));
    out += "WAVE";
    return out + chunks_;
  }

  static void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
  }
  static void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }

 private:
  std::string chunks_;
};

inline std::int16_t to_i16(float v) {
  const float c = std::fmax(-1.0f, std::fmin(1.0f, v));
  return static_cast<std::int16_t>(std::lround(c * 32767.0f));
}

// A mono 16-bit file of these samples (each -1..1).
inline std::string mono_wav(const std::vector<float>& samples, std::uint32_t rate) {
  std::vector<std::int16_t> pcm;
  pcm.reserve(samples.size());
  for (float v : samples) pcm.push_back(to_i16(v));
  return WavWriter().fmt(1, 1, rate, 16).data(pcm).bytes();
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace tarnwick::viewer::testing_support
