#include "tarnwick/asset/scene.h"

#include <algorithm>
#include <cmath>

namespace tarnwick::asset::scene {

namespace {

float sign_of(float v) { return v < 0.0f ? -1.0f : 1.0f; }

// floor(v) as an int clamped to the code range; NaN counts as 0.
int floor_code(float v) {
  if (!(v == v)) return 0;
  float f = std::floor(v);
  return static_cast<int>(std::clamp(f, -1000.0f, 1000.0f));
}

}  // namespace

std::array<float, 3> decode_normal(std::uint16_t code) {
  float ex = static_cast<float>(static_cast<std::int8_t>(code & 0xFF)) / 127.0f;
  float ey = static_cast<float>(static_cast<std::int8_t>(code >> 8)) / 127.0f;
  float nz = 1.0f - std::fabs(ex) - std::fabs(ey);
  if (nz < 0.0f) {
    float t = -nz;
    ex = ex >= 0.0f ? ex - t : ex + t;
    ey = ey >= 0.0f ? ey - t : ey + t;
  }
  float len = std::sqrt(ex * ex + ey * ey + nz * nz);
  return {ex / len, ey / len, nz / len};
}

std::uint16_t encode_normal(std::array<float, 3> n) {
  float s = std::fabs(n[0]) + std::fabs(n[1]) + std::fabs(n[2]);
  float px = n[0] / s;
  float py = n[1] / s;
  if (n[2] < 0.0f) {
    float fx = (1.0f - std::fabs(py)) * sign_of(px);
    float fy = (1.0f - std::fabs(px)) * sign_of(py);
    px = fx;
    py = fy;
  }
  int a = floor_code(px * 127.0f);
  int b = floor_code(py * 127.0f);
  const int candidates[4][2] = {{a, b}, {a + 1, b}, {a, b + 1}, {a + 1, b + 1}};
  std::uint16_t best = 0;
  float best_dot = 0.0f;
  for (int i = 0; i < 4; ++i) {
    int x = std::clamp(candidates[i][0], -127, 127);
    int y = std::clamp(candidates[i][1], -127, 127);
    auto code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(static_cast<std::int8_t>(x)) |
                                           static_cast<std::uint8_t>(static_cast<std::int8_t>(y)) << 8);
    auto d = decode_normal(code);
    float dot = d[0] * n[0] + d[1] * n[1] + d[2] * n[2];
    if (i == 0 || dot > best_dot) {
      best = code;
      best_dot = dot;
    }
  }
  if (std::isnan(best_dot)) return 0;
  return best;
}

void push_u24_words(const std::vector<std::uint32_t>& values, std::vector<std::uint32_t>& words) {
  std::size_t first = words.size();
  words.resize(first + (values.size() * 3 + 3) / 4, 0);
  std::size_t byte = 0;
  for (std::uint32_t v : values) {
    for (int k = 0; k < 3; ++k, ++byte) {
      std::uint32_t b = (v >> (8 * k)) & 0xFF;
      words[first + byte / 4] |= b << (8 * (byte % 4));
    }
  }
}

}  // namespace tarnwick::asset::scene
