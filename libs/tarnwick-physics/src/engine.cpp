#include "engine.h"

#include <BulletCollision/BroadphaseCollision/btDbvtBroadphase.h>
#include <BulletCollision/CollisionDispatch/btManifoldResult.h>

#include <algorithm>
#include <cmath>

#include "tarnwick/base/fatal.h"

namespace tarnwick::physics {

namespace {

// Contacts on the inner edges of a mesh or height field keep the surface's
// own normal, so a body sliding over a flat surface does not bump.
bool fix_internal_edges(btManifoldPoint& cp, const btCollisionObjectWrapper* object0, int /*part0*/, int /*index0*/,
                        const btCollisionObjectWrapper* object1, int part1, int index1) {
  btAdjustInternalEdgeContacts(cp, object1, object0, part1, index1);
  return true;
}

// Contacts between two materials use the mean of their friction and of their
// restitution, so a material's value means the same on any ground.
btScalar mean_friction(const btCollisionObject* a, const btCollisionObject* b) {
  return (a->getFriction() + b->getFriction()) * btScalar(0.5);
}
btScalar mean_restitution(const btCollisionObject* a, const btCollisionObject* b) {
  return (a->getRestitution() + b->getRestitution()) * btScalar(0.5);
}

// The engine's damping is a share lost per second; ours is a rate.
btScalar damping_share(float rate) { return btScalar(1.0f - std::exp(-rate)); }

btTransform centre_transform(const Pose& p, glm::vec3 centre) {
  return btTransform(bt(p.rotation), bt(p.translation + p.rotation * centre));
}

}  // namespace

Shape::~Shape() = default;

Engine::Engine() {
  world.setGravity(btVector3(0.0f, -GRAVITY, 0.0f));
  // Only awake bodies' bounds are refreshed each step: a body at rest
  // keeps its place, and every move made from outside refreshes its own.
  world.setForceUpdateAllAabbs(false);
  gContactAddedCallback = fix_internal_edges;
  gCalculateCombinedFrictionCallback = mean_friction;
  gCalculateCombinedRestitutionCallback = mean_restitution;
}

Engine::~Engine() {
  for (auto& [id, b] : bodies)
    if (b.in_world) world.removeRigidBody(b.rigid.get());
  for (auto& [id, c] : colliders)
    if (c.object && !c.sensor) world.removeCollisionObject(c.object.get());
}

BodyRecord* Engine::body(BodyHandle h) {
  auto it = bodies.find(h.id);
  return it == bodies.end() ? nullptr : &it->second;
}
const BodyRecord* Engine::body(BodyHandle h) const {
  auto it = bodies.find(h.id);
  return it == bodies.end() ? nullptr : &it->second;
}
const ColliderRecord* Engine::collider(ColliderHandle h) const {
  auto it = colliders.find(h.id);
  return it == colliders.end() ? nullptr : &it->second;
}

BodyHandle Engine::add_body(const BodySettings& s, const std::vector<ColliderSettings>& list,
                            std::vector<ColliderHandle>& made) {
  const BodyHandle handle{next_id++};
  BodyRecord b;
  b.type = s.type;
  b.centre = s.type == BodyType::dynamic ? s.centre : glm::vec3(0.0f);
  b.linear_damping = s.linear_damping;
  b.angular_damping = s.angular_damping;
  b.gravity = s.gravity;
  b.may_sleep = s.may_sleep;
  b.continuous = s.continuous;
  b.next = s.pose;
  b.compound = std::make_unique<btCompoundShape>(true, static_cast<int>(list.size()));

  const ColliderSettings* first_solid = nullptr;
  for (const ColliderSettings& c : list) {
    const ColliderHandle ch = new_collider_handle();
    ColliderRecord r;
    r.shape = c.shape;
    r.body = handle;
    r.local = c.local;
    r.friction = c.friction;
    r.restitution = c.restitution;
    r.sensor = c.sensor;
    r.info = c.info;
    r.info.pose = c.local;
    r.info.body = handle;
    r.info.friction = c.friction;
    r.info.restitution = c.restitution;
    r.info.sensor = c.sensor;
    r.info.events = c.sensor;
    if (c.sensor) {
      r.object = std::make_unique<btCollisionObject>();
      r.object->setCollisionShape(c.shape->shape.get());
      r.object->setCollisionFlags(btCollisionObject::CF_NO_CONTACT_RESPONSE);
      tags[r.object.get()] = ObjectTag{handle, ch};
    } else {
      r.child = b.compound->getNumChildShapes();
      const btTransform child(bt(c.local.rotation), bt(c.local.translation - b.centre));
      b.compound->addChildShape(child, c.shape->shape.get());
      if (!first_solid) first_solid = &c;
    }
    colliders.emplace(ch.id, std::move(r));
    b.colliders.push_back(ch);
    made.push_back(ch);
  }

  btVector3 inertia(0, 0, 0);
  float mass = 0.0f;
  if (s.type == BodyType::dynamic) {
    mass = s.mass.value_or(1.0f);
    if (s.inertia) {
      inertia = bt(*s.inertia);
    } else if (first_solid) {
      first_solid->shape->shape->calculateLocalInertia(mass, inertia);
    }
  }
  b.mass = mass;
  b.inertia = to_glm(inertia);

  const btTransform start = centre_transform(s.pose, b.centre);
  if (s.type == BodyType::kinematic) b.motion = std::make_unique<btDefaultMotionState>(start);
  btRigidBody::btRigidBodyConstructionInfo info(mass, b.motion.get(), b.compound.get(), inertia);
  info.m_startWorldTransform = start;
  info.m_linearDamping = damping_share(s.linear_damping);
  info.m_angularDamping = damping_share(s.angular_damping);
  info.m_friction = first_solid ? first_solid->friction : 0.5f;
  info.m_restitution = first_solid ? first_solid->restitution : 0.0f;
  b.rigid = std::make_unique<btRigidBody>(info);
  b.rigid->setWorldTransform(start);
  b.rigid->setInterpolationWorldTransform(start);
  if (s.type == BodyType::kinematic) {
    b.rigid->setCollisionFlags(b.rigid->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
    // A kinematic body follows its target every step, so it is never put
    // to sleep by the engine.
    b.rigid->setActivationState(DISABLE_DEACTIVATION);
  } else if (!s.may_sleep) {
    b.rigid->setActivationState(DISABLE_DEACTIVATION);
  }
  if (!s.gravity) b.rigid->setFlags(b.rigid->getFlags() | BT_DISABLE_WORLD_GRAVITY);
  if (s.continuous && b.compound->getNumChildShapes() > 0) {
    btVector3 lo, hi;
    b.compound->getAabb(btTransform::getIdentity(), lo, hi);
    const btVector3 half = (hi - lo) * 0.5f;
    const float smallest = std::max(0.01f, std::min({half.x(), half.y(), half.z()}));
    b.rigid->setCcdMotionThreshold(smallest * 0.5f);
    b.rigid->setCcdSweptSphereRadius(smallest * 0.8f);
  }
  tags[b.rigid.get()] = ObjectTag{handle, {}};
  if (b.compound->getNumChildShapes() > 0) {
    world.addRigidBody(b.rigid.get());
    b.in_world = true;
    if (!s.gravity) b.rigid->setGravity(btVector3(0, 0, 0));
  }
  auto [it, inserted] = bodies.emplace(handle.id, std::move(b));
  if (it->second.in_world) in_world.emplace(handle.id, &it->second);
  for (ColliderHandle ch : it->second.colliders) {
    auto c = colliders.find(ch.id);
    if (c->second.object) place_sensor(*c);
  }
  if (!it->second.in_world) moved_outside.insert(handle.id);
  return handle;
}

ColliderHandle Engine::add_static(const SharedShape& shape, const Pose& pose, float friction) {
  const ColliderHandle ch = new_collider_handle();
  ColliderRecord r;
  r.shape = shape;
  r.local = pose;
  r.friction = friction;
  r.object = std::make_unique<btCollisionObject>();
  r.object->setCollisionShape(shape->shape.get());
  r.object->setWorldTransform(bt(pose));
  r.object->setFriction(friction);
  r.object->setRestitution(0.0f);
  int flags = btCollisionObject::CF_STATIC_OBJECT;
  if (shape->edges) flags |= btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK;
  r.object->setCollisionFlags(flags);
  r.info.shape = shape->kind;
  r.info.pose = pose;
  r.info.friction = friction;
  tags[r.object.get()] = ObjectTag{std::nullopt, ch};
  world.addCollisionObject(r.object.get(), btBroadphaseProxy::StaticFilter,
                           btBroadphaseProxy::AllFilter ^ btBroadphaseProxy::StaticFilter);
  // Marked asleep, as the engine marks its own static bodies: a pair of two
  // sleeping objects is skipped, so bodies resting on it cost nothing until
  // something wakes them.
  r.object->setActivationState(ISLAND_SLEEPING);
  colliders.emplace(ch.id, std::move(r));
  return ch;
}

void Engine::remove_body(BodyHandle h) {
  auto it = bodies.find(h.id);
  if (it == bodies.end()) return;
  BodyRecord& b = it->second;
  if (b.in_world) world.removeRigidBody(b.rigid.get());
  tags.erase(b.rigid.get());
  for (ColliderHandle ch : b.colliders) {
    auto c = colliders.find(ch.id);
    if (c == colliders.end()) continue;
    if (c->second.object) tags.erase(c->second.object.get());
    if (c->second.leaf) sensor_tree.remove(c->second.leaf);
    colliders.erase(c);
    gone.push_back(ch);
  }
  in_world.erase(h.id);
  moved_outside.erase(h.id);
  targets.erase(h.id);
  bodies.erase(it);
}

Pose Engine::pose(const BodyRecord& b) const {
  const btTransform& t = b.rigid->getWorldTransform();
  Pose p = to_pose(t);
  p.translation -= p.rotation * b.centre;
  return p;
}

void Engine::set_pose_now(BodyRecord& b, const Pose& p) {
  const btTransform t = centre_transform(p, b.centre);
  b.rigid->setWorldTransform(t);
  b.rigid->setInterpolationWorldTransform(t);
  if (b.motion) b.motion->setWorldTransform(t);
  b.next = p;
  if (b.in_world) world.updateSingleAabb(b.rigid.get());
  b.rigid->activate(true);
  for (ColliderHandle ch : b.colliders) {
    auto c = colliders.find(ch.id);
    if (c != colliders.end() && c->second.object) place_sensor(*c);
  }
  if (!b.in_world) {
    const std::uint64_t id = tags.at(b.rigid.get()).body->id;
    moved_outside.insert(id);
    targets.erase(id);
  }
}

void Engine::set_next(BodyRecord& b, const Pose& p) {
  b.next = p;
  if (b.motion) b.motion->setWorldTransform(centre_transform(p, b.centre));
  if (!b.in_world && b.type == BodyType::kinematic) targets.insert(tags.at(b.rigid.get()).body->id);
}

void Engine::place_sensor(std::pair<const std::uint64_t, ColliderRecord>& entry) {
  ColliderRecord& c = entry.second;
  c.object->setWorldTransform(bt(collider_world_pose(c)));
  btVector3 lo, hi;
  c.object->getCollisionShape()->getAabb(c.object->getWorldTransform(), lo, hi);
  btDbvtVolume bounds = btDbvtVolume::FromMM(lo, hi);
  if (c.leaf)
    sensor_tree.update(c.leaf, bounds);
  else
    c.leaf = sensor_tree.insert(bounds, &entry);
}

glm::vec3 Engine::linear_velocity(const BodyRecord& b) const { return to_glm(b.rigid->getLinearVelocity()); }
glm::vec3 Engine::angular_velocity(const BodyRecord& b) const { return to_glm(b.rigid->getAngularVelocity()); }

void Engine::set_velocities(BodyRecord& b, glm::vec3 linear, glm::vec3 angular) {
  const bool changed =
      to_glm(b.rigid->getLinearVelocity()) != linear || to_glm(b.rigid->getAngularVelocity()) != angular;
  b.rigid->setLinearVelocity(bt(linear));
  b.rigid->setAngularVelocity(bt(angular));
  if (changed) b.rigid->activate(true);
}

Pose Engine::collider_world_pose(const ColliderRecord& c) const {
  if (!c.body) return c.local;
  auto it = bodies.find(c.body->id);
  if (it == bodies.end()) return c.local;
  const Pose body = pose(it->second);
  return Pose{body.rotation * c.local.rotation, body.translation + body.rotation * c.local.translation};
}

void Engine::step(float dt) {
  // Kinematic bodies follow their targets every step.
  for (auto& [id, b] : in_world)
    if (b->type == BodyType::kinematic) b->rigid->activate(true);
  // A body outside the world moves to its target at once; one whose target
  // stayed is already there.
  for (std::uint64_t id : targets) {
    BodyRecord& b = bodies.at(id);
    const btTransform t = centre_transform(b.next, b.centre);
    b.rigid->setWorldTransform(t);
    b.rigid->setInterpolationWorldTransform(t);
    moved_outside.insert(id);
  }
  targets.clear();
  // A time step with no substeps: exactly one engine step of dt.
  world.stepSimulation(dt, 0);
}

namespace {

struct TouchCollector final : btCollisionWorld::ContactResultCallback {
  const Engine& engine;
  const btCollisionObject* sensor;
  ColliderHandle sensor_handle;
  std::optional<BodyHandle> sensor_body;
  std::set<std::pair<ColliderHandle, ColliderHandle>>& out;

  TouchCollector(const Engine& e, const btCollisionObject* s, ColliderHandle h, std::optional<BodyHandle> b,
                 std::set<std::pair<ColliderHandle, ColliderHandle>>& o)
      : engine(e), sensor(s), sensor_handle(h), sensor_body(b), out(o) {}

  bool needsCollision(btBroadphaseProxy* proxy) const override {
    const auto* object = static_cast<const btCollisionObject*>(proxy->m_clientObject);
    auto tag = engine.tags.find(object);
    // Sensors meet only dynamic and kinematic bodies, never static ground,
    // and never their own body.
    if (tag == engine.tags.end() || !tag->second.body) return false;
    return tag->second.body != sensor_body;
  }

  btScalar addSingleResult(btManifoldPoint& cp, const btCollisionObjectWrapper* a, int, int,
                           const btCollisionObjectWrapper* b, int, int) override {
    if (cp.getDistance() > 0.0f) return 0;
    const btCollisionObjectWrapper* other = a->getCollisionObject() == sensor ? b : a;
    auto tag = engine.tags.find(other->getCollisionObject());
    if (tag == engine.tags.end()) return 0;
    ColliderHandle other_handle = tag->second.collider;
    if (tag->second.body) {
      const BodyRecord* body = engine.body(*tag->second.body);
      if (!body) return 0;
      // The compound child that was touched; its body's first solid
      // collider when the engine does not say.
      for (ColliderHandle ch : body->colliders) {
        const ColliderRecord* c = engine.collider(ch);
        if (!c || c->sensor) continue;
        if (other_handle.id == 0) other_handle = ch;
        if (c->child == other->m_index) {
          other_handle = ch;
          break;
        }
      }
    }
    if (other_handle.id == 0 || other_handle == sensor_handle) return 0;
    out.insert(std::minmax(sensor_handle, other_handle));
    return 0;
  }
};

struct AnyTouch final : btCollisionWorld::ContactResultCallback {
  bool found = false;
  btScalar addSingleResult(btManifoldPoint& cp, const btCollisionObjectWrapper*, int, int,
                           const btCollisionObjectWrapper*, int, int) override {
    if (cp.getDistance() <= 0.0f) found = true;
    return 0;
  }
};

using SensorEntry = std::pair<const std::uint64_t, ColliderRecord>;

// Collects the sensors whose bounds meet a volume.
struct SensorsMet final : btDbvt::ICollide {
  std::vector<SensorEntry*> found;
  void Process(const btDbvtNode* leaf) override { found.push_back(static_cast<SensorEntry*>(leaf->data)); }
};

std::vector<SensorEntry*> sensors_met(const btDbvt& tree, const btDbvtVolume& volume) {
  SensorsMet met;
  tree.collideTV(tree.m_root, volume, met);
  return std::move(met.found);
}

btDbvtVolume broadphase_bounds(const btCollisionObject& object) {
  return static_cast<const btDbvtProxy*>(object.getBroadphaseHandle())->leaf->volume;
}

bool same_volume(const btDbvtVolume& a, const btDbvtVolume& b) {
  return a.Mins() == b.Mins() && a.Maxs() == b.Maxs();
}

}  // namespace

std::set<std::pair<ColliderHandle, ColliderHandle>> Engine::find_touching() {
  // What moved: colliders whose touches are found anew, and the sensors and
  // bodies in the dynamics world that find them.
  std::unordered_set<std::uint64_t> changed;
  std::vector<SensorEntry*> moved_sensors;
  std::vector<btRigidBody*> moved_bodies;
  const auto body_moved = [&](BodyRecord& b) {
    for (ColliderHandle ch : b.colliders) {
      if (!changed.insert(ch.id).second) continue;
      auto c = colliders.find(ch.id);
      if (c == colliders.end() || !c->second.object) continue;
      place_sensor(*c);
      moved_sensors.push_back(&*c);
    }
  };
  // A body in the dynamics world counts as moved when its transform or its
  // bounds in the broadphase changed: the contact tests find bodies by those.
  for (auto& [id, b] : in_world) {
    btRigidBody* rigid = b->rigid.get();
    const btTransform& t = rigid->getWorldTransform();
    const btDbvtVolume bounds = broadphase_bounds(*rigid);
    if (b->seen && b->seen->transform == t && same_volume(b->seen->bounds, bounds)) continue;
    b->seen = BodyRecord::Seen{t, bounds};
    body_moved(*b);
    moved_bodies.push_back(rigid);
  }
  for (std::uint64_t id : moved_outside)
    if (BodyRecord* b = body(BodyHandle{id})) body_moved(*b);
  moved_outside.clear();
  for (ColliderHandle ch : gone) changed.insert(ch.id);
  gone.clear();

  std::set<std::pair<ColliderHandle, ColliderHandle>> out;
  for (const auto& pair : touching)
    if (!changed.contains(pair.first.id) && !changed.contains(pair.second.id)) out.insert(out.end(), pair);

  for (SensorEntry* s : moved_sensors) {
    const ColliderHandle h{s->first};
    ColliderRecord& c = s->second;
    TouchCollector collector(*this, c.object.get(), h, c.body, out);
    world.contactTest(c.object.get(), collector);
    // Sensors stay out of the dynamics world, so they meet each other here.
    for (SensorEntry* other : sensors_met(sensor_tree, c.leaf->volume)) {
      if (other == s || other->second.body == c.body) continue;
      // A pair of moved sensors is tested once.
      if (changed.contains(other->first) && other->first < s->first) continue;
      SensorEntry* first = std::min(s, other, [](auto* a, auto* b) { return a->first < b->first; });
      SensorEntry* second = first == s ? other : s;
      AnyTouch touch;
      world.contactPairTest(first->second.object.get(), second->second.object.get(), touch);
      if (touch.found) out.insert({ColliderHandle{first->first}, ColliderHandle{second->first}});
    }
  }
  // A moved body against the sensors that stayed where they were, found as
  // a sensor's own contact test would find it.
  for (btRigidBody* rigid : moved_bodies) {
    const ObjectTag& tag = tags.at(rigid);
    for (SensorEntry* s : sensors_met(sensor_tree, broadphase_bounds(*rigid))) {
      if (changed.contains(s->first) || s->second.body == tag.body) continue;
      TouchCollector collector(*this, s->second.object.get(), ColliderHandle{s->first}, s->second.body, out);
      world.contactPairTest(s->second.object.get(), rigid, collector);
    }
  }
  return out;
}

namespace {

struct RayCallback final : btCollisionWorld::ClosestRayResultCallback {
  const Engine& engine;
  Engine::RayFilter filter;
  std::optional<BodyHandle> excluded;

  RayCallback(const btVector3& from, const btVector3& to, const Engine& e, Engine::RayFilter f,
              std::optional<BodyHandle> x)
      : ClosestRayResultCallback(from, to), engine(e), filter(f), excluded(x) {
    // The exact cast against convex shapes: the default one is off by
    // millimetres.
    m_flags |= btTriangleRaycastCallback::kF_UseGjkConvexCastRaytest;
  }

  bool needsCollision(btBroadphaseProxy* proxy) const override {
    const auto* object = static_cast<const btCollisionObject*>(proxy->m_clientObject);
    auto tag = engine.tags.find(object);
    if (tag == engine.tags.end()) return false;
    if (filter == Engine::RayFilter::terrain_only &&
        object->getCollisionShape()->getShapeType() != TERRAIN_SHAPE_PROXYTYPE)
      return false;
    if (excluded && tag->second.body == excluded) return false;
    return ClosestRayResultCallback::needsCollision(proxy);
  }
};

}  // namespace

std::optional<Engine::RayHit> Engine::cast_ray(glm::vec3 origin, glm::vec3 direction, float length, RayFilter filter,
                                               std::optional<BodyHandle> excluded) const {
  const auto finite = [](glm::vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); };
  if (!(length > 0.0f) || !std::isfinite(length) || !finite(origin) || !finite(direction)) return std::nullopt;
  auto cast = [&](float reach) -> std::optional<RayHit> {
    const btVector3 from = bt(origin);
    const btVector3 to = bt(origin + direction * reach);
    RayCallback cb(from, to, *this, filter, excluded);
    world.rayTest(from, to, cb);
    if (!cb.hasHit()) return std::nullopt;
    btVector3 n = cb.m_hitNormalWorld;
    if (n.length2() > 0.0f) n.normalize();
    return RayHit{cb.m_closestHitFraction * reach, to_glm(n), cb.m_collisionObject};
  };
  std::optional<RayHit> hit = cast(length);
  // A long ray's hit fraction loses centimetres; a second, short ray to just
  // past the hit gives the distance to float precision.
  if (hit && length > 8.0f) {
    const float reach = std::min(length, hit->distance + 1.0f);
    if (reach < length) {
      if (auto refined = cast(reach)) hit = refined;
    }
  }
  return hit;
}

namespace {

struct SweepCallback final : btCollisionWorld::ClosestConvexResultCallback {
  const Engine& engine;
  btVector3 direction;
  std::optional<BodyHandle> excluded;

  SweepCallback(const btVector3& from, const btVector3& to, const Engine& e, std::optional<BodyHandle> x)
      : ClosestConvexResultCallback(from, to), engine(e), direction((to - from).normalized()), excluded(x) {}

  bool needsCollision(btBroadphaseProxy* proxy) const override {
    const auto* object = static_cast<const btCollisionObject*>(proxy->m_clientObject);
    auto tag = engine.tags.find(object);
    if (tag == engine.tags.end()) return false;
    if (excluded && tag->second.body == excluded) return false;
    return ClosestConvexResultCallback::needsCollision(proxy);
  }

  btScalar addSingleResult(btCollisionWorld::LocalConvexResult& r, bool normal_in_world) override {
    btVector3 n = normal_in_world ? r.m_hitNormalLocal
                                  : r.m_hitCollisionObject->getWorldTransform().getBasis() * r.m_hitNormalLocal;
    // A surface the motion moves along or away from does not stop it.
    if (n.dot(direction) > -1e-4f) return m_closestHitFraction;
    return ClosestConvexResultCallback::addSingleResult(r, normal_in_world);
  }
};

}  // namespace

std::optional<Engine::SweepHit> Engine::sweep(const btConvexShape& shape, const Pose& from, glm::vec3 direction,
                                              float length, std::optional<BodyHandle> excluded) const {
  if (!(length > 1e-7f) || !std::isfinite(length)) return std::nullopt;
  const btTransform a = bt(from);
  btTransform b = a;
  b.setOrigin(a.getOrigin() + bt(direction) * length);
  SweepCallback cb(a.getOrigin(), b.getOrigin(), *this, excluded);
  world.convexSweepTest(&shape, a, b, cb, 0.0f);
  if (!cb.hasHit()) return std::nullopt;
  btVector3 n = cb.m_hitNormalWorld;
  if (n.length2() > 0.0f) n.normalize();
  return SweepHit{cb.m_closestHitFraction * length, to_glm(n), to_glm(cb.m_hitPointWorld), cb.m_hitCollisionObject};
}

bool Engine::is_dynamic(const btCollisionObject* object) const {
  auto tag = tags.find(object);
  if (tag == tags.end() || !tag->second.body) return false;
  const BodyRecord* b = body(*tag->second.body);
  return b && b->type == BodyType::dynamic;
}

}  // namespace tarnwick::physics
