#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "tarnwick/game/track.h"

using namespace tarnwick::game;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto track = track::parse(input);
  if (!track) {
    if (track.error().line == 0) std::abort();
    // Also build a track straight from the bytes, so that location sees
    // shapes the text rarely reaches: eight floats a point.
    std::vector<track::TrackPoint> points;
    for (std::size_t at = 0; at + 32 <= size && points.size() < 64; at += 32) {
      float f[8];
      std::memcpy(f, data + at, sizeof f);
      for (float& x : f) {
        if (!std::isfinite(x) || std::fabs(x) > 1e6f) x = 1.0f;
      }
      track::TrackPoint point;
      point.position = {f[0], f[1], f[2]};
      point.left = {f[3], f[4], f[5]};
      point.left_width = std::fabs(f[6]) + 0.1f;
      point.right_width = std::fabs(f[7]) + 0.1f;
      point.left_bands = {{1, 0.5f}, {3, 2.0f}};
      points.push_back(point);
    }
    track = track::build("bytes", std::move(points), {});
    if (!track) return 0;
  }
  if (track->points.size() < 3 || track->distances.size() != track->points.size()) std::abort();
  // Locate and point_at never fail on a built track; probe a few positions
  // taken from the input's own bytes.
  float probe[4] = {0, 0, 0, 0};
  std::memcpy(probe, data, std::min(size, sizeof probe));
  const track::Vec3 p = {probe[0], probe[1], probe[2]};
  const auto unhinted = track->locate(p, std::nullopt);
  if (unhinted.segment >= track->points.size()) std::abort();
  const auto hinted = track->locate(p, static_cast<std::uint64_t>(size) * 7919u);
  if (hinted.segment >= track->points.size()) std::abort();
  (void)track->point_at(probe[3]);
  (void)track->point_at(track->length * 0.5f);
  return 0;
}
