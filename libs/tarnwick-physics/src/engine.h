#pragma once
// The engine state behind PhysicsWorld, over Bullet. A "collider" here is
// either its own collision object (static colliders, sensors) or one child
// of its body's compound shape; sensors stay out of the dynamics world and
// their touches are found by contact tests after each engine step, only
// where a sensor or a body moved: their bounds sit in a tree of their own,
// so that a moved body meets only the sensors near it.

#include <BulletCollision/BroadphaseCollision/btDbvt.h>
#include <BulletCollision/CollisionDispatch/btInternalEdgeUtility.h>
#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>
#include <BulletCollision/CollisionShapes/btTriangleInfoMap.h>
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#include <btBulletCollisionCommon.h>
#include <btBulletDynamicsCommon.h>

#include <cmath>
#include <cstdint>
#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarnwick/physics/physics_world.h"

namespace tarnwick::physics {

class Shape {
 public:
  ShapeKind kind = ShapeKind::box;
  std::unique_ptr<btCollisionShape> shape;
  // Storage that the engine's mesh and height field read in place.
  std::vector<btScalar> vertices;
  std::vector<int> indices;
  std::vector<float> heights;
  std::unique_ptr<btTriangleIndexVertexArray> mesh;
  std::unique_ptr<btTriangleInfoMap> edges;

  ~Shape();
};

// Positions, sizes and offsets are used only when finite and within
// LARGEST_COORDINATE of the origin.
inline bool finite(float v) { return std::isfinite(v); }
inline bool finite(glm::vec3 v) { return finite(v.x) && finite(v.y) && finite(v.z); }
inline bool finite(glm::quat q) { return finite(q.x) && finite(q.y) && finite(q.z) && finite(q.w); }
inline bool within_bounds(float v) { return finite(v) && std::abs(v) <= LARGEST_COORDINATE; }
inline bool within_bounds(glm::vec3 v) { return within_bounds(v.x) && within_bounds(v.y) && within_bounds(v.z); }

// A rotation that can be used (finite, of some length), made unit.
inline std::optional<glm::quat> unit(glm::quat q) {
  if (!finite(q)) return std::nullopt;
  const float len = glm::length(q);
  if (!(len > 1e-6f)) return std::nullopt;
  return q / len;
}

inline btVector3 bt(glm::vec3 v) { return btVector3(v.x, v.y, v.z); }
inline btQuaternion bt(glm::quat q) { return btQuaternion(q.x, q.y, q.z, q.w); }
inline btTransform bt(const Pose& p) { return btTransform(bt(p.rotation), bt(p.translation)); }
inline glm::vec3 to_glm(const btVector3& v) { return glm::vec3(v.x(), v.y(), v.z()); }
inline glm::quat to_glm(const btQuaternion& q) { return glm::quat(q.w(), q.x(), q.y(), q.z()); }
inline Pose to_pose(const btTransform& t) { return Pose{to_glm(t.getRotation()), to_glm(t.getOrigin())}; }

struct ColliderRecord {
  SharedShape shape;
  // The collider's own object (static colliders and sensors); body
  // children live in the body's compound instead.
  std::unique_ptr<btCollisionObject> object;
  std::optional<BodyHandle> body;
  int child = -1;  // index in the body's compound
  Pose local;      // on the body (from its origin), or in the world
  float friction = 0.5f;
  float restitution = 0.0f;
  bool sensor = false;
  ColliderInfo info;
  btDbvtNode* leaf = nullptr;  // a sensor's bounds in the engine's sensor tree
};

struct BodyRecord {
  BodyType type = BodyType::dynamic;
  std::unique_ptr<btCompoundShape> compound;
  std::unique_ptr<btDefaultMotionState> motion;  // kinematic bodies: their target
  std::unique_ptr<btRigidBody> rigid;
  bool in_world = false;   // an empty compound stays out
  glm::vec3 centre{0.0f};  // centre of mass in the body's frame
  glm::vec3 inertia{0.0f};
  float mass = 0.0f;
  float linear_damping = 0.0f;
  float angular_damping = 0.0f;
  bool gravity = true;
  bool may_sleep = true;
  bool continuous = false;
  Pose next;  // kinematic target
  std::vector<ColliderHandle> colliders;
  // A body in the dynamics world as its sensor touches were last found:
  // its transform and its bounds in the broadphase.
  struct Seen {
    btTransform transform;
    btDbvtVolume bounds;
  };
  std::optional<Seen> seen;
};

// What a collision object in the dynamics world stands for.
struct ObjectTag {
  std::optional<BodyHandle> body;
  ColliderHandle collider;  // a static collider's own handle
};

struct BodySettings {
  BodyType type = BodyType::dynamic;
  Pose pose;
  float linear_damping = 0.0f;
  float angular_damping = 0.0f;
  bool gravity = true;
  bool may_sleep = true;
  bool continuous = false;
  std::optional<float> mass;  // dynamic bodies
  glm::vec3 centre{0.0f};
  std::optional<glm::vec3> inertia;  // else from the first collider
};

struct ColliderSettings {
  SharedShape shape;
  Pose local;
  float friction = 0.5f;
  float restitution = 0.0f;
  bool sensor = false;
  ColliderInfo info;
};

struct Engine {
  Engine();
  ~Engine();

  btDefaultCollisionConfiguration configuration;
  btCollisionDispatcher dispatcher{&configuration};
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &configuration};

  std::uint64_t next_id = 1;
  std::map<std::uint64_t, ColliderRecord> colliders;  // by handle, so in making order
  std::unordered_map<std::uint64_t, BodyRecord> bodies;
  std::unordered_map<const btCollisionObject*, ObjectTag> tags;
  // The bodies in the dynamics world (the engine's own list leaves out the
  // kinematic ones).
  std::map<std::uint64_t, BodyRecord*> in_world;
  // Pairs (lower handle first) with at least one sensor, touching after the
  // last engine step.
  std::set<std::pair<ColliderHandle, ColliderHandle>> touching;
  // The sensors' bounds; each leaf's data is its collider's entry in
  // `colliders`.
  btDbvt sensor_tree;
  // Bodies outside the dynamics world moved since touches were last found.
  std::unordered_set<std::uint64_t> moved_outside;
  // Kinematic bodies outside the dynamics world given a new target.
  std::unordered_set<std::uint64_t> targets;
  // Colliders removed since touches were last found.
  std::vector<ColliderHandle> gone;

  // ---- Building ----
  BodyHandle add_body(const BodySettings& settings, const std::vector<ColliderSettings>& colliders,
                      std::vector<ColliderHandle>& made);
  ColliderHandle add_static(const SharedShape& shape, const Pose& pose, float friction);
  void remove_body(BodyHandle body);

  BodyRecord* body(BodyHandle h);
  const BodyRecord* body(BodyHandle h) const;
  const ColliderRecord* collider(ColliderHandle h) const;

  // ---- Poses, in the body's own frame (not the centre of mass) ----
  Pose pose(const BodyRecord& b) const;
  void set_pose_now(BodyRecord& b, const Pose& p);
  void set_next(BodyRecord& b, const Pose& p);
  glm::vec3 linear_velocity(const BodyRecord& b) const;
  glm::vec3 angular_velocity(const BodyRecord& b) const;
  void set_velocities(BodyRecord& b, glm::vec3 linear, glm::vec3 angular);
  Pose collider_world_pose(const ColliderRecord& c) const;

  // ---- Stepping ----
  void step(float dt);
  // Sensor pairs touching now: the pairs of `touching` whose sensor and
  // other collider stayed where they were, and the pairs found anew for
  // what moved.
  std::set<std::pair<ColliderHandle, ColliderHandle>> find_touching();
  // Moves a sensor's object and its bounds to its body's pose.
  void place_sensor(std::pair<const std::uint64_t, ColliderRecord>& entry);

  // ---- Queries ----
  struct RayHit {
    float distance = 0.0f;
    glm::vec3 normal{0.0f};
    const btCollisionObject* object = nullptr;
  };
  enum class RayFilter { solid, terrain_only };
  std::optional<RayHit> cast_ray(glm::vec3 origin, glm::vec3 direction, float length, RayFilter filter,
                                 std::optional<BodyHandle> excluded) const;

  struct SweepHit {
    float distance = 0.0f;
    glm::vec3 normal{0.0f};  // faces the moving shape
    glm::vec3 point{0.0f};   // where it touched
    const btCollisionObject* object = nullptr;
  };
  // The first hit of the shape moved from `from` along the unit direction,
  // leaving out one body and any hit the motion leaves rather than enters.
  std::optional<SweepHit> sweep(const btConvexShape& shape, const Pose& from, glm::vec3 direction, float length,
                                std::optional<BodyHandle> excluded) const;
  bool is_dynamic(const btCollisionObject* object) const;

  ColliderHandle new_collider_handle() { return ColliderHandle{next_id++}; }
};

// The character move of one step: the translation made and whether the
// capsule stands on ground at the end.
struct CharacterMove {
  glm::vec3 translation{0.0f};
  bool grounded = false;
};
// The capsule (radius, half segment) starts at `start`, its centre's pose.
CharacterMove move_character(const Engine& engine, const ControllerSettings& settings, float radius, float half_height,
                             const Pose& start, glm::vec3 desired, BodyHandle self);

}  // namespace tarnwick::physics
