#pragma once
// The flyover, the program's benchmark: without a window the camera flies
// along a path file through the whole scene at 60 frames a second of path
// time; every frame is timed with a full wait for the GPU, a picture is
// written for each second of the path, and a per-frame table and a summary
// follow. With --stability it also measures how much the picture flickers
// from one frame to the next.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "capture.h"
#include "options.h"
#include "program.h"
#include "scene_open.h"

namespace tarnwick::viewer::headless {

// Path time per frame: 60 frames a second.
inline constexpr float FLYOVER_STEP = 0.016666668f;
// Frames before this many are warm-up: left out of the statistics.
inline constexpr std::size_t FLYOVER_WARM_UP = 30;

// The flyover run (the branch of start::run for --flyover); the scene is
// whole (the run refuses --stream before).
common::RunResult flyover(const options::ViewerOptions& options, const scene::OpenedScene& opened);

// One rendered frame.
struct FlyoverFrame {
  float time = 0.0f;  // seconds along the path
  float ms = 0.0f;    // wall time of the whole frame, the GPU's work and the wait included
  std::uint32_t triangles = 0;  // the main view's
  SectionTimes gpu{};           // 0 for every section without GPU timings
};

// The frames a path of this length renders less one: the length over
// FLYOVER_STEP in f32, saturated into a u32 (NaN and negatives give 0).
std::uint32_t flyover_last_frame(float path_seconds);

// The picture's mean luminance (0.3 R + 0.6 G + 0.1 B) over 48 x 27 tiles,
// row after row.
inline constexpr std::uint64_t GRID_COLUMNS = 48, GRID_ROWS = 27;
using LuminanceGrid = std::array<float, GRID_COLUMNS * GRID_ROWS>;
LuminanceGrid luminance_grid(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height);

// How much one frame's tiles changed from the frame before, in luminance
// units of 0 to 255.
struct StabilitySample {
  float time = 0.0f;
  std::uint64_t column = 0, row = 0;  // the tile that changed most (the first of equals)
  float mean_change = 0.0f;
  float largest_change = 0.0f;
};
StabilitySample compare_grids(const LuminanceGrid& previous, const LuminanceGrid& grid, float time);

// frames.csv: the header, then one line per frame.
std::string frames_csv(const std::vector<FlyoverFrame>& frames);

// A line on the warm-up (how many of the frames it left out or, with none
// left, that the figures are no measurement), then the summary line ("N frames | avg ...", which
// scripts read), a line per GPU section and the slowest frames, all over
// the frames after the warm-up. With none left, the summary shows 0 frames
// and zero statistics, every section 0.00, and no slow frame.
std::string flyover_summary(const std::vector<FlyoverFrame>& frames);

// The stability report over the samples after the first 30: the mean and
// worst change and the sudden jumps (a tile changing more than 3 and more
// than three times what is typical for it over the 15 samples each side),
// the largest twelve listed.
std::string stability_report(const std::vector<StabilitySample>& samples);

// The warning when the cull lists dropped clusters; empty when none did.
std::string overflow_warning(std::uint32_t main_dropped, std::uint32_t cascade_dropped);

}  // namespace tarnwick::viewer::headless
