#include "tarnwick/world/transform.h"

#include <algorithm>
#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/matrix.hpp>

#include "tarnwick/base/fatal.h"
#include "tarnwick/world/world.h"

namespace tarnwick::world::transform {

namespace {

struct Decomposed {
  glm::vec3 scale;
  glm::quat rotation;
  glm::vec3 translation;
};

Decomposed decompose(const glm::mat4& m) {
  glm::vec3 c0(m[0]), c1(m[1]), c2(m[2]);
  glm::vec3 s(glm::length(c0), glm::length(c1), glm::length(c2));
  if (glm::determinant(m) < 0.0f) s.x = -s.x;
  // A zero scale leaves its column as it is rather than dividing by zero.
  auto unit = [](glm::vec3 c, float len) { return len != 0.0f ? c / len : c; };
  glm::mat3 r(unit(c0, s.x), unit(c1, s.y), unit(c2, s.z));
  return Decomposed{s, glm::quat_cast(r), glm::vec3(m[3])};
}

glm::mat4 compose(glm::vec3 translation, glm::quat rotation, glm::vec3 scale) {
  const glm::mat3 r = glm::mat3_cast(rotation);
  glm::mat4 m(1.0f);
  m[0] = glm::vec4(r[0] * scale.x, 0.0f);
  m[1] = glm::vec4(r[1] * scale.y, 0.0f);
  m[2] = glm::vec4(r[2] * scale.z, 0.0f);
  m[3] = glm::vec4(translation, 1.0f);
  return m;
}

bool same(const glm::mat4& a, const glm::mat4& b) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (a[c][r] != b[c][r]) return false;
  return true;
}

glm::quat slerp_shorter(glm::quat from, glm::quat to, float t) {
  float d = glm::dot(from, to);
  if (d < 0.0f) {
    to = -to;
    d = -d;
  }
  if (d > 1.0f - 0x1p-23f) return glm::normalize(from * (1.0f - t) + to * t);
  const float angle = std::acos(d);
  const float s = std::sin(angle);
  return from * (std::sin((1.0f - t) * angle) / s) + to * (std::sin(t * angle) / s);
}

}  // namespace

glm::mat4 Transform::local_matrix() const { return compose(translation, rotation, scale); }

glm::mat4 GlobalTransform::interpolate(float t) const {
  if (t >= 1.0f) return current;
  if (same(current, previous)) return current;
  if (t <= 0.0f) return previous;
  const Decomposed a = decompose(previous);
  const Decomposed b = decompose(current);
  return compose(a.translation * (1.0f - t) + b.translation * t, slerp_shorter(a.rotation, b.rotation, t),
                 a.scale * (1.0f - t) + b.scale * t);
}

void propagate_transforms(World& world) {
  Scratch& s = world.transform_scratch_;
  ecs::Store& store = world.store_;

  s.records.clear();
  store.each<const Transform, ecs::Optional<const Parent>>([&](ecs::Entity e, const Transform& t, const Parent* p) {
    s.records.push_back(Scratch::Record{t.local_matrix(), e, p ? std::optional(p->entity) : std::nullopt});
  });
  const std::size_t n = s.records.size();

  std::size_t slots = 0;
  for (const Scratch::Record& r : s.records) slots = std::max<std::size_t>(slots, std::size_t{r.entity.index} + 1);
  s.slot_of_index.assign(slots, -1);
  for (std::size_t r = 0; r < n; ++r) s.slot_of_index[s.records[r].entity.index] = static_cast<std::int32_t>(r);

  s.parent_slots.assign(n, -1);
  for (std::size_t r = 0; r < n; ++r) {
    const std::optional<ecs::Entity>& parent = s.records[r].parent;
    if (!parent || !store.alive(*parent) || parent->index >= slots) continue;
    s.parent_slots[r] = s.slot_of_index[parent->index];
  }

  s.world_matrices.assign(n, glm::mat4(1.0f));
  s.marks.assign(n, 0);
  for (std::size_t r = 0; r < n; ++r) {
    s.stack.clear();
    auto current = static_cast<std::uint32_t>(r);
    while (s.marks[current] == 0) {
      s.marks[current] = 1;
      s.stack.push_back(current);
      const std::int32_t parent = s.parent_slots[current];
      if (parent < 0 || s.marks[parent] == 2) break;
      if (s.marks[parent] == 1) {
        // The link that closes a cycle is cut for this step.
        s.parent_slots[current] = -1;
        break;
      }
      current = static_cast<std::uint32_t>(parent);
    }
    while (!s.stack.empty()) {
      const std::uint32_t x = s.stack.back();
      s.stack.pop_back();
      const std::int32_t parent = s.parent_slots[x];
      s.world_matrices[x] =
          parent < 0 ? s.records[x].local : s.world_matrices[static_cast<std::size_t>(parent)] * s.records[x].local;
      s.marks[x] = 2;
    }
  }

  s.snaps_to_remove.clear();
  s.globals_to_remove.clear();
  s.globals_to_add.clear();
  store.each<const Transform, ecs::Optional<GlobalTransform>, ecs::Optional<const Snap>>(
      [&](ecs::Entity e, const Transform&, GlobalTransform* g, const Snap* snap) {
        const glm::mat4& m = s.world_matrices[static_cast<std::size_t>(s.slot_of_index[e.index])];
        if (g != nullptr) {
          g->previous = snap != nullptr ? m : g->current;
          g->current = m;
        } else {
          s.globals_to_add.emplace_back(e, m);
        }
        if (snap != nullptr) s.snaps_to_remove.push_back(e);
      });
  store.each<const GlobalTransform, ecs::Without<Transform>>(
      [&](ecs::Entity e, const GlobalTransform&) { s.globals_to_remove.push_back(e); });

  for (const auto& [e, m] : s.globals_to_add)
    if (!store.insert(e, GlobalTransform{m, m})) fatal("the entity was just queried");
  for (ecs::Entity e : s.snaps_to_remove)
    if (!store.remove<Snap>(e)) fatal("the entity was just queried");
  for (ecs::Entity e : s.globals_to_remove)
    if (!store.remove<GlobalTransform>(e)) fatal("the entity was just queried");
}

}  // namespace tarnwick::world::transform
