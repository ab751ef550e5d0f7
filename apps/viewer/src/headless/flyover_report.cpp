// What the flyover measures, as tables and report lines.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "flyover.h"
#include "tarnwick/base/saturate.h"
#include "tarnwick/render/profiler.h"

namespace tarnwick::viewer::headless {

namespace {

using render::profiler::GPU_SECTIONS;

// Floats in IEEE total order: -NaN, -inf, ..., -0, +0, ..., +inf, +NaN.
std::int32_t total_order_key(float f) {
  // For a negative float the arithmetic shift gives all ones, and the unsigned shift then clears
  // the top bit: the mask 0x7FFFFFFF flips everything but the sign, so larger magnitudes get
  // smaller keys. -0 (0x80000000) becomes -1, just below the 0 of +0. For a positive float the
  // mask is 0.
  const auto x = std::bit_cast<std::int32_t>(f);
  return x ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(x >> 31) >> 1);
}
// std::sort needs a strict weak order, which a plain < on floats does not give once a NaN is among
// them.
bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

// The larger, a NaN passed over.
float larger(float a, float b) { return std::isnan(b) ? a : std::isnan(a) ? b : std::max(a, b); }

// The element at trunc((count - 1) x fraction), the product in f32.
float percentile(const std::vector<float>& sorted, float fraction) {
  // The list must be sorted and not empty, as size() - 1 would wrap around. With 100 elements and
  // 0.95 the product is about 94.05, so element 94 is taken as it stands, without interpolation.
  const float at = static_cast<float>(sorted.size() - 1) * fraction;
  return sorted[saturating_cast<std::size_t>(at)];
}

// How many of the frames rendered the warm-up left out or, with none left,
// that the figures are no measurement.
std::string warm_up_line(std::size_t rendered) {
  const std::size_t warm_up = std::min(rendered, FLYOVER_WARM_UP);
  if (rendered == 0) return "warm-up: no frame was rendered: the zeros below are no measurement\n";
  if (rendered == 1) {
    return "warm-up: the one frame warms up and is left out: no frame is left to measure, and the zeros below are no "
           "measurement\n";
  }
  // True for 2 to 30 frames, as 0 and 1 have returned above with wordings of their own. From 31
  // frames on, warm_up stays at 30 and something is left to measure.
  if (rendered == warm_up) {
    return fmt::format("warm-up: all {} frames warm up and are left out: no frame is left to measure, and the zeros "
                       "below are no measurement\n",
                       rendered);
  }
  return fmt::format("warm-up: the first {} of {} frames are left out of the figures below\n", warm_up, rendered);
}

}  // namespace

std::uint32_t flyover_last_frame(float path_seconds) {
  // The quotient is cut, not rounded. The step is slightly more than 1/60 in f32, so 1 second
  // gives just under 60 and thus 59: frames 0 to 59.
  return saturating_cast<std::uint32_t>(path_seconds / FLYOVER_STEP);
}

LuminanceGrid luminance_grid(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  LuminanceGrid sums{};
  std::array<std::uint32_t, GRID_COLUMNS * GRID_ROWS> counts{};
  for (std::uint64_t y = 0; y < height; ++y) {
    // Integer scaling spreads the pixel rows over the tiles, and y < height keeps the result below
    // GRID_ROWS. At a height of 1080 each tile is 40 rows high: y = 39 gives 0 and y = 40 gives 1.
    const std::uint64_t row = y * GRID_ROWS / height;
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint64_t cell = row * GRID_COLUMNS + x * GRID_COLUMNS / width;
      // Expects tightly packed rows of 4 bytes a pixel, without padding; the fourth byte is not
      // used.
      const std::uint8_t* p = rgba.data() + (y * width + x) * 4;
      sums[cell] += 0.3f * static_cast<float>(p[0]) + 0.6f * static_cast<float>(p[1]) + 0.1f * static_cast<float>(p[2]);
      ++counts[cell];
    }
  }
  // A picture narrower or lower than the grid leaves tiles without a pixel: at a width of 24 only
  // the even columns get any. Dividing by at least 1 keeps those at 0 instead of NaN.
  for (std::size_t i = 0; i < sums.size(); ++i) sums[i] /= static_cast<float>(std::max<std::uint32_t>(counts[i], 1));
  return sums;
}

StabilitySample compare_grids(const LuminanceGrid& previous, const LuminanceGrid& grid, float time) {
  float total = 0.0f, largest = 0.0f;
  std::size_t at = 0;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const float d = std::fabs(grid[i] - previous[i]);
    total += d;
    // Only a strictly larger change moves the choice: the first of equals stays.
    if (d > largest) {
      largest = d;
      at = i;
    }
  }
  // Undoes the row-after-row index: 100 is column 4 of row 2. Two equal grids give tile (0, 0)
  // with a change of 0.
  return StabilitySample{time, at % GRID_COLUMNS, at / GRID_COLUMNS, total / static_cast<float>(grid.size()), largest};
}

std::string frames_csv(const std::vector<FlyoverFrame>& frames) {
  std::string csv = "time,ms,triangles";
  for (std::string_view name : GPU_SECTIONS) {
    csv += ',';
    csv += name;
  }
  csv += '\n';
  // Every frame gets a line, the warm-up included. The section values follow the order of the
  // names in the header, so both must keep the same order and length.
  for (const FlyoverFrame& frame : frames) {
    csv += fmt::format("{:.3f},{:.3f},{}", frame.time, frame.ms, frame.triangles);
    for (float ms : frame.gpu) csv += fmt::format(",{:.3f}", ms);
    csv += '\n';
  }
  return csv;
}

std::string flyover_summary(const std::vector<FlyoverFrame>& frames) {
  const std::size_t warm_up = std::min(frames.size(), FLYOVER_WARM_UP);
  const std::vector<FlyoverFrame> measured(frames.begin() + static_cast<std::ptrdiff_t>(warm_up), frames.end());
  const std::size_t m = measured.size();

  std::vector<float> sorted;
  sorted.reserve(m);
  for (const FlyoverFrame& frame : measured) sorted.push_back(frame.ms);
  std::sort(sorted.begin(), sorted.end(), total_less);
  float sum = 0.0f;
  for (float ms : sorted) sum += ms;
  // Without a frame after the warm-up every statistic is 0.
  float avg = 0.0f, p50 = 0.0f, p95 = 0.0f, p99 = 0.0f, max = 0.0f;
  if (m > 0) {
    avg = sum / static_cast<float>(m);
    p50 = percentile(sorted, 0.5f);
    p95 = percentile(sorted, 0.95f);
    p99 = percentile(sorted, 0.99f);
    max = sorted.back();
  }
  const auto over = [&](float limit) {
    return std::count_if(sorted.begin(), sorted.end(), [limit](float ms) { return ms > limit; });
  };
  // Taken from the very first frame, which the warm-up keeps out of all the other figures.
  const float startup = frames.empty() ? 0.0f : frames.front().ms;
  std::string out = warm_up_line(frames.size());
  out += fmt::format(
      "{} frames | avg {:.2f} ms | p50 {:.2f} p95 {:.2f} p99 {:.2f} max {:.2f} | over 16.7 ms: {}, over 33 ms: {} | "
      "startup {:.0f} ms\n",
      m, avg, p50, p95, p99, max, over(16.7f), over(33.3f), startup);

  for (std::size_t s = 0; s < GPU_SECTIONS.size(); ++s) {
    float section_sum = 0.0f, section_max = 0.0f;
    for (const FlyoverFrame& frame : measured) {
      if (std::isnan(frame.gpu[s])) continue;
      section_sum += frame.gpu[s];
      section_max = larger(section_max, frame.gpu[s]);
    }
    const float section_avg = m > 0 ? section_sum / static_cast<float>(m) : 0.0f;
    out += fmt::format("  {:10} avg {:7.2f} ms   max {:7.2f} ms\n", GPU_SECTIONS[s], section_avg, section_max);
  }

  std::vector<FlyoverFrame> slowest = measured;
  // Swapped arguments sort the slowest first, and the stable sort keeps frames of equal time in
  // path order.
  std::stable_sort(slowest.begin(), slowest.end(),
                   [](const FlyoverFrame& a, const FlyoverFrame& b) { return total_less(b.ms, a.ms); });
  for (std::size_t i = 0; i < std::min<std::size_t>(slowest.size(), 4); ++i) {
    out += fmt::format("  slow frame at {:5.2f}s: {:6.2f} ms, {} triangles\n", slowest[i].time, slowest[i].ms,
                       slowest[i].triangles);
  }
  return out;
}

std::string stability_report(const std::vector<StabilitySample>& samples) {
  const std::size_t skip = std::min(samples.size(), FLYOVER_WARM_UP);
  const std::vector<StabilitySample> left(samples.begin() + static_cast<std::ptrdiff_t>(skip), samples.end());
  const std::size_t a = left.size();

  // Points into left, which must stay unchanged as long as the jumps are in use.
  struct Jump {
    const StabilitySample* sample;
    float typical;
  };
  std::vector<Jump> jumps;
  std::vector<float> window;
  for (std::size_t j = 0; j < a; ++j) {
    window.clear();
    // Up to 15 samples on each side and the sample itself, cut short at both ends: the window at j
    // = 0 holds at most 16. It is never empty, so the middle element below exists.
    for (std::size_t i = j >= 15 ? j - 15 : 0; i < std::min(a, j + 16); ++i) window.push_back(left[i].largest_change);
    std::sort(window.begin(), window.end(), total_less);
    // The median, so that a single jump hardly raises the value it is measured against.
    const float typical = window[window.size() / 2];
    const float change = left[j].largest_change;
    // Both limits must be passed. A change of 2 where 0.5 is typical is too small in itself, and a
    // change of 5 where 2 is typical does not exceed 6.
    if (change > 3.0f * typical && change > 3.0f) jumps.push_back(Jump{&left[j], typical});
  }

  float mean_sum = 0.0f, worst = 0.0f;
  for (const StabilitySample& sample : left) {
    mean_sum += sample.mean_change;
    worst = larger(worst, sample.largest_change);
  }
  float worst_time = 0.0f;
  for (const StabilitySample& sample : left) {
    // An exact comparison works because worst was copied from one of these samples. The first to
    // reach it gives the time; without samples both stay 0.
    if (sample.largest_change == worst) {
      worst_time = sample.time;
      break;
    }
  }
  const float mean = mean_sum / static_cast<float>(std::max<std::size_t>(a, 1));
  std::string out = fmt::format("stability: mean change {:.2f}/255 per frame, worst tile {:.1f}/255 at {:.2f}s, {} sudden "
                                "jumps\n",
                                mean, worst, worst_time, jumps.size());

  std::stable_sort(jumps.begin(), jumps.end(), [](const Jump& x, const Jump& y) {
    return total_less(y.sample->largest_change, x.sample->largest_change);
  });
  // Only the list is cut to twelve; the count in the line above covers all the jumps.
  for (std::size_t i = 0; i < std::min<std::size_t>(jumps.size(), 12); ++i) {
    const StabilitySample& s = *jumps[i].sample;
    out += fmt::format("  jump at {:5.2f}s: tile ({}, {}) of ({}, {}) changed {:.1f}, typical there {:.1f}\n", s.time,
                       s.column, s.row, GRID_COLUMNS, GRID_ROWS, s.largest_change, jumps[i].typical);
  }
  return out;
}

std::string overflow_warning(std::uint32_t main_dropped, std::uint32_t cascade_dropped) {
  // The flyover appends the result without a check, so nothing dropped must give an empty text.
  if (main_dropped == 0 && cascade_dropped == 0) return {};
  return fmt::format("WARNING: the cull lists overflowed: up to {} dropped in the main view, {} in the last shadow "
                     "cascade redrawn each frame\n",
                     main_dropped, cascade_dropped);
}

}  // namespace tarnwick::viewer::headless
