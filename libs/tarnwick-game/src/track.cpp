#include "tarnwick/game/track.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/game/ground.h"

namespace tarnwick::game::track {

namespace {

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 scale(const Vec3& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 lerp(const Vec3& a, const Vec3& b, float t) { return add(scale(a, 1.0f - t), scale(b, t)); }

// The unit vector along `v`, or none when its length is zero or not finite.
std::optional<Vec3> try_normalize(const Vec3& v) {
  const float reciprocal = 1.0f / norm(v);
  if (std::isfinite(reciprocal) && reciprocal > 0.0f) return scale(v, reciprocal);
  return std::nullopt;
}

struct Nearest {
  std::size_t segment = 0;
  float t = 0;
  float distance2 = 0;
};

using Result = Expected<Track, FileError>;

Result fail(std::uint64_t line, std::string message) { return unexpected(FileError{line, std::move(message)}); }

Expected<std::vector<SurfaceBand>, std::string> read_bands(std::string_view list) {
  std::vector<SurfaceBand> bands;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    const std::string_view piece = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) return unexpected(fmt::format("`{}` should be SURFACE:WIDTH", excerpt(piece)));
    const std::string_view surface_name = piece.substr(0, colon);
    const auto surface = vehicle::ground_surface_from_name(surface_name);
    if (!surface) {
      return unexpected(fmt::format("`{}` is not a surface: use asphalt, kerb, grass, gravel or concrete", excerpt(surface_name)));
    }
    auto width = text::parse_number(piece.substr(colon + 1));
    if (!width) return unexpected(width.error());
    if (*width <= 0.0f) {
      return unexpected(fmt::format("a strip's width must be above 0, not {}", text::format_number(*width)));
    }
    bands.push_back({static_cast<std::uint8_t>(*surface), *width});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return bands;
}

Expected<TrackPoint, std::string> read_point(std::span<const std::string_view> words) {
  TrackPoint point;
  float v[6] = {};
  for (std::size_t i = 0; i < 6; ++i) {
    auto n = text::parse_bounded_number(words[i]);
    if (!n) return unexpected(n.error());
    v[i] = *n;
  }
  point.position = {v[0], v[1], v[2]};
  point.left = {v[3], v[4], v[5]};
  if (std::fabs(norm(point.left) - 1.0f) > 0.001f) return unexpected(std::string("the way to the left must be a unit vector"));
  auto left_width = text::parse_bounded_number(words[6]);
  if (!left_width) return unexpected(left_width.error());
  auto right_width = text::parse_bounded_number(words[7]);
  if (!right_width) return unexpected(right_width.error());
  if (*left_width <= 0.0f || *right_width <= 0.0f) return unexpected(std::string("the track's width must be above 0"));
  point.left_width = *left_width;
  point.right_width = *right_width;
  for (const std::string_view word : words.subspan(8)) {
    const std::size_t eq = word.find('=');
    if (eq != 1 || (word[0] != 'l' && word[0] != 'r')) {
      return unexpected(fmt::format("`{}` should be l=... or r=...", excerpt(word)));
    }
    auto& bands = word[0] == 'l' ? point.left_bands : point.right_bands;
    if (!bands.empty()) return unexpected(fmt::format("`{}`: a side's bands are given once, as l=A,B", excerpt(word)));
    auto read = read_bands(word.substr(2));
    if (!read) return unexpected(read.error());
    bands = std::move(*read);
  }
  return point;
}

}  // namespace

Expected<Track, FileError> parse(std::string_view text) {
  std::string name;
  std::optional<std::uint64_t> name_line;
  std::vector<TrackPoint> points;
  std::vector<std::uint64_t> sectors;
  const auto lines = text::split_lines(text);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    auto line = text::line_words(index, lines[index]);
    if (!line) continue;
    const std::span<const std::string_view> words = line->words;
    const std::string_view keyword = words[0];
    if (keyword == "name") {
      if (words.size() < 2) return fail(line->number, "expected `name NAME`");
      if (name_line) return fail(line->number, fmt::format("a second name: the first is on line {}", *name_line));
      name_line = line->number;
      for (std::size_t i = 1; i < words.size(); ++i) {
        if (i > 1) name.push_back(' ');
        name += words[i];
      }
    } else if (keyword == "sector") {
      if (words.size() != 2) return fail(line->number, "expected `sector POINT`");
      const auto point = text::read_unsigned(words[1]);
      if (!point) return fail(line->number, fmt::format("`{}` is not a point's number, from 0", excerpt(words[1])));
      sectors.push_back(*point);
    } else if (keyword == "p") {
      if (words.size() < 9) return fail(line->number, "expected `p X Y Z LX LY LZ LEFT RIGHT [l=...] [r=...]`");
      auto point = read_point(words.subspan(1));
      if (!point) return fail(line->number, point.error());
      points.push_back(std::move(*point));
    } else {
      return fail(line->number, fmt::format("unknown line `{}`: a track file has name, sector and p lines", excerpt(keyword)));
    }
  }
  return build(std::move(name), std::move(points), std::move(sectors));
}

Expected<Track, FileError> build(std::string name, std::vector<TrackPoint> points, std::vector<std::uint64_t> sectors) {
  const std::size_t n = points.size();
  if (n < 3) return fail(1, "a track needs at least three points");
  Track track;
  track.distances.reserve(n);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    track.distances.push_back(sum);
    const float segment = norm(sub(points[(i + 1) % n].position, points[i].position));
    if (!(segment >= 0.001f)) return fail(1, fmt::format("points {} and {} are the same", i + 1, i + 2));
    sum += segment;
  }
  for (std::size_t i = 0; i < sectors.size(); ++i) {
    const bool in_range = sectors[i] >= 1 && sectors[i] < n;
    const bool rising = i == 0 || sectors[i] > sectors[i - 1];
    if (!in_range || !rising) return fail(1, "sectors must rise, and start at points after the first");
  }
  track.name = std::move(name);
  track.points = std::move(points);
  track.sectors = std::move(sectors);
  track.length = sum;
  return track;
}

TrackLocation Track::locate(const Vec3& p, std::optional<std::uint64_t> hint) const {
  const std::size_t n = points.size();
  if (n == 0) return {};
  const auto examine = [&](std::size_t s) {
    const Vec3& a = points[s].position;
    const Vec3& b = points[(s + 1) % n].position;
    const Vec3 ab = sub(b, a);
    float t = dot(sub(p, a), ab) / dot(ab, ab);
    t = std::clamp(t, 0.0f, 1.0f);
    const Vec3 nearest = add(a, scale(ab, t));
    const Vec3 d = sub(p, nearest);
    return Nearest{s, t, dot(d, d)};
  };
  const auto window = [&](std::size_t centre) {
    std::size_t s = (centre + n - (16 % n)) % n;
    Nearest best = examine(s);
    for (int k = 1; k < 33; ++k) {
      s = (s + 1) % n;
      const Nearest next = examine(s);
      if (next.distance2 < best.distance2) best = next;
    }
    return best;
  };

  Nearest best;
  if (hint) {
    best = window(static_cast<std::size_t>(*hint % n));
    const TrackPoint& first = points[best.segment];
    const float width = std::max(first.left_width, first.right_width);
    if (best.distance2 > width * width) {
      std::size_t nearest_point = 0;
      float nearest_d2 = 0.0f;
      for (std::size_t i = 0; i < n; i += 8) {
        const Vec3 d = sub(p, points[i].position);
        const float d2 = dot(d, d);
        if (i == 0 || d2 < nearest_d2) {
          nearest_point = i;
          nearest_d2 = d2;
        }
      }
      const Nearest wide = window(nearest_point);
      if (wide.distance2 < best.distance2) best = wide;
    }
  } else {
    best = examine(0);
    for (std::size_t s = 1; s < n; ++s) {
      const Nearest next = examine(s);
      if (next.distance2 < best.distance2) best = next;
    }
  }

  const std::size_t c = best.segment;
  const std::size_t d = (c + 1) % n;
  const float t = best.t;
  const TrackPoint& pc = points[c];
  const TrackPoint& pd = points[d];
  const Vec3 segment = sub(pd.position, pc.position);
  const float segment_length = norm(segment);

  TrackLocation location;
  location.segment = c;
  location.along = distances[c] + t * segment_length;
  const Vec3 centre = lerp(pc.position, pd.position, t);
  const Vec3 left = try_normalize(lerp(pc.left, pd.left, t)).value_or(pc.left);
  const Vec3 offset = sub(p, centre);
  location.across = dot(offset, left);

  const bool on_left = location.across >= 0.0f;
  const float width = on_left ? (1.0f - t) * pc.left_width + t * pd.left_width
                              : (1.0f - t) * pc.right_width + t * pd.right_width;
  float overhang = std::fabs(location.across) - width;
  if (overhang <= 0.0f) {
    location.surface = ground::ASPHALT;
  } else {
    location.surface = ground::GRASS;
    for (const SurfaceBand& band : on_left ? pc.left_bands : pc.right_bands) {
      if (overhang <= band.width) {
        location.surface = band.surface;
        break;
      }
      overhang -= band.width;
    }
  }

  const Vec3 forward = scale(segment, 1.0f / segment_length);
  const Vec3 up = try_normalize(cross(forward, left)).value_or(Vec3{0.0f, 1.0f, 0.0f});
  location.height = dot(offset, up);
  return location;
}

TrackPose Track::point_at(float s) const {
  const std::size_t n = points.size();
  if (n == 0) return {};
  s = std::fmod(s, length);
  if (s < 0.0f) s += length;
  // The last point whose distance is at most s.
  const auto after = std::upper_bound(distances.begin(), distances.end(), s);
  const std::size_t i = after == distances.begin() ? 0 : static_cast<std::size_t>(after - distances.begin()) - 1;
  const std::size_t j = (i + 1) % n;
  const TrackPoint& pi = points[i];
  const TrackPoint& pj = points[j];
  const Vec3 segment = sub(pj.position, pi.position);
  const float segment_length = norm(segment);
  const float t = std::clamp((s - distances[i]) / segment_length, 0.0f, 1.0f);
  TrackPose pose;
  pose.position = lerp(pi.position, pj.position, t);
  pose.forward = scale(segment, 1.0f / segment_length);
  pose.left = try_normalize(lerp(pi.left, pj.left, t)).value_or(pi.left);
  return pose;
}

}  // namespace tarnwick::game::track
