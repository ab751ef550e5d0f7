#include "car_sweep.h"

#include <algorithm>

namespace tarnwick::physics {

namespace {

// The ball swept along a thing's path: half its thinnest half extent, so
// that a thing lying on a floor slides along it without touching it, and
// its centre still stops short of a wall's middle.
btScalar sweep_radius(const BodyRecord& thing) {
  btVector3 lo, hi;
  thing.compound->getAabb(btTransform::getIdentity(), lo, hi);
  const btVector3 half = (hi - lo) * btScalar(0.5);
  return std::max(btScalar(0.005), btScalar(0.5) * std::min({half.x(), half.y(), half.z()}));
}

// The first box the path goes into; a box it moves along or out of does
// not stop it.
struct FirstMet final : btCollisionWorld::ClosestConvexResultCallback {
  btVector3 direction;

  FirstMet(const btVector3& from, const btVector3& to)
      : ClosestConvexResultCallback(from, to), direction((to - from).normalized()) {}

  // The sweep runs in the car's own frame: the normal is kept as it comes,
  // not turned by the car's pose in the world.
  btScalar addSingleResult(btCollisionWorld::LocalConvexResult& r, bool) override {
    if (r.m_hitNormalLocal.dot(direction) > btScalar(-1e-4)) return m_closestHitFraction;
    m_closestHitFraction = r.m_hitFraction;
    m_hitCollisionObject = r.m_hitCollisionObject;
    m_hitNormalWorld = r.m_hitNormalLocal;
    m_hitPointWorld = r.m_hitPointLocal;
    return r.m_hitFraction;
  }
};

bool boxes_meet(btVector3 lo_a, btVector3 hi_a, const btVector3& lo_b, const btVector3& hi_b) {
  return lo_a.x() <= hi_b.x() && lo_b.x() <= hi_a.x() && lo_a.y() <= hi_b.y() && lo_b.y() <= hi_a.y() &&
         lo_a.z() <= hi_b.z() && lo_b.z() <= hi_a.z();
}

// One thing against one car, both having moved through the engine step.
void sweep_one(Engine& engine, const CarSweep::Moving& car, const CarSweep::Moving& thing) {
  btRigidBody& c = *car.body->rigid;
  btRigidBody& t = *thing.body->rigid;
  const btTransform car_after = c.getWorldTransform();
  const btScalar r = sweep_radius(*thing.body);
  // The thing's centre of mass in the car's frame, before and after.
  const btVector3 from = car.before.invXform(thing.before.getOrigin());
  const btVector3 to = car_after.invXform(t.getWorldTransform().getOrigin());
  const btVector3 path = to - from;
  // A thing that moved less than the ball's radius against the car can't
  // have crossed a wall.
  if (path.length2() <= r * r) return;
  btVector3 lo, hi;
  car.body->compound->getAabb(btTransform::getIdentity(), lo, hi);
  btVector3 path_lo = from, path_hi = from;
  path_lo.setMin(to);
  path_hi.setMax(to);
  const btVector3 grown(r, r, r);
  if (!boxes_meet(path_lo - grown, path_hi + grown, lo, hi)) return;

  btSphereShape ball(r);
  FirstMet met(from, to);
  const btTransform start(btQuaternion::getIdentity(), from);
  const btTransform end(btQuaternion::getIdentity(), to);
  btCollisionWorld::objectQuerySingle(&ball, start, end, &c, car.body->compound.get(), btTransform::getIdentity(), met,
                                      btScalar(0));
  if (!met.hasHit()) return;

  // Where it met the box, carried with the car; its turn as the step left it.
  btTransform placed = t.getWorldTransform();
  placed.setOrigin(car_after * (from + path * met.m_closestHitFraction));
  t.setWorldTransform(placed);
  t.setInterpolationWorldTransform(placed);
  // No longer moving into the box, against the car's own motion there.
  btVector3 normal = car_after.getBasis() * met.m_hitNormalWorld;
  if (normal.length2() > btScalar(0)) normal.normalize();
  const btVector3 carried = c.getVelocityInLocalPoint(placed.getOrigin() - car_after.getOrigin());
  btVector3 v = t.getLinearVelocity();
  const btScalar into = (v - carried).dot(normal);
  if (into < btScalar(0)) v -= normal * into;
  t.setLinearVelocity(v);
  t.activate(true);
  engine.world.updateSingleAabb(&t);
}

}  // namespace

CarSweep sweep_start(PhysicsWorld& physics) {
  CarSweep start;
  Engine& engine = physics.engine();
  for (const auto& [e, entry] : physics.cars) {
    auto it = physics.entity_bodies.find(e);
    if (it == physics.entity_bodies.end()) continue;
    BodyRecord* body = engine.body(it->second.body);
    if (body && body->in_world) start.cars.push_back({body, body->rigid->getWorldTransform()});
  }
  if (start.cars.empty()) return start;
  for (const auto& [e, entry] : physics.moving_bodies) {
    if (entry->character != CharacterState::none || entry->kind != ActorMode::dynamic || physics.cars.contains(e))
      continue;
    BodyRecord* body = engine.body(entry->body);
    if (body && body->in_world && body->type == BodyType::dynamic)
      start.things.push_back({body, body->rigid->getWorldTransform()});
  }
  return start;
}

void sweep_finish(PhysicsWorld& physics, const CarSweep& start) {
  Engine& engine = physics.engine();
  for (const CarSweep::Moving& car : start.cars)
    for (const CarSweep::Moving& thing : start.things) sweep_one(engine, car, thing);
}

}  // namespace tarnwick::physics
