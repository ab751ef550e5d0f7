// The octahedral normal code and the 24-bit triangle words of the page format.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tarnwick/asset/scene.h"

namespace tarnwick::asset {
namespace {

std::uint16_t code(int a, int b) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(static_cast<std::int8_t>(a)) |
                                    static_cast<std::uint8_t>(static_cast<std::int8_t>(b)) << 8);
}

float dot(std::array<float, 3> a, std::array<float, 3> b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

TEST(SceneEncodings, NormalAxes) {
  struct Case {
    std::array<float, 3> n;
    std::uint16_t want;
  };
  const Case cases[] = {
      {{0, 0, 1}, 0},
      {{0, 0, -1}, code(127, 127)},
      {{1, 0, 0}, code(127, 0)},
      {{-1, 0, 0}, 0x0081},
      {{0, 1, 0}, code(0, 127)},
      {{0, -1, 0}, code(0, -127)},
  };
  for (const Case& c : cases) EXPECT_EQ(scene::encode_normal(c.n), c.want) << c.n[0] << " " << c.n[1] << " " << c.n[2];
}

TEST(SceneEncodings, NormalPicksTheBestOfFourCandidates) {
  std::mt19937 rng(7);
  std::normal_distribution<float> d;
  int beats_plain_rounding = 0;
  for (int i = 0; i < 2000; ++i) {
    std::array<float, 3> n{d(rng), d(rng), d(rng)};
    const float len = std::sqrt(dot(n, n));
    for (auto& v : n) v /= len;
    const std::uint16_t got = scene::encode_normal(n);
    const float best = dot(scene::decode_normal(got), n);
    // No code at most one step away in either coordinate decodes closer.
    const int a = static_cast<std::int8_t>(got & 0xFF), b = static_cast<std::int8_t>(got >> 8);
    float best_neighbour = -2;
    for (int da = -1; da <= 1; ++da)
      for (int db = -1; db <= 1; ++db) {
        if (std::abs(a + da) > 127 || std::abs(b + db) > 127) continue;
        best_neighbour = std::max(best_neighbour, dot(scene::decode_normal(code(a + da, b + db)), n));
      }
    EXPECT_GE(best + 1e-6f, best_neighbour) << i;
    EXPECT_GT(best, 0.999f);
    // Plain rounding of the projected coordinates is sometimes worse.
    if (n[2] >= 0) {
      const float s = std::fabs(n[0]) + std::fabs(n[1]) + std::fabs(n[2]);
      const auto rounded = code(static_cast<int>(std::lround(n[0] / s * 127)), static_cast<int>(std::lround(n[1] / s * 127)));
      if (dot(scene::decode_normal(rounded), n) < best - 1e-7f) ++beats_plain_rounding;
    }
  }
  EXPECT_GT(beats_plain_rounding, 0);
}

TEST(SceneEncodings, NormalBetweenTwoCodesTakesTheCloserDecodedOne) {
  // Between codes (10, 0) and (11, 0): floor gives 10, but the candidate
  // (11, 0) decodes closer when the normal lies nearer to it.
  for (float frac : {0.2f, 0.8f}) {
    const float px = (10.0f + frac) / 127.0f;
    std::array<float, 3> n{px, 0, 1 - px};
    const float len = std::sqrt(dot(n, n));
    for (auto& v : n) v /= len;
    const auto c10 = code(10, 0), c11 = code(11, 0);
    const auto want = dot(scene::decode_normal(c11), n) > dot(scene::decode_normal(c10), n) ? c11 : c10;
    EXPECT_EQ(scene::encode_normal(n), want) << frac;
  }
  // A zero-length normal has no direction: code 0.
  EXPECT_EQ(scene::encode_normal({0, 0, 0}), 0);
}

TEST(SceneEncodings, U24Words) {
  struct Case {
    std::vector<std::uint32_t> values;
    std::vector<std::uint32_t> words;
  };
  const Case cases[] = {
      {{}, {}},
      {{0x030201}, {0x00030201}},
      {{0x030201, 0x060504, 0x090807, 0x0C0B0A}, {0x04030201, 0x08070605, 0x0C0B0A09}},
      {{0x030201, 0x060504, 0x090807, 0x0C0B0A, 0x0F0E0D}, {0x04030201, 0x08070605, 0x0C0B0A09, 0x000F0E0D}},
      {{0xFF030201}, {0x00030201}},  // only the low 24 bits are kept
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> words = {0xDEADBEEF};  // appended after what is there
    scene::push_u24_words(c.values, words);
    ASSERT_EQ(words.size(), 1 + c.words.size());
    EXPECT_EQ(words[0], 0xDEADBEEFu);
    EXPECT_EQ(std::vector<std::uint32_t>(words.begin() + 1, words.end()), c.words);
  }
}

}  // namespace
}  // namespace tarnwick::asset
