#pragma once
// Golden-image checks for render tests: a rendered picture is compared with
// a stored PNG within a tolerance. On a mismatch the actual picture and a
// per-pixel difference are written to the test's output folder, and the
// failure message names both files.
//
//   const Picture actual = ...;  // read back from a 64x64 target
//   EXPECT_TRUE(matches_golden(actual, golden_path("lit")));
//
// Goldens change only on purpose: with TARNWICK_UPDATE_GOLDENS=1 in the
// environment (scripts/update-goldens sets it) the check writes the actual
// picture as the new golden and passes. A missing golden fails otherwise.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/expected.h"

namespace tarnwick::render::testing {

// An 8-bit RGBA picture, rows top to bottom without gaps.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes

  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const { return &rgba[(std::size_t{y} * width + x) * 4]; }
  friend bool operator==(const Picture&, const Picture&) = default;
};

// Any PNG (palette, grey, 16-bit and interlaced ones too) as 8-bit RGBA.
Expected<Picture, std::string> read_png(const std::filesystem::path& path);
// An 8-bit RGBA PNG; creates the missing folders.
Expected<void, std::string> write_png(const std::filesystem::path& path, const Picture& picture);

// How far a picture may stray from its golden: a pixel differs when any
// channel is off by more than `channel`; at most `share` of the pixels may
// differ, and no channel anywhere by more than `worst`. Lavapipe renders
// the same on every machine up to rounding in a few pixels.
struct Tolerance {
  std::uint8_t channel = 6;
  double share = 0.01;
  std::uint8_t worst = 255;
};

// What a comparison found.
struct Difference {
  std::uint64_t pixels_off = 0;     // pixels beyond `channel`
  std::uint8_t largest = 0;         // largest channel difference
  Picture picture;                  // per pixel |actual - golden| * 8 (saturated), alpha 255
};
// Both pictures must be of one size.
Difference difference(const Picture& actual, const Picture& golden, std::uint8_t channel);

// TARNWICK_UPDATE_GOLDENS is set to a non-empty value other than "0".
bool updating_goldens();

// Where failed comparisons leave their pictures: TARNWICK_GOLDEN_OUT when
// set, else "golden-out" in the working folder (the test's build folder).
std::filesystem::path golden_output_folder();

// The check above; `golden` is the stored PNG's path, whose file name
// (without ".png") names the output files "<name>.actual.png" and
// "<name>.diff.png".
::testing::AssertionResult matches_golden(const Picture& actual, const std::filesystem::path& golden,
                                          const Tolerance& tolerance = {});

}  // namespace tarnwick::render::testing
