// The character move: a capsule carried along the wanted translation by
// successive sweeps, keeping a small gap to what it touches, climbing steps
// and gentle slopes, sliding along walls and down steep slopes, and snapping
// down onto the ground it walks off.

#include <algorithm>
#include <cmath>
#include <glm/geometric.hpp>

#include "engine.h"

namespace tarnwick::physics {

namespace {

inline constexpr int MOST_SWEEPS = 20;
inline constexpr float SHORTEST_MOTION = 1e-5f;
// How far below the capsule's kept gap ground still counts as stood on.
inline constexpr float GROUND_TOLERANCE = 0.01f;

// The moves sweep the capsule grown by the offset, so that wherever the
// grown capsule touches, the real one keeps the offset's gap.
struct Mover {
  const Engine& engine;
  const ControllerSettings& s;
  const btConvexShape& shape;
  BodyHandle self;
  glm::vec3 up;
  Pose at;

  std::optional<Engine::SweepHit> sweep(const Pose& from, glm::vec3 dir, float length) const {
    return engine.sweep(shape, from, dir, length, self);
  }

  float slope(glm::vec3 normal) const { return std::acos(std::clamp(glm::dot(normal, up), -1.0f, 1.0f)); }

  // Ground the capsule stands on within reach below it: a surface it does
  // not slide down.
  std::optional<Engine::SweepHit> ground_within(float reach) const {
    auto hit = sweep(at, -up, reach);
    if (hit && slope(hit->normal) < s.min_slope_slide) return hit;
    return std::nullopt;
  }

  // Climbing onto an obstacle no higher than the step height whose top is
  // free for the least width past the point met and not too steep.
  bool try_step(const Engine::SweepHit& hit, glm::vec3 remaining) {
    if (!s.autostep || slope(hit.normal) <= s.max_slope_climb) return false;
    if (!s.autostep_onto_dynamic && engine.is_dynamic(hit.object)) return false;
    const glm::vec3 horizontal = remaining - up * glm::dot(remaining, up);
    const float along = glm::length(horizontal);
    if (along < SHORTEST_MOTION) return false;
    const glm::vec3 dir = horizontal / along;
    const float most = s.autostep_height;
    // Far enough that the capsule's axis stands the least width beyond the
    // point it met.
    const float reach = std::max(glm::dot(hit.point - at.translation, dir), 0.0f) + s.autostep_min_width;

    if (sweep(at, up, most)) return false;
    Pose raised = at;
    raised.translation += up * most;
    if (sweep(raised, dir, reach)) return false;
    Pose ahead = raised;
    ahead.translation += dir * reach;
    auto floor = sweep(ahead, -up, most);
    if (!floor || slope(floor->normal) > s.max_slope_climb) return false;
    const float lift = most - floor->distance;
    if (!(lift > 0.0f)) return false;
    at.translation += up * lift;
    return true;
  }

  // What is left of the motion after meeting a surface.
  glm::vec3 slide(glm::vec3 n, glm::vec3 remaining) const {
    if (!s.slide) return glm::vec3(0.0f);
    const auto project = [&](glm::vec3 v) {
      const float d = glm::dot(v, n);
      return d < 0.0f ? v - n * d : v;
    };
    const float vertical = glm::dot(remaining, up);
    const glm::vec3 rv = up * vertical;
    const glm::vec3 rh = remaining - rv;
    const float angle = slope(n);

    glm::vec3 h;
    if (angle <= s.max_slope_climb) {
      h = project(rh);  // walks up a gentle slope
    } else {
      // Too steep to climb: the walk only slides along it sideways.
      glm::vec3 nh = n - up * glm::dot(n, up);
      const float len = glm::length(nh);
      if (len > 1e-6f) {
        nh /= len;
        const float d = glm::dot(rh, nh);
        h = d < 0.0f ? rh - nh * d : rh;
      } else {
        h = rh;
      }
    }
    glm::vec3 v = project(rv);
    // Gravity does not drag the capsule down a slope it stands on.
    if (vertical < 0.0f && glm::dot(n, up) > 0.0f && angle < s.min_slope_slide) v = glm::vec3(0.0f);
    glm::vec3 out = h + v;
    if (glm::length(out) > SHORTEST_MOTION) out += n * s.normal_nudge;
    return out;
  }

  // Carries the capsule along the motion, sweep by sweep.
  void travel(glm::vec3 remaining, bool steps) {
    for (int i = 0; i < MOST_SWEEPS; ++i) {
      const float len = glm::length(remaining);
      if (!(len > SHORTEST_MOTION)) return;
      const glm::vec3 dir = remaining / len;
      auto hit = sweep(at, dir, len);
      if (!hit) {
        at.translation += remaining;
        return;
      }
      at.translation += dir * hit->distance;
      remaining -= dir * hit->distance;
      if (steps && try_step(*hit, remaining)) continue;
      remaining = slide(hit->normal, remaining);
    }
  }
};

}  // namespace

CharacterMove move_character(const Engine& engine, const ControllerSettings& settings, float radius, float half_height,
                             const Pose& start, glm::vec3 desired, BodyHandle self) {
  const float up_len = glm::length(settings.up);
  const btCapsuleShape grown(radius + std::max(settings.offset, 0.0f), 2.0f * half_height);
  Mover m{engine, settings, grown, self, up_len > 0.0f ? settings.up / up_len : glm::vec3(0.0f, 1.0f, 0.0f), start};
  const bool grounded_at_start = m.ground_within(GROUND_TOLERANCE).has_value();

  m.travel(desired, true);
  bool grounded = m.ground_within(GROUND_TOLERANCE).has_value();
  if (!grounded && grounded_at_start && settings.snap_to_ground) {
    // Down by at most the snap distance, sliding off any edge on the way,
    // kept only when it ends on ground.
    Mover trial = m;
    trial.travel(-trial.up * *settings.snap_to_ground, false);
    if (trial.ground_within(GROUND_TOLERANCE)) {
      m.at = trial.at;
      grounded = true;
    }
  }
  return CharacterMove{m.at.translation - start.translation, grounded};
}

}  // namespace tarnwick::physics
