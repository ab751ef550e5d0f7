#pragma once
// A closed race track: a loop of centre-line points, each with the way to
// the track's left, its widths, and the bands of ground beyond each edge;
// and where a position lies on it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/game/file_error.h"

namespace tarnwick::game::track {

using Vec3 = std::array<float, 3>;

struct SurfaceBand {
  std::uint8_t surface = 0;  // a ground surface number
  float width = 0;           // metres, above 0
  friend bool operator==(const SurfaceBand&, const SurfaceBand&) = default;
};

struct TrackPoint {
  Vec3 position{};
  Vec3 left{};  // unit vector towards the left edge, as written
  float left_width = 0;
  float right_width = 0;
  std::vector<SurfaceBand> left_bands;   // from the edge outwards
  std::vector<SurfaceBand> right_bands;
  friend bool operator==(const TrackPoint&, const TrackPoint&) = default;
};

struct TrackLocation {
  std::uint64_t segment = 0;
  float along = 0;   // distance from point 0 to the nearest centre-line point
  float across = 0;  // positive to the left, negative to the right
  float height = 0;  // above the track's surface, along its up direction
  std::uint8_t surface = 0;
};

struct TrackPose {
  Vec3 position{};
  Vec3 forward{};
  Vec3 left{};
};

struct Track {
  std::string name;
  std::vector<TrackPoint> points;       // at least three
  std::vector<std::uint64_t> sectors;   // point numbers where sectors start
  std::vector<float> distances;         // along the loop to each point
  float length = 0;                     // closing segment included

  // Where `position` lies. `hint` is the segment of the previous answer for
  // the same moving thing; with it only the segments around it are examined
  // unless the position is off the track there.
  TrackLocation locate(const Vec3& position, std::optional<std::uint64_t> hint) const;

  // The pose on the centre line at `distance` along the track, taken modulo
  // the track's length.
  TrackPose point_at(float distance) const;
};

Expected<Track, FileError> parse(std::string_view text);

// The checks on the whole track, and its distances and length.
Expected<Track, FileError> build(std::string name, std::vector<TrackPoint> points,
                                 std::vector<std::uint64_t> sectors);

}  // namespace tarnwick::game::track
