// The sun shadow cascades on the host: the fit against a double-precision
// evaluation of its steps, the kept cascades' validity, the choice of what
// is drawn frame by frame with its turn and stamps, the receiver planes and
// the moving layer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>
#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/render/shadow/mod.h"

namespace tarnwick::render::shadow {
namespace {

using glm::dmat4;
using glm::dvec3;
using glm::dvec4;

constexpr float ASPECT = 16.0f / 9.0f;

// Yaw 0 looks down -z and a positive pitch looks up, as `forward_of` spells out. The defaults
// matter to the expectations: a field of view of 0.96 rad puts the fit's centre on the far split,
// and `near` is where cascade 0 starts.
Camera camera_at(glm::vec3 position, float yaw, float pitch, float fov_y = 0.96f, float near = 0.05f) {
  Camera c;
  c.position = position;
  c.yaw = yaw;
  c.pitch = pitch;
  c.fov_y = fov_y;
  c.near = near;
  return c;
}

Camera start_camera() { return camera_at({0.0f, 3.0f, 9.0f}, 0.0f, -0.12f); }

// Points from the scene towards the sun, not along its rays; the fit places its eye at centre +
// 900 * light.
glm::vec3 sun() { return glm::normalize(glm::vec3(0.62f, 0.42f, 0.5f)); }

// A light direction as the update takes it, the unit vector the records keep.
glm::vec3 unit(glm::vec3 light) { return light / glm::length(light); }

// `light` turned by `angle` radians about an axis across it.
glm::vec3 turned(glm::vec3 light, float angle) {
  // The axis is perpendicular to `light`, so the cosine and sine mix below gives a vector exactly
  // `angle` away. The light must not lie along z, where the cross product vanishes and the
  // normalize has nothing to work on.
  const glm::vec3 across = glm::normalize(glm::cross(light, glm::vec3(0.0f, 0.0f, 1.0f)));
  return glm::normalize(std::cos(angle) * light + std::sin(angle) * across);
}

// ---- The steps in double precision ----

dvec3 forward_of(const Camera& camera) {
  // Widened to double before the sine and cosine, so the reference does not inherit their
  // single-precision rounding.
  const double yaw = camera.yaw, pitch = camera.pitch;
  return {-std::cos(pitch) * std::sin(yaw), std::sin(pitch), -std::cos(pitch) * std::cos(yaw)};
}

// The renderer's own view matrix of the camera.
dmat4 view_of(const Camera& camera) { return dmat4(frame::view_matrix(camera)); }

// Right and up axes across the light; together with `light` they form a right-handed orthonormal
// set. Near the pole y is almost parallel to the light and the cross product would shrink towards
// zero, so z takes over as the up vector.
std::pair<dvec3, dvec3> basis_of(dvec3 light) {
  const dvec3 up = std::abs(light.y) > 0.99 ? dvec3(0, 0, 1) : dvec3(0, 1, 0);
  const dvec3 r = glm::normalize(glm::cross(up, light));
  return {r, glm::cross(light, r)};
}

// What one cascade's fit should come to. The snapped coordinates are kept next to the matrix
// because two fits with the same radius and light are identical exactly when these whole numbers
// agree.
struct ReferenceFit {
  dmat4 view_proj{1.0};
  dvec3 centre{0.0};
  double radius = 0.0;
  dvec3 snapped{0.0};  // the rounded light-space coordinates of the centre
};

// Follows the fit step by step: a sphere round the slice from `n` to `f`, its centre rounded to a
// grid in light space, then an orthographic view from the light onto it.
ReferenceFit reference_fit(const Camera& camera, double aspect, dvec3 light, double n, double f) {
  const double t = std::tan(double{camera.fov_y} / 2.0);
  // Squared distance from the view axis to a slice corner at depth 1, so a corner at depth z lies
  // z * sqrt(k2) off the axis.
  const double k2 = (aspect * aspect + 1.0) * t * t;
  // The point on the axis equally far from the near and far corners, held at the far end when it
  // would fall past it. With n = 0.1 and f = 12, a field of view of 0.7 at aspect 4:3 gives k2 =
  // 0.37 and c = 8.3; a field of view of 2.4 at aspect 2 gives 206, so c becomes 12.
  const double c = std::min(f, (1.0 + k2) * (n + f) / 2.0);
  // Once c is held at f the two corner distances differ, hence the max. The 7 percent covers the
  // rounding of the centre: half a step on three axes moves it at most 0.054 of the radius, and
  // the factor leaves 0.065 of it spare.
  const double radius = 1.07 * std::sqrt(std::max((c - n) * (c - n) + n * n * k2, (f - c) * (f - c) + f * f * k2));
  const dvec3 p = dvec3(camera.position) + forward_of(camera) * c;
  const auto [r, u] = basis_of(light);
  // A grid step is 64 texels of a 2048 texel map, which is radius / 16: a radius of 16 m has
  // texels of 1/64 m and steps of 1 m. Moving by whole steps keeps the texels on the same places
  // in the world.
  const double step = (2.0 * radius / 2048.0) * 64.0;
  ReferenceFit fit;
  fit.snapped = {std::round(glm::dot(r, p) / step), std::round(glm::dot(u, p) / step),
                 std::round(glm::dot(light, p) / step)};
  fit.centre = step * (fit.snapped.x * r + fit.snapped.y * u + fit.snapped.z * light);
  // The eye stands 900 m towards the light from the centre, so casters that far in front of it
  // still fall inside the depth range.
  const dvec3 eye = fit.centre + 900.0 * light;
  dmat4 v(1.0);
  // glm stores columns, so r, u and light end up as the rows of the rotation. View z grows towards
  // the light, and the points in front of the eye have negative z.
  v[0] = {r.x, u.x, light.x, 0.0};
  v[1] = {r.y, u.y, light.y, 0.0};
  v[2] = {r.z, u.z, light.z, 0.0};
  v[3] = {-glm::dot(r, eye), -glm::dot(u, eye), -glm::dot(light, eye), 1.0};
  dmat4 o(0.0);
  o[0][0] = 1.0 / radius;
  o[1][1] = 1.0 / radius;
  // Maps view z from 0 at the eye to -(900 + 2 * radius) onto depth 0 to 1, with 0 on the light's
  // side. The far end lies two radii behind the centre, beyond the whole sphere.
  o[2][2] = -1.0 / (900.0 + 2.0 * radius);
  o[3][3] = 1.0;
  fit.view_proj = o * v;
  fit.radius = radius;
  return fit;
}

double near_end(const Camera& camera, std::uint32_t k) { return k == 0 ? camera.near : SPLITS[k - 1]; }
// Where cascade k begins to serve, ahead of the previous split so that neighbours overlap. The
// values are that split less 15 percent of the slice before it: 12 - 0.15 * 12 = 10.2, 38 - 0.15 *
// 26 = 34.1 and 120 - 0.15 * 82 = 107.7.
double blend(const Camera& camera, std::uint32_t k) {
  const double starts[] = {camera.near, 10.2, 34.1, 107.7};
  return starts[k];
}

// Reads the frustum planes off the rows of the matrix, in the order left, right, bottom, top,
// near, far, with the normals pointing inwards. Clip depth runs from 0 to 1, so the near plane is
// row 2 by itself and not row 3 plus row 2.
std::array<dvec4, 6> reference_planes(const dmat4& m) {
  const auto row = [&m](int i) { return dvec4(m[0][i], m[1][i], m[2][i], m[3][i]); };
  std::array<dvec4, 6> planes = {row(3) + row(0), row(3) - row(0), row(3) + row(1),
                                 row(3) - row(1), row(2),          row(3) - row(2)};
  // Dividing by the length of the normal turns w into metres, which the widening in
  // `reference_bounds` relies on when it adds distances to it.
  for (dvec4& p : planes) p /= glm::length(dvec3(p));
  return planes;
}

// Keeps just the planes that are open towards the light, so there may be fewer than six, and the
// distance by which the served slice must stay inside them.
struct ReferenceBounds {
  std::vector<dvec4> planes;
  double margin = 0.0;
};

ReferenceBounds reference_bounds(const Camera& camera, double aspect, dvec3 light, std::uint32_t k, double radius) {
  const double texel = 2.0 * radius / 2048.0;
  ReferenceBounds out;
  // The first term is 1.5 texels or 0.018 * 1.5 = 0.027 m, whichever is larger: for texels under
  // 0.018 m the division and the final product cancel. The 0.35 m is added outside the bracket and
  // does not grow with the texels.
  out.margin = (std::max(0.018 / texel, 1.0) * 1.5 + 7.6 + std::sqrt(2.0)) * texel + 0.35;
  // One grid step of the fit on top of the margin, so a camera that drifts by less than a step
  // still has its slice inside the planes by the full margin.
  const double widening = 64.0 * texel + out.margin;
  const double fov = camera.fov_y;
  const double t = std::tan(fov / 2.0);
  const double wide_t = std::tan(fov / 2.0 + 0.1);
  // The sideways half angle is widened by the same 0.1 rad as the vertical one. Tangents do not
  // add, so the angle is recovered with atan first and the aspect is rebuilt from the two widened
  // tangents.
  const double wide_aspect = std::tan(std::atan(aspect * t) + 0.1) / wide_t;
  // The blend start is a distance from the eye, not a depth. Along a corner ray that distance is
  // reached at the least depth, so the near plane goes there and no point at the blend distance is
  // cut off.
  const double near = blend(camera, k) / std::sqrt(1.0 + wide_t * wide_t * (1.0 + wide_aspect * wide_aspect));
  const double split = SPLITS[k];
  const dmat4 frustum = glm::perspectiveRH_ZO(fov + 0.2, wide_aspect, near, split) * view_of(camera);
  std::array<dvec4, 6> planes = reference_planes(frustum);
  for (dvec4& p : planes) p.w += widening;
  // The wider field of view lets the side planes take a turn of 0.1 rad, but such a turn also
  // carries the far corners deeper, by up to their distance off the axis times sin(0.1). For the
  // starting view and a split of 12 m the plane moves out by about 1.33 m.
  planes[5].w += split * (1.0 - std::cos(0.1) + t * std::sqrt(1.0 + aspect * aspect) * std::sin(0.1));
  for (const dvec4& p : planes) {
    // A plane facing away from the light would reject casters standing between the light and the
    // slice, whose shadows do fall into it. With the remaining planes, moving a point towards the
    // light never takes it outside.
    if (glm::dot(dvec3(p), light) >= 0.0) out.planes.push_back(p);
  }
  return out;
}

// The tolerance is relative for entries above 1 and a flat 2e-5 below, because the translation
// column can be large while the scale entries are small.
void expect_near(const glm::mat4& got, const dmat4& want, const std::string& what) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      EXPECT_NEAR(got[c][r], want[c][r], 2e-5 * std::max(1.0, std::abs(want[c][r])))
          << what << " [" << c << "][" << r << "]";
}

// ---- Fitting ----

struct FitCase {
  const char* name;
  Camera camera;
  float aspect;
  glm::vec3 light;
};

// The cases are picked for the branches of the fit: the second and third lights lie on either side
// of the 0.99 switch of the up vector, and the narrow and wide lenses put the centre before the
// split and on it.
std::vector<FitCase> fit_cases() {
  return {
      {"the starting view", start_camera(), ASPECT, sun()},
      {"far out, turned and looking up, a low light", camera_at({123.4f, 17.2f, -56.7f}, 2.1f, 0.3f, 1.2f, 0.1f),
       1.0f, glm::normalize(glm::vec3(-0.3f, 0.2f, 0.9f))},
      {"near the pole", camera_at({-40.0f, 2.0f, 300.0f}, -1.0f, -0.5f, 0.7f, 0.1f), 4.0f / 3.0f,
       glm::normalize(glm::vec3(0.05f, 0.999f, 0.02f))},
      {"straight overhead", camera_at({7.0f, 1.5f, -3.0f}, 0.4f, -0.2f), ASPECT, glm::vec3(0.0f, 1.0f, 0.0f)},
      {"a wide lens, whose centre stays at the split", camera_at({1.0f, 2.0f, 3.0f}, 0.2f, 0.0f, 2.4f, 0.1f), 2.0f,
       glm::normalize(glm::vec3(0.2f, 0.5f, -0.6f))},
  };
}

// The fit under test works on floats and the reference on doubles, so the bounds leave room for
// rounding and not for a different step. The centre's tolerance grows with its distance from the
// origin, as float spacing does.
TEST(ShadowFit, MatricesCentresAndRadiiFollowTheStepsInDoublePrecision) {
  for (const FitCase& c : fit_cases()) {
    for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k) {
      SCOPED_TRACE(fmt::format("{}, cascade {}", c.name, k));
      const CascadeFit got = fit_cascade(c.camera, c.aspect, c.light, slice_near(c.camera, k), SPLITS[k]);
      const ReferenceFit want = reference_fit(c.camera, c.aspect, dvec3(c.light), near_end(c.camera, k), SPLITS[k]);
      EXPECT_NEAR(got.radius, want.radius, 1e-5 * want.radius);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(got.centre[i], want.centre[i], 1e-4 * std::max(1.0, glm::length(want.centre)));
      expect_near(got.view_proj, want.view_proj, "view_proj");
      // The centre lies in the middle of the map, 900 m from its light side.
      const glm::vec4 middle = got.view_proj * glm::vec4(got.centre, 1.0f);
      EXPECT_NEAR(middle.x, 0.0f, 1e-4f);
      EXPECT_NEAR(middle.y, 0.0f, 1e-4f);
      // Depth of the centre in the map: with a radius of 50 m it is 900 / 1000 = 0.9.
      EXPECT_NEAR(middle.z, 900.0 / (900.0 + 2.0 * want.radius), 1e-5);
    }
  }
}

TEST(ShadowFit, TheLightViewTakesZAsUpNearThePole) {
  struct Case {
    glm::vec3 light;
    glm::vec3 up;
  };
  // The second light points down with y close to -0.995, which shows that the switch goes by the
  // absolute value of y.
  const Case cases[] = {{glm::normalize(glm::vec3(0.05f, 0.999f, 0.02f)), {0, 0, 1}},
                        {glm::normalize(glm::vec3(0.1f, -0.995f, 0.0f)), {0, 0, 1}},
                        {glm::normalize(glm::vec3(0.6f, 0.8f, 0.0f)), {0, 1, 0}}};
  for (const Case& c : cases) {
    const auto [r, u] = light_basis(c.light);
    const glm::vec3 want_r = glm::normalize(glm::cross(c.up, c.light));
    EXPECT_NEAR(glm::length(r - want_r), 0.0f, 1e-6f);
    EXPECT_NEAR(glm::dot(r, c.light), 0.0f, 1e-6f);
    EXPECT_NEAR(glm::dot(u, c.light), 0.0f, 1e-6f);
    EXPECT_NEAR(glm::length(u), 1.0f, 1e-6f);
  }
}

// Stepping the camera along without turning it: the fit stays the same,
// value for value, exactly while the rounded light-space coordinates of
// its centre do, and the kept map stays valid as long as the slice's
// corners also stay inside its receiver planes by the margin.
TEST(ShadowFit, UnmovedRefitsAreEqualValueForValue) {
  const Camera first = start_camera();
  SunShadows s;
  // A fresh state has no records, so this first update draws all four cascades and leaves the
  // records the walk is compared with. The arguments 2 and 12 are the first view slots of the kept
  // maps and of the moving layer.
  plan_update(s, 2, 12, first, ASPECT, sun(), 1.0f, 600.0f, {});
  int kept = 0, changed = 0;
  for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k) {
    const CascadeFit original = fit_cascade(first, ASPECT, sun(), slice_near(first, k), SPLITS[k]);
    const ReferenceFit reference = reference_fit(first, ASPECT, dvec3(sun()), near_end(first, k), SPLITS[k]);
    for (int i = 1; i <= 60; ++i) {
      Camera moved = first;
      // The stride grows with the cascade because the grid step grows with its radius: the last
      // step is about 1.03 m from the start for cascade 0 and 4.1 m for cascade 3.
      moved.position += glm::vec3(0.013f, 0.002f, -0.011f) * static_cast<float>(i * (k + 1));
      const ReferenceFit r = reference_fit(moved, ASPECT, dvec3(sun()), near_end(moved, k), SPLITS[k]);
      const CascadeFit got = fit_cascade(moved, ASPECT, sun(), slice_near(moved, k), SPLITS[k]);
      // Exact comparison is right here: both sides hold rounded whole numbers, and the light and
      // the lens, and with them the step, stay the same.
      const bool same = r.snapped == reference.snapped;
      EXPECT_EQ(got.view_proj == original.view_proj, same) << "cascade " << k << " step " << i;
      (same ? kept : changed)++;
      // Turns the blend start, a distance from the eye, into the depth at which a corner ray
      // reaches it, as the receiver planes do.
      const float z1 = blend_start(moved, k) / std::sqrt(1.0f + (ASPECT * ASPECT + 1.0f) *
                                                                      std::pow(std::tan(moved.fov_y / 2.0f), 2.0f));
      const auto corners = slice_corners(moved, ASPECT, z1, SPLITS[k]);
      const CascadeRecord& record = *s.records[k];
      const bool inside = corners_inside(
          corners, std::span(record.receiver_planes).first(record.receiver_plane_count), record.margin);
      // Both conditions count: a map can keep its snapped centre while the slice has moved too
      // close to a receiver plane. The light goes in as the unit vector because the record holds
      // that form.
      EXPECT_EQ(cascade_still_valid(s, k, moved, ASPECT, unit(sun()), 1.0f, 600.0f), same && inside)
          << "cascade " << k << " step " << i;
    }
  }
  // The walk covers both sides of the rule.
  EXPECT_GT(kept, 20);
  EXPECT_GT(changed, 20);
}

// ---- Receiver planes ----

TEST(ShadowReceivers, PlanesAndMarginsFollowTheWidenedSlice) {
  for (const FitCase& c : fit_cases()) {
    for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k) {
      SCOPED_TRACE(fmt::format("{}, cascade {}", c.name, k));
      // The same radius goes to both sides, so a difference in the planes cannot come from the
      // fit.
      const float radius = fit_cascade(c.camera, c.aspect, c.light, slice_near(c.camera, k), SPLITS[k]).radius;
      const ReceiverBounds got = receiver_bounds(c.camera, c.aspect, c.light, k, radius);
      const ReferenceBounds want = reference_bounds(c.camera, c.aspect, dvec3(c.light), k, radius);
      EXPECT_NEAR(got.margin, want.margin, 1e-6 * want.margin);
      // An assert, because the loop below indexes both lists together and a different count would
      // pair up the wrong planes.
      ASSERT_EQ(got.count, want.planes.size());
      for (std::size_t i = 0; i < want.planes.size(); ++i) {
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(got.planes[i][j], want.planes[i][j], 1e-5) << "plane " << i;
        // The far plane comes from rows that nearly cancel in single precision.
        EXPECT_NEAR(got.planes[i].w, want.planes[i].w, 1e-4 * std::max(1.0, std::abs(want.planes[i].w)))
            << "plane " << i;
        // Open towards the light.
        EXPECT_GE(glm::dot(glm::vec3(got.planes[i]), c.light), 0.0f);
      }
      // Unused entries must be zero, since the whole array is handed on to the view and compared
      // there.
      for (std::size_t i = want.planes.size(); i < 6; ++i) EXPECT_EQ(got.planes[i], glm::vec4(0.0f));
      // The slice the cascade serves lies inside them by the margin.
      const float k2 = (c.aspect * c.aspect + 1.0f) * std::pow(std::tan(c.camera.fov_y / 2.0f), 2.0f);
      const auto corners = slice_corners(c.camera, c.aspect, blend_start(c.camera, k) / std::sqrt(1.0f + k2), SPLITS[k]);
      EXPECT_TRUE(corners_inside(corners, std::span(got.planes).first(got.count), got.margin));
    }
  }
}

TEST(ShadowReceivers, CornersAndWidening) {
  const Camera camera = start_camera();
  const float t = std::tan(camera.fov_y / 2.0f);
  const auto corners = slice_corners(camera, 2.0f, 1.0f, 4.0f);
  const dmat4 inverse = glm::inverse(view_of(camera));
  std::size_t i = 0;
  // Fixes the order of the corners: the near four before the far four, then bottom before top,
  // then left before right. The `i++` below depends on it.
  for (const float z : {1.0f, 4.0f})
    for (const float sy : {-1.0f, 1.0f})
      for (const float sx : {-1.0f, 1.0f}) {
        const dvec4 want = inverse * dvec4(sx * 2.0 * t * z, sy * t * z, -z, 1.0);
        EXPECT_NEAR(glm::length(dvec3(corners[i++]) - dvec3(want)), 0.0, 1e-5) << i;
      }
  const std::array<glm::vec4, 6> planes = {glm::vec4(1, 0, 0, 0), glm::vec4(-1, 0, 0, 2), glm::vec4(0, 1, 0, 1),
                                           glm::vec4(0, -1, 0, 1), glm::vec4(0, 0, 1, 0), glm::vec4(0, 0, -1, 3)};
  const auto wide = widen_planes(planes, 0.5f, 2.0f);
  for (std::size_t p = 0; p < 5; ++p) EXPECT_EQ(wide[p].w, planes[p].w + 0.5f);
  // The far plane gets the common widening and its own extra: 3 + 0.5 + 2 = 5.5.
  EXPECT_EQ(wide[5].w, 5.5f);
  // The planes form a box with x in 0..2, y in -1..1 and z in 0..3. The closest either point comes
  // to a side is exactly 0.5 m, so a margin of 0.5 still passes and 0.51 does not: the limit is
  // inclusive.
  const std::array<glm::vec3, 2> inside = {glm::vec3(0.5f, 0, 1), glm::vec3(1.5f, 0.5f, 2)};
  struct Case {
    float margin;
    bool want;
  };
  for (const Case& c : {Case{0.5f, true}, Case{0.51f, false}, Case{0.0f, true}}) {
    EXPECT_EQ(corners_inside(inside, planes, c.margin), c.want) << c.margin;
  }
}

// ---- Validity ----

TEST(ShadowValidity, AKeptCascadeServesUntilTheLightTheLevelsOrTheCameraChange) {
  SunShadows s;
  const Camera camera = start_camera();
  plan_update(s, 2, 12, camera, ASPECT, sun(), 1.0f, 600.0f, {});
  Camera turned_away = camera;
  // Three times the 0.1 rad by which the receiver planes are widened.
  turned_away.yaw += 0.3f;
  struct Case {
    const char* what;
    Camera camera;
    glm::vec3 light;
    float lod, eye;
    // Validity by cascade. The light rows bracket the angle each one tolerates: below 0.001 rad
    // for cascade 0, then between 0.001 and 0.002, 0.002 and 0.005, and 0.005 and 0.007.
    std::array<bool, 4> valid;
  };
  const Case cases[] = {
      {"nothing changed", camera, sun(), 1.0f, 600.0f, {true, true, true, true}},
      {"the light turned 0.001 rad", camera, turned(sun(), 0.001f), 1.0f, 600.0f, {false, true, true, true}},
      {"the light turned 0.002 rad", camera, turned(sun(), 0.002f), 1.0f, 600.0f, {false, false, true, true}},
      {"the light turned 0.005 rad", camera, turned(sun(), 0.005f), 1.0f, 600.0f, {false, false, false, true}},
      {"the light turned 0.007 rad", camera, turned(sun(), 0.007f), 1.0f, 600.0f, {false, false, false, false}},
      {"another LOD threshold", camera, sun(), 2.0f, 600.0f, {false, false, false, false}},
      {"another eye LOD scale", camera, sun(), 1.0f, 601.0f, {false, false, false, false}},
      {"the camera turned away", turned_away, sun(), 1.0f, 600.0f, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k) {
      EXPECT_EQ(cascade_still_valid(s, k, c.camera, ASPECT, unit(c.light), c.lod, c.eye), c.valid[k]) << c.what << ", " << k;
    }
  }
  s.records[2].reset();
  EXPECT_FALSE(cascade_still_valid(s, 2, camera, ASPECT, unit(sun()), 1.0f, 600.0f)) << "without a record";
  EXPECT_NEAR(light_angle(sun(), turned(sun(), 0.004f)), 0.004f, 1e-6f);
  EXPECT_EQ(light_angle(sun(), sun()), 0.0f);
  // The length of the vectors must not enter into the angle, and equal directions must give
  // exactly zero, not a rounding remainder.
  EXPECT_EQ(light_angle(sun() * 4.0f, sun()), 0.0f);
}

// ---- Choice, turn and stamps, frame by frame ----

struct Frame {
  const char* what;
  glm::vec3 light;
  bool redraw_all_flags = false;
  bool redraw_all_now = false;
  // Overrides the last stamp handed out before the frame runs, to get near the end of the round
  // without drawing hundreds of maps.
  std::optional<std::uint32_t> stamp_before;
  std::array<bool, 4> drawn;
  // Packed in drawing order, not indexed by cascade: for cascades 0 and 2 drawn, the first two
  // entries are theirs.
  std::array<std::uint32_t, 4> stamps;  // of the drawn views
  std::uint64_t next_in_turn;
  bool restarted = false;
};

TEST(ShadowChoice, CascadesTurnsAndStampsOverFrames) {
  const glm::vec3 l0 = sun();
  // The rows share one state, so their order matters. After every map is asked for, cascades 0 and
  // 2 are drawn at once while 3 and 1 keep their redraw flags, which is why the next two frames
  // draw them under an unchanged light.
  const Frame frames[] = {
      {"the first frame draws all four", l0, false, false, {}, {1, 1, 1, 1}, {1, 2, 3, 4}, 2},
      {"nothing changed", l0, false, false, {}, {0, 0, 0, 0}, {}, 2},
      {"a small turn of the light", turned(l0, 0.001f), false, false, {}, {1, 0, 0, 0}, {5}, 2},
      // Cascade 1 is stale too, but the turn looks at 2 and 3 first.
      {"a larger turn", turned(l0, 0.002f), false, false, {}, {1, 1, 0, 0}, {6, 7}, 2},
      {"every kept map asked for again", turned(l0, 0.002f), true, false, {}, {1, 0, 1, 0}, {8, 9}, 3},
      {"the rest in turn: 3", turned(l0, 0.002f), false, false, {}, {0, 0, 0, 1}, {10}, 1},
      {"the rest in turn: 1", turned(l0, 0.002f), false, false, {}, {0, 1, 0, 0}, {11}, 2},
      {"all served", turned(l0, 0.002f), false, false, {}, {0, 0, 0, 0}, {}, 2},
      {"all at once with every map valid draws none", turned(l0, 0.002f), false, true, {}, {0, 0, 0, 0}, {}, 2},
      {"all at once, every map asked for", turned(l0, 0.002f), true, true, {}, {1, 1, 1, 1}, {12, 13, 14, 15}, 3},
      {"stamps near the end of the round", turned(l0, 0.02f), false, true, 250u, {1, 1, 1, 1}, {251, 252, 253, 254}, 1},
      // 0.005 rad from the last records: cascade 3 still serves.
      {"past the end, a new round", turned(turned(l0, 0.02f), 0.005f), false, true, 253u, {1, 1, 1, 0}, {1, 2, 3},
       2, true},
  };
  SunShadows s;
  s.speck_texels = 2.0f;
  const Camera camera = start_camera();
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.what);
    if (f.redraw_all_flags) s.redraw.fill(true);
    s.redraw_all_now = f.redraw_all_now;
    // With 253 as the last stamp, three maps would need 254, 255 and 256; the last does not fit,
    // so the whole frame starts again at 1.
    if (f.stamp_before) s.stamp = *f.stamp_before;
    const ShadowPlan plan = plan_update(s, 2, 12, camera, ASPECT, f.light, 1.0f, 600.0f, {});
    EXPECT_EQ(plan.result.drawn, f.drawn);
    EXPECT_EQ(plan.result.stamps_restarted, f.restarted);
    EXPECT_EQ(s.next_in_turn, f.next_in_turn);
    // The request for drawing all at once lasts for one update, even when every map was valid and
    // nothing was drawn.
    EXPECT_FALSE(s.redraw_all_now);
    std::vector<std::uint32_t> slots, stamps;
    for (const auto& [slot, view] : plan.views) {
      slots.push_back(slot);
      stamps.push_back(view.stamp);
    }
    std::vector<std::uint32_t> want_slots, want_stamps;
    std::size_t n = 0;
    for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k) {
      if (!f.drawn[k]) continue;
      want_slots.push_back(2 + k);
      want_stamps.push_back(f.stamps[n++]);
      EXPECT_FALSE(s.redraw[k]) << "a drawn cascade's redraw flag is cleared";
    }
    EXPECT_EQ(slots, want_slots);
    EXPECT_EQ(stamps, want_stamps);
    EXPECT_EQ(s.stamp, want_stamps.empty() ? s.stamp : want_stamps.back());
  }
}

// Cascade 0 is outside the rotation. The others go round as 1, 2, 3, starting at `next`, and the
// first stale one found is drawn: with next = 2 and just cascade 1 stale, the search passes 2 and
// 3, draws 1 and leaves 2 as the next.
TEST(ShadowChoice, StaleOuterCascadesTakeTurnsWhileCascadeZeroIsDrawnWheneverStale) {
  struct Row {
    std::array<bool, 4> stale, recorded;
    std::uint64_t next;
    // Draws every stale cascade in one go; the turn still moves on by a single pick, from 1 to 2
    // in the last row, and not past everything drawn.
    bool all_now;
    std::array<bool, 4> drawn;
    std::uint64_t next_after;
  };
  const Row rows[] = {
      {{1, 1, 1, 1}, {1, 1, 1, 1}, 1, false, {1, 1, 0, 0}, 2},
      {{0, 1, 1, 1}, {1, 1, 1, 1}, 2, false, {0, 0, 1, 0}, 3},
      {{1, 1, 1, 1}, {1, 1, 1, 1}, 3, false, {1, 0, 0, 1}, 1},
      {{0, 0, 0, 0}, {1, 1, 1, 1}, 3, false, {0, 0, 0, 0}, 3},
      {{0, 1, 0, 0}, {1, 1, 1, 1}, 2, false, {0, 1, 0, 0}, 2},
      // A cascade never drawn is drawn at once, besides the one in turn.
      {{1, 1, 1, 1}, {1, 0, 1, 0}, 2, false, {1, 1, 1, 1}, 3},
      {{0, 1, 1, 0}, {1, 1, 1, 1}, 1, true, {0, 1, 1, 0}, 2},
  };
  for (const Row& r : rows) {
    const CascadeChoice c = choose_cascades(r.stale, r.recorded, r.next, r.all_now);
    EXPECT_EQ(c.drawn, r.drawn) << "next " << r.next;
    EXPECT_EQ(c.next_in_turn, r.next_after) << "next " << r.next;
  }
}

// Stamps run from 1 to 255. A frame's stamps never straddle the end: 254 plus one map gives 255,
// but 253 plus three maps restarts the round at 1, 2, 3. Drawing nothing at 255 restarts nothing.
TEST(ShadowChoice, StampsFollowOnOrStartARound) {
  struct Row {
    std::uint32_t stamp;
    std::array<bool, 4> drawn;
    // Indexed by cascade, with 0 for those not drawn.
    std::array<std::uint32_t, 4> of;
    bool restarted;
    std::uint32_t last;
  };
  const Row rows[] = {
      {0, {1, 1, 1, 1}, {1, 2, 3, 4}, false, 4},   {250, {1, 1, 1, 1}, {251, 252, 253, 254}, false, 254},
      {253, {1, 0, 1, 1}, {1, 0, 2, 3}, true, 3},  {254, {0, 0, 0, 1}, {0, 0, 0, 255}, false, 255},
      {255, {0, 1, 0, 0}, {0, 1, 0, 0}, true, 1},  {255, {0, 0, 0, 0}, {0, 0, 0, 0}, false, 255},
  };
  for (const Row& r : rows) {
    const Stamps s = hand_out_stamps(r.stamp, r.drawn);
    EXPECT_EQ(s.of, r.of) << r.stamp;
    EXPECT_EQ(s.restarted, r.restarted) << r.stamp;
    EXPECT_EQ(s.last, r.last) << r.stamp;
  }
}

// ---- The drawn views ----

TEST(ShadowViews, ACascadeViewCarriesItsFitEyeAndReceivers) {
  SunShadows s;
  s.speck_texels = 1.5f;
  const Camera camera = start_camera();
  // Any length: the cascades take the unit vector.
  const glm::vec3 given = sun() * 2.0f;
  // Computed with the same division as the update, so that the exact comparisons of matrices and
  // directions below can hold bit for bit.
  const glm::vec3 light = given / glm::length(given);
  const ShadowPlan plan = plan_update(s, 2, 12, camera, ASPECT, given, 1.25f, 640.0f, {});
  ASSERT_EQ(plan.views.size(), 4u);
  for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k) {
    SCOPED_TRACE(k);
    const CascadeFit fit = fit_cascade(camera, ASPECT, light, slice_near(camera, k), SPLITS[k]);
    const ReceiverBounds bounds = receiver_bounds(camera, ASPECT, light, k, fit.radius);
    const vg::PassView& v = plan.views[k].second;
    EXPECT_EQ(v.raster_view_proj, fit.view_proj);
    EXPECT_EQ(v.planes, vg::culling::frustum_planes(fit.view_proj));
    EXPECT_EQ(v.camera_position, fit.centre);
    EXPECT_EQ(v.viewport, glm::vec2(2048.0f));
    // Texels per metre across the map: a radius of 16 m gives 2048 / 32 = 64. The uniform's texel
    // size further down is the reciprocal.
    EXPECT_FLOAT_EQ(v.lod_scale, 2048.0f / (2.0f * fit.radius));
    EXPECT_EQ(v.lod_threshold, 1.25f);
    EXPECT_EQ(v.is_ortho, 1u);
    EXPECT_EQ(v.eye_position, camera.position);
    EXPECT_EQ(v.eye_lod_scale, 640.0f);
    // The outer cascades take the start of their blend and not the previous split, because they
    // already serve points from there on.
    EXPECT_EQ(v.eye_near, k == 0 ? camera.near : BLEND_STARTS[k - 1]);
    EXPECT_EQ(v.eye_light, light);
    EXPECT_EQ(s.records[k]->light, light);
    EXPECT_EQ(v.allow_software, vg::RASTER_SMALL_TO_SOFTWARE);
    EXPECT_EQ(v.receiver_plane_count, bounds.count);
    EXPECT_EQ(v.receiver_planes, bounds.planes);
    // A new state starts from stamp 0, so four maps drawn in order get 1 to 4.
    EXPECT_EQ(v.stamp, k + 1);
    EXPECT_EQ(v.masked_lists, 1u);
    EXPECT_EQ(v.speck_texels, 1.5f);
    EXPECT_EQ(v.instance_filter, vg::INSTANCES_STATIC);
    EXPECT_EQ(v.prefetch_radius, 0.0f);
    // What the uniform and the record keep.
    EXPECT_EQ(s.shadows.view_proj[k], fit.view_proj);
    EXPECT_FLOAT_EQ(s.shadows.texel_size[static_cast<int>(k)], 2.0f * fit.radius / 2048.0f);
    EXPECT_EQ(s.spheres[k], glm::vec4(fit.centre, fit.radius));
    ASSERT_TRUE(s.records[k]);
    EXPECT_EQ(s.records[k]->margin, bounds.margin);
    EXPECT_EQ(s.records[k]->lod_threshold, 1.25f);
    EXPECT_EQ(s.records[k]->eye_lod_scale, 640.0f);
  }
  EXPECT_EQ(s.shadows.moving, glm::vec4(0.0f));
  EXPECT_EQ(s.shadows.splits, glm::vec4(12.0f, 38.0f, 120.0f, 420.0f));
}

TEST(ShadowViews, ALightWithoutAUsableLengthDrawsNothingAndLeavesTheMaps) {
  SunShadows s;
  const Camera camera = start_camera();
  plan_update(s, 2, 12, camera, ASPECT, sun(), 1.0f, 600.0f, {});
  const Shadows before = s.shadows;
  const auto records = s.records;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The lengths are 0, NaN and infinity; dividing by any of them would put NaN or a zero direction
  // into the matrices.
  for (const glm::vec3 light : {glm::vec3(0.0f), glm::vec3(nan, 1.0f, 0.0f), glm::vec3(0.0f, inf, 0.0f)}) {
    s.redraw.fill(true);
    s.redraw_all_now = true;
    // A sphere is passed along so that the test also shows the moving layer stays empty without a
    // light.
    const std::array<float, 4> sphere = {0.0f, 1.0f, 0.0f, 1.0f};
    const ShadowPlan plan = plan_update(s, 2, 12, camera, ASPECT, light, 1.0f, 600.0f, std::span(&sphere, 1));
    EXPECT_TRUE(plan.views.empty());
    EXPECT_FALSE(plan.result.any_drawn());
    EXPECT_FALSE(plan.result.any_moving());
    // Compares the bytes of the whole uniform, so a change to the texel sizes or the moving flags
    // would show up as well.
    EXPECT_EQ(std::memcmp(&s.shadows, &before, sizeof before), 0) << "the uniform keeps its matrices";
    for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k) EXPECT_EQ(s.records[k]->view_proj, records[k]->view_proj);
    EXPECT_EQ(s.redraw, (std::array<bool, 4>{true, true, true, true})) << "the requests wait for a light";
  }
}

// ---- The moving layer ----

// A sphere placed at clip (x, y, z) of cascade k's map.
std::array<float, 4> at_clip(const SunShadows& s, std::uint32_t k, glm::vec3 clip, float radius) {
  // Goes back through the cascade's own matrix, which lets the cases below be stated as offsets
  // from the edges of its map.
  const glm::vec4 world = glm::inverse(s.shadows.view_proj[k]) * glm::vec4(clip, 1.0f);
  return {world.x / world.w, world.y / world.w, world.z / world.w, radius};
}

TEST(ShadowMoving, ASphereTouchesACascadeInsideItsMapAndReceivers) {
  SunShadows s;
  const Camera camera = start_camera();
  plan_update(s, 2, 12, camera, ASPECT, sun(), 1.0f, 600.0f, {});
  // The receiver plane case is added only when its sphere still lands inside the map; this count
  // proves at the end that it was reached at least once.
  int beyond_receivers = 0;
  for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k) {
    SCOPED_TRACE(k);
    const float rho = s.spheres[k].w;
    const float depth = 900.0f + 2.0f * rho;
    const float r = 0.05f * rho;
    const CascadeRecord& record = *s.records[k];
    // The slice's own middle, 0.7 of the way out, lies inside every receiver plane.
    const glm::vec3 middle = camera.position + frame::camera_forward(camera.yaw, camera.pitch) *
                                                   (0.3f * blend_start(camera, k) + 0.7f * SPLITS[k]);
    const glm::vec4 mid_clip = s.shadows.view_proj[k] * glm::vec4(middle, 1.0f);
    // Along the light from the middle: the first receiver plane's outside.
    std::optional<glm::vec4> outside_plane;
    for (std::uint64_t i = 0; i < record.receiver_plane_count; ++i) {
      // Later matches overwrite earlier ones, so the last such plane is used. Leaning more than
      // 0.2 towards the sun keeps the division below from stretching the shift beyond five times
      // `beyond`.
      if (glm::dot(glm::vec3(record.receiver_planes[i]), sun()) > 0.2f) outside_plane = record.receiver_planes[i];
    }
    struct Case {
      const char* what;
      std::array<float, 4> sphere;
      // Within the receiver planes too (unset: the map's bounds alone are tested).
      std::optional<bool> touches;
      bool touches_ignoring_receivers;
    };
    // In clip units the radius is r / rho = 0.05 across the map and r / depth along it. A centre
    // at y = 1.025 therefore reaches in by half its radius, while one at 1.1 stays a full radius
    // clear of the edge.
    std::vector<Case> cases = {
        {"in the slice", {middle.x, middle.y, middle.z, r}, true, true},
        {"off the side, reaching in", at_clip(s, k, {mid_clip.x, 1.0f + 0.5f * r / rho, mid_clip.z}, r), {}, true},
        {"off the side", at_clip(s, k, {mid_clip.x, 1.0f + 2.0f * r / rho, mid_clip.z}, r), false, false},
        {"past the far side", at_clip(s, k, {mid_clip.x, mid_clip.y, 1.0f + 2.0f * r / depth}, r), false, false},
        {"before the light side", at_clip(s, k, {mid_clip.x, mid_clip.y, -2.0f * r / depth}, r), false, false},
    };
    if (outside_plane) {
      // Far beyond that plane, away from the light: it shadows nothing the cascade serves.
      const glm::vec3 n(*outside_plane);
      const float beyond = glm::dot(n, middle) + outside_plane->w + 3.0f * r;
      // Moving against the light by this much lowers the distance to the plane by `beyond`, so the
      // centre ends up 3 * r outside and the sphere clears the plane by two radii.
      const glm::vec3 c = middle - sun() * (beyond / glm::dot(n, sun()));
      const glm::vec4 clip = s.shadows.view_proj[k] * glm::vec4(c, 1.0f);
      // The sphere has to stay inside the map, otherwise the map's bounds would reject it too and
      // the case would say nothing about the receiver planes.
      if (std::abs(clip.x) < 1.0f && std::abs(clip.y) < 1.0f && clip.z > 0.0f && clip.z < 1.0f) {
        cases.push_back({"outside a receiver plane", {c.x, c.y, c.z, r}, false, true});
        ++beyond_receivers;
      }
    }
    for (const Case& c : cases) {
      const std::array<float, 4> one[] = {c.sphere};
      if (c.touches) {
        EXPECT_EQ(moving_touches(s, k, one, true), *c.touches) << c.what;
      }
      EXPECT_EQ(moving_touches(s, k, one, false), c.touches_ignoring_receivers) << c.what;
    }
    EXPECT_FALSE(moving_touches(s, k, {}, true)) << "no spheres";
  }
  EXPECT_GT(beyond_receivers, 0);
  s.records[1].reset();
  // Sits at the centre of the cascade's own sphere, so the missing record alone can be the reason
  // for the refusal.
  const std::array<float, 4> centre[] = {{s.spheres[1].x, s.spheres[1].y, s.spheres[1].z, 1.0f}};
  EXPECT_FALSE(moving_touches(s, 1, centre, false)) << "a cascade never drawn";
}

TEST(ShadowMoving, TheUnionViewHoldsEveryTouchedCascadesSphere) {
  const std::vector<glm::vec4> spheres = {{1, 2, 3, 4}, {-20, 5, 10, 12}, {60, -3, -40, 30}};
  for (const glm::vec3 light : {sun(), glm::vec3(0, 1, 0), glm::normalize(glm::vec3(-0.2f, 0.3f, -0.9f))}) {
    const UnionView u = union_view(light, spheres);
    // Taken from the smallest sphere, radius 4 and so 8 m across, which gives the finest detail
    // any of the touched cascades needs.
    EXPECT_FLOAT_EQ(u.lod_scale, 1024.0f / 8.0f);
    const glm::vec4 middle = u.view_proj * glm::vec4(u.point, 1.0f);
    EXPECT_NEAR(middle.x, 0.0f, 1e-5f);
    EXPECT_NEAR(middle.y, 0.0f, 1e-5f);
    const auto [r, up] = light_basis(light);
    // Starts inside out, so the first point projected replaces both ends.
    glm::vec3 low(1e9f), high(-1e9f);
    for (const glm::vec4& s : spheres) {
      for (const glm::vec3 d : {r, up}) {
        for (const float side : {-1.0f, 1.0f}) {
          const glm::vec4 clip = u.view_proj * glm::vec4(glm::vec3(s) + side * s.w * d, 1.0f);
          low = glm::min(low, glm::vec3(clip));
          high = glm::max(high, glm::vec3(clip));
        }
      }
      // From 900 m before the sphere towards the light to two radii past its centre.
      for (const float along : {900.0f + 0.0f, -2.0f * s.w}) {
        const glm::vec4 clip = u.view_proj * glm::vec4(glm::vec3(s) + along * light, 1.0f);
        low.z = std::min(low.z, clip.z);
        high.z = std::max(high.z, clip.z);
      }
    }
    // The box is the spheres' bounds exactly.
    EXPECT_NEAR(low.x, -1.0f, 1e-5f);
    EXPECT_NEAR(high.x, 1.0f, 1e-5f);
    EXPECT_NEAR(low.y, -1.0f, 1e-5f);
    EXPECT_NEAR(high.y, 1.0f, 1e-5f);
    EXPECT_NEAR(low.z, 0.0f, 1e-5f);
    EXPECT_NEAR(high.z, 1.0f, 1e-5f);
  }
}

TEST(ShadowMoving, TouchedQuartersGetTheirViewsAndAUnionCullUpTo2048Spheres) {
  const Camera camera = start_camera();
  struct Case {
    std::size_t count;
    bool union_view;
  };
  for (const Case& c : {Case{1, true}, Case{2048, true}, Case{2049, false}}) {
    SCOPED_TRACE(c.count);
    SunShadows s;
    // Draws the four kept maps first, so the second update finds them valid and its plan holds
    // nothing but the moving layer.
    plan_update(s, 2, 12, camera, ASPECT, sun(), 1.0f, 600.0f, {});
    // Near cascade 1's middle only: past cascade 0's far side.
    const glm::vec3 near1 = camera.position + frame::camera_forward(camera.yaw, camera.pitch) * 30.0f;
    // Copies of one sphere: the touched cascades are the same for each count, and just the limit
    // of 2048 decides whether the union view is added.
    std::vector<std::array<float, 4>> spheres(c.count, {near1.x, near1.y, near1.z, 0.2f});
    std::array<bool, 4> want{};
    for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k) want[k] = moving_touches(s, k, spheres, true);
    // Preconditions of the checks on `plan.views.front()`, which is taken to be cascade 1's view.
    ASSERT_FALSE(want[0]);
    ASSERT_TRUE(want[1]);
    const ShadowPlan plan = plan_update(s, 2, 12, camera, ASPECT, sun(), 1.0f, 600.0f, spheres);
    EXPECT_EQ(plan.result.moving, want);
    EXPECT_EQ(plan.result.moving_union, c.union_view);
    for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k) EXPECT_EQ(s.shadows.moving[static_cast<int>(k)], want[k] ? 1.0f : 0.0f);
    std::vector<std::uint32_t> slots;
    for (const auto& [slot, view] : plan.views) {
      slots.push_back(slot);
      EXPECT_EQ(view.instance_filter, vg::INSTANCES_MOVABLE);
      EXPECT_EQ(view.viewport, glm::vec2(1024.0f));
      EXPECT_EQ(view.allow_software, vg::RASTER_HARDWARE_ONLY);
      // Views of the moving layer take no number from the round of stamps, so they do not bring
      // its restart closer.
      EXPECT_EQ(view.stamp, 0u);
      EXPECT_EQ(view.receiver_plane_count, 0u);
      EXPECT_EQ(view.masked_lists, 1u);
      EXPECT_EQ(view.eye_near, camera.near);
      EXPECT_EQ(view.eye_position, camera.position);
    }
    std::vector<std::uint32_t> want_slots;
    for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k)
      if (want[k]) want_slots.push_back(12 + k);
    // The union view comes after the four slots the cascades may use, 12 to 15, and keeps slot 16
    // even when fewer cascades are touched.
    if (c.union_view) want_slots.push_back(16);
    EXPECT_EQ(slots, want_slots);
    const vg::PassView& quarter = plan.views.front().second;
    // The moving layer uses the matrix of the kept map unchanged, at 1024 texels instead of 2048,
    // so both layers cover the same ground.
    EXPECT_EQ(quarter.raster_view_proj, s.shadows.view_proj[1]);
    EXPECT_FLOAT_EQ(quarter.lod_scale, 1024.0f / (2.0f * s.spheres[1].w));
    if (c.union_view) {
      std::vector<glm::vec4> touched;
      // Gathers the spheres in cascade order for the touched cascades alone; the exact comparison
      // below needs the same input the update used.
      for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k)
        if (want[k]) touched.push_back(s.spheres[k]);
      const UnionView u = union_view(unit(sun()), touched);
      EXPECT_EQ(plan.views.back().second.raster_view_proj, u.view_proj);
      EXPECT_EQ(plan.views.back().second.camera_position, u.point);
    }
  }
}

}  // namespace
}  // namespace tarnwick::render::shadow
