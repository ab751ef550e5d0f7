/*
 * Answers queries about ground, bodies and colliders, teleports entities, and turns source
 * geometry into fixed colliders, all over the one Engine that the world owns. Building checks its
 * input before anything reaches the engine, packs a Bullet shape into a shared Shape and hands it
 * with a pose to add_static, which gives back a handle. Scene shapes take two calls:
 * build_collision_shapes bakes in the scale, then insert_static_collider places the result, so one
 * shape can serve many placements. Height queries and wheel probes both end in the engine's
 * cast_ray, with a filter and an optional body to pass through.
 */
#include "tarnwick/physics/physics_world.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <glm/geometric.hpp>
#include <map>

#include "engine.h"
#include "tarnwick/vehicle/vehicle_spec.h"
#include "tarnwick/world/world.h"

namespace tarnwick::physics {

namespace {

// Whether the points span a solid: four of them not in one plane. In double
// precision, since points may lie a million metres apart.
bool spans_volume(const std::vector<glm::vec3>& points) {
  // Finds the point furthest from the first, then the one furthest from the line through both,
  // then the greatest distance from the plane of those three. A stage that finds nothing beyond
  // the tolerance means the points share one spot, one line or one plane.
  if (points.size() < 4) return false;
  glm::dvec3 lo = points[0], hi = points[0];
  for (const glm::vec3& p : points) {
    lo = glm::min(lo, glm::dvec3(p));
    hi = glm::max(hi, glm::dvec3(p));
  }
  // Relative to the bounding box, so small and large shapes are judged alike: a diagonal of 10
  // gives 1e-8.
  const double tolerance = std::max(glm::length(hi - lo), 1e-30) * 1e-9;
  const glm::dvec3 a = points[0];
  std::size_t ib = 0;
  double best = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double d = glm::length(glm::dvec3(points[i]) - a);
    if (d > best) best = d, ib = i;
  }
  // Must come before the normalize below, which would divide a zero vector by its length and fill
  // the axis with NaN. The same holds for the check after the second search.
  if (best <= tolerance) return false;
  const glm::dvec3 ab = glm::normalize(glm::dvec3(points[ib]) - a);
  std::size_t ic = 0;
  best = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double d = glm::length(glm::cross(ab, glm::dvec3(points[i]) - a));
    if (d > best) best = d, ic = i;
  }
  if (best <= tolerance) return false;
  const glm::dvec3 n = glm::normalize(glm::cross(ab, glm::dvec3(points[ic]) - a));
  best = 0.0;
  for (const glm::vec3& p : points) best = std::max(best, std::abs(glm::dot(n, glm::dvec3(p) - a)));
  return best > tolerance;
}

}  // namespace

std::string format_vector(glm::vec3 v) {
  using vehicle::spec::format_number;
  return fmt::format("[{}, {}, {}]", format_number(v.x), format_number(v.y), format_number(v.z));
}

PhysicsWorld::PhysicsWorld() : engine_(std::make_unique<Engine>()) {}
// Defined where engine.h makes Engine a complete type, which its unique_ptr needs in order to
// delete it.
PhysicsWorld::~PhysicsWorld() = default;

namespace {

// The height of what the filter lets a ray straight down from the point
// meet, the body left out passed through.
std::optional<float> height_below(const Engine& engine, glm::vec3 point, Engine::RayFilter filter,
                                  std::optional<BodyHandle> leaving_out) {
  if (!within_bounds(point)) return std::nullopt;
  auto hit = engine.cast_ray(point, {0.0f, -1.0f, 0.0f}, HEIGHT_QUERY_REACH, filter, leaving_out);
  // Written as a negation so that a NaN distance is refused too. A hit at exactly the full reach
  // counts as none. From height 10, a hit at distance 3 gives 7.
  if (!hit || !(hit->distance < HEIGHT_QUERY_REACH)) return std::nullopt;
  return point.y - hit->distance;
}

}  // namespace

std::optional<float> PhysicsWorld::surface_height(glm::vec3 point) const {
  return height_below(*engine_, point, Engine::RayFilter::terrain_only, std::nullopt);
}

std::optional<float> PhysicsWorld::ground_height(glm::vec3 point) const {
  return height_below(*engine_, point, Engine::RayFilter::solid, std::nullopt);
}

std::optional<float> PhysicsWorld::ground_height(glm::vec3 point, Entity leaving_out) const {
  std::optional<BodyHandle> own;
  // An entity without a body leaves `own` empty, so the ray then leaves out nothing.
  if (const auto it = entity_bodies.find(leaving_out); it != entity_bodies.end()) own = it->second.body;
  return height_below(*engine_, point, Engine::RayFilter::solid, own);
}

std::optional<float> PhysicsWorld::lowest_ground() const {
  std::optional<float> lowest;
  for (const auto& [id, c] : engine_->colliders) {
    // Bodies move and sensors hold nothing up: only the fixed colliders.
    if (c.body || c.sensor || !c.object) continue;
    // The bottom of the world bounding box stands in for the collider's lowest point, so the
    // result may lie somewhat below the real surface. With no fixed collider it stays empty, not
    // zero.
    btVector3 lo, hi;
    c.object->getCollisionShape()->getAabb(c.object->getWorldTransform(), lo, hi);
    if (!std::isfinite(lo.y())) continue;
    lowest = lowest ? std::min(*lowest, lo.y()) : lo.y();
  }
  return lowest;
}

void PhysicsWorld::teleport(Entity entity, glm::vec3 translation) {
  auto it = entity_bodies.find(entity);
  if (it == entity_bodies.end()) return;
  if (!within_bounds(translation)) {
    messages.push_back(fmt::format("a teleport to {} is out of bounds, and was ignored", format_vector(translation)));
    return;
  }
  BodyEntry& entry = it->second;
  if (BodyRecord* b = engine_->body(entry.body)) {
    const Pose now = engine_->pose(*b);
    // Compares the target as well as the pose: a kinematic body may already stand at the place yet
    // still be on its way elsewhere.
    if (now.translation != translation || b->next.translation != translation) {
      // Both the current and the next pose move, so a kinematic body does
      // not travel back to its old target.
      engine_->set_pose_now(*b, Pose{now.rotation, translation});
    }
  }
  // Runs even if the body needed no move or was not found, so the entry agrees with the request. A
  // character also loses its vertical speed, or it would carry on a fall begun at the old place.
  entry.translation = translation;
  if (entry.character != CharacterState::none) entry.vertical_speed = 0.0f;
}

std::optional<BodyInfo> PhysicsWorld::body_info(BodyHandle handle) const {
  const BodyRecord* b = engine_->body(handle);
  if (!b) return std::nullopt;
  BodyInfo info;
  info.type = b->type;
  info.pose = engine_->pose(*b);
  info.linear_velocity = engine_->linear_velocity(*b);
  info.angular_velocity = engine_->angular_velocity(*b);
  // Only a kinematic body has a target of its own; for the others the current pose is reported.
  info.next = b->type == BodyType::kinematic ? b->next : info.pose;
  info.mass = b->mass;
  info.centre_of_mass = b->centre;
  info.inertia = b->inertia;
  info.linear_damping = b->linear_damping;
  info.angular_damping = b->angular_damping;
  info.gravity = b->gravity;
  info.may_sleep = b->may_sleep;
  info.continuous = b->continuous;
  info.sleeping = b->rigid->getActivationState() == ISLAND_SLEEPING;
  return info;
}

std::optional<ColliderInfo> PhysicsWorld::collider_info(ColliderHandle handle) const {
  const ColliderRecord* c = engine_->collider(handle);
  if (!c) return std::nullopt;
  return c->info;
}

bool PhysicsWorld::contains(ColliderHandle handle) const { return engine_->collider(handle) != nullptr; }

// ---- Static geometry --------------------------------------------------------

SharedShape build_collision_shapes(const asset::CollisionShape& source, glm::vec3 scale,
                                   std::vector<std::string>& messages) {
  // The scale goes into the points rather than the Bullet shape, so each distinct scale needs its
  // own build. A single point out of bounds rejects the whole shape.
  std::vector<glm::vec3> points;
  points.reserve(source.points.size());
  for (const auto& p : source.points) {
    const glm::vec3 scaled = glm::vec3(p[0], p[1], p[2]) * scale;
    if (!within_bounds(scaled)) {
      messages.emplace_back("a collision shape reaches too far out, and was left out");
      return nullptr;
    }
    points.push_back(scaled);
  }

  auto shape = std::make_shared<Shape>();
  if (source.convex) {
    if (!spans_volume(points)) {
      messages.push_back(fmt::format("no convex hull of {} points", points.size()));
      return nullptr;
    }
    auto hull = std::make_unique<btConvexHullShape>();
    // Passing false puts off the bounding box update, which recalcLocalAabb then does once for all
    // the points.
    for (const glm::vec3& p : points) hull->addPoint(bt(p), false);
    hull->recalcLocalAabb();
    hull->optimizeConvexHull();
    // The margin is added outside the hull, so it collides about 1 cm beyond its points.
    hull->setMargin(0.01f);
    shape->kind = ShapeKind::convex_hull;
    shape->shape = std::move(hull);
    return shape;
  }

  const auto refuse = [&](const std::string& why) {
    messages.push_back("a collision mesh was refused: " + why);
    return nullptr;
  };
  if (source.triangles.empty()) return refuse("it has no triangles");
  // Points that are the same are merged, so the mesh's edges connect.
  std::map<std::array<float, 3>, int> merged;
  // Maps each source point to its merged vertex: if points 0 and 3 coincide, remap[3] is 0. The
  // bounds check above has kept NaN out of the keys, which would break the map's ordering.
  std::vector<int> remap(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::array<float, 3> key{points[i].x, points[i].y, points[i].z};
    auto [it, inserted] = merged.try_emplace(key, static_cast<int>(shape->vertices.size() / 3));
    if (inserted) shape->vertices.insert(shape->vertices.end(), {points[i].x, points[i].y, points[i].z});
    remap[i] = it->second;
  }
  for (std::size_t t = 0; t < source.triangles.size(); ++t) {
    const auto& tri = source.triangles[t];
    // Checked before remap is read, and one bad index refuses the whole mesh instead of dropping
    // the triangle.
    for (std::uint32_t index : tri)
      if (index >= points.size())
        return refuse(fmt::format("triangle {} names point {}, but there are {} points", t, index, points.size()));
    const int a = remap[tri[0]], b = remap[tri[1]], c = remap[tri[2]];
    // Merging can give two corners the same vertex, and three distinct corners can still lie on
    // one line. Neither kind has an area or a usable normal, so both are skipped.
    if (a == b || b == c || a == c) continue;
    const glm::vec3 pa = points[tri[0]], pb = points[tri[1]], pc = points[tri[2]];
    if (!(glm::length(glm::cross(pb - pa, pc - pa)) > 0.0f)) continue;
    shape->indices.insert(shape->indices.end(), {a, b, c});
  }
  if (shape->indices.empty()) return refuse("every one of its triangles is degenerate");
  // Bullet keeps these pointers and reads the arrays in place. Both vectors must be complete by
  // now and must not grow afterwards, since a reallocation would leave the mesh reading freed
  // memory.
  shape->mesh = std::make_unique<btTriangleIndexVertexArray>(
      static_cast<int>(shape->indices.size() / 3), shape->indices.data(), static_cast<int>(3 * sizeof(int)),
      static_cast<int>(shape->vertices.size() / 3), shape->vertices.data(), static_cast<int>(3 * sizeof(btScalar)));
  auto mesh = std::make_unique<btBvhTriangleMeshShape>(shape->mesh.get(), true, true);
  // Records how neighbouring triangles meet, so that contacts on shared edges can be corrected and
  // bodies don't catch on seams. The mesh keeps a plain pointer to this map, so the Shape owns
  // both.
  shape->edges = std::make_unique<btTriangleInfoMap>();
  btGenerateInternalEdgeInfo(mesh.get(), shape->edges.get());
  shape->kind = ShapeKind::triangle_mesh;
  shape->shape = std::move(mesh);
  return shape;
}

std::optional<ColliderHandle> insert_static_collider(PhysicsWorld& world, const SharedShape& shape, Pose pose) {
  // build_collision_shapes has already reported why it returned null, so no second message is
  // added.
  if (!shape) return std::nullopt;
  const auto rotation = unit(pose.rotation);
  if (!rotation || !within_bounds(pose.translation)) {
    world.messages.push_back(fmt::format("a collision shape placed at {} is out of bounds, and was left out",
                                         format_vector(pose.translation)));
    return std::nullopt;
  }
  pose.rotation = *rotation;
  return world.engine().add_static(shape, pose, 0.5f);
}

std::optional<ColliderHandle> add_static_collider(PhysicsWorld& world, const asset::HeightField& grid) {
  const auto refuse = [&](const std::string& why) -> std::optional<ColliderHandle> {
    world.messages.push_back(
        fmt::format("a terrain grid of {} by {} samples {}, and was left out", grid.columns, grid.rows, why));
    return std::nullopt;
  };
  if (grid.columns < 2 || grid.rows < 2) return refuse("needs at least 2 along each side");
  // Multiplied in 64 bits, so that large sides can't wrap round and slip past the size checks.
  const std::uint64_t samples = std::uint64_t{grid.columns} * grid.rows;
  if (grid.heights.size() < samples)
    return refuse(fmt::format("holds only {} of its {} heights", grid.heights.size(), samples));
  if (samples > std::uint64_t{INT32_MAX}) return refuse("is too large");
  // There is one cell fewer than there are samples: 5 columns spaced 2 m apart span 8 m.
  const float width = static_cast<float>(grid.columns - 1) * grid.spacing_x;
  const float depth = static_cast<float>(grid.rows - 1) * grid.spacing_z;
  if (!(grid.spacing_x > 0.0f) || !(grid.spacing_z > 0.0f) || !within_bounds(grid.origin_x) ||
      !within_bounds(grid.origin_z) || !within_bounds(grid.origin_x + width) || !within_bounds(grid.origin_z + depth))
    return refuse(fmt::format(
        "at {} with cells of {} by {} m is out of bounds", format_vector({grid.origin_x, 0.0f, grid.origin_z}),
        vehicle::spec::format_number(grid.spacing_x), vehicle::spec::format_number(grid.spacing_z)));
  auto shape = std::make_shared<Shape>();
  // Copied because Bullet reads the heights in place and the grid may not outlive the collider.
  // Samples beyond columns times rows are ignored.
  shape->heights.assign(grid.heights.begin(), grid.heights.begin() + static_cast<std::ptrdiff_t>(samples));
  float lo = shape->heights[0], hi = shape->heights[0];
  for (float h : shape->heights) {
    if (!within_bounds(h)) return refuse("has a height that is not a number within 1000000 m");
    lo = std::min(lo, h);
    hi = std::max(hi, h);
  }
  auto field = std::make_unique<btHeightfieldTerrainShape>(static_cast<int>(grid.columns), static_cast<int>(grid.rows),
                                                           shape->heights.data(), lo, hi, 1, false);
  // Bullet sets samples one unit apart, so x and z stretch by the spacing, while the heights are
  // in metres already.
  field->setLocalScaling(btVector3(grid.spacing_x, 1.0f, grid.spacing_z));
  // No internal-edge fixing here: for a large grid it costs seconds at
  // load, and bodies rest on a height field well without it.
  shape->kind = ShapeKind::height_field;
  shape->shape = std::move(field);
  // The engine centres a height field on its height range as well as on
  // its area, so the collider is lifted by the range's middle.
  const Pose pose{glm::quat(1.0f, 0.0f, 0.0f, 0.0f),
                  {grid.origin_x + width * 0.5f, (lo + hi) * 0.5f, grid.origin_z + depth * 0.5f}};
  // With 5 columns 2 m apart from origin_x 10 and heights from -2 to 6, the pose has x = 14 and y
  // = 2. The highest sample lies 4 above the shape's middle, which brings it back to 6.
  return world.engine().add_static(shape, pose, 0.5f);
}

std::optional<ColliderHandle> add_blockers(PhysicsWorld& world, glm::vec3 position, glm::vec3 size, float yaw) {
  if (!within_bounds(position) || !within_bounds(size) || !std::isfinite(yaw) || !(size.x > 0.0f) || !(size.y > 0.0f) ||
      !(size.z > 0.0f)) {
    world.messages.push_back(fmt::format("a blocker at {} of size {} is out of bounds, and was left out",
                                         format_vector(position), format_vector(size)));
    return std::nullopt;
  }
  auto shape = std::make_shared<Shape>();
  shape->kind = ShapeKind::box;
  // Bullet takes half extents, so the box reaches half the size each way and `position` is its
  // centre.
  shape->shape = std::make_unique<btBoxShape>(bt(size * 0.5f));
  const Pose pose{glm::quat(std::cos(yaw * 0.5f), 0.0f, std::sin(yaw * 0.5f), 0.0f), position};
  const ColliderHandle h = world.engine().add_static(shape, pose, 0.5f);
  // add_static isn't told the box's size, so it is filled in afterwards for collider_info to
  // report.
  world.engine().colliders.at(h.id).info.half_extents = size * 0.5f;
  return h;
}

std::optional<GroundHit> WheelProbe::cast(glm::vec3 origin, glm::vec3 direction, float max_distance) const {
  auto hit = world_.engine().cast_ray(origin, direction, max_distance, Engine::RayFilter::solid, excluded_);
  if (!hit) return std::nullopt;
  GroundHit out;
  out.distance = hit->distance;
  // Turns the normal against the ray: a downward cast that meets a normal pointing down reports it
  // pointing up.
  out.normal = glm::dot(hit->normal, direction) > 0.0f ? -hit->normal : hit->normal;
  // Without a surface_at callback all ground counts as asphalt. Otherwise it is asked at the hit
  // point: 2 m straight down from height 5 is height 3.
  out.surface = world_.surface_at ? world_.surface_at(origin + direction * hit->distance) : GroundSurface::asphalt;
  return out;
}

void add_system(world::World& world, std::shared_ptr<PhysicsWorld> physics) {
  // The lambda holds a share of the physics world, which keeps it alive for as long as the
  // schedule keeps the system.
  world.schedule().add_system(1, "physics", [shared = std::move(physics)](world::World& w) { step(*shared, w); });
}

}  // namespace tarnwick::physics
