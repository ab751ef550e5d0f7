// One physics step of a busy scene: a 256 x 256 terrain height field, one
// truck driving in circles, four characters walking, and 200 loose boxes
// falling onto the ground and settling. Reports milliseconds per step, in
// two phases: while the boxes fall and land ("falling", steps 10 to 130) and
// once they have gone to sleep ("asleep"). Each iteration builds the scene
// anew and times our step and then plain Bullet stepping the same bodies
// (the peer), so both figures come from the same moments of a loaded
// machine; `plain_ms` is the peer's step and `ratio` ours over it.

#include <BulletCollision/CollisionDispatch/btGhostObject.h>
#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>
#include <BulletDynamics/Character/btKinematicCharacterController.h>
#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "tarnwick/physics/car.h"
#include "tarnwick/physics/physics_world.h"
#include "tarnwick/world/world.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::physics;
using world::transform::Transform;
using world::transform::Walk;

constexpr int GRID = 256;
constexpr int BOXES = 200;
constexpr float BOX_SIZE = 0.8f;
constexpr float BOX_MASS = 20.0f;
constexpr double STEP = 1.0 / 60.0;

// The phases: the steps timed, after how many steps.
enum Phase : int { falling = 0, asleep = 1 };
constexpr int TIMED_STEPS[] = {120, 120};
constexpr int FIRST_FALLING_STEP = 10;
// The boxes are given up to this many steps to fall asleep.
constexpr int MOST_SETTLING_STEPS = 1200;

Transform at(glm::vec3 p) {
  Transform t;
  t.translation = p;
  return t;
}

asset::HeightField rolling_grid(std::uint32_t n) {
  asset::HeightField grid;
  grid.columns = n;
  grid.rows = n;
  grid.spacing_x = 1.0f;
  grid.spacing_z = 1.0f;
  grid.origin_x = -0.5f * float(n - 1);
  grid.origin_z = -0.5f * float(n - 1);
  for (std::uint32_t r = 0; r < n; ++r)
    for (std::uint32_t c = 0; c < n; ++c)
      grid.heights.push_back(0.6f * std::sin(float(c) * 0.11f) * std::cos(float(r) * 0.07f));
  return grid;
}

glm::vec3 box_start(int i) {
  return {float(i % 20) * 3.0f - 30.0f + 40.0f, 3.0f + float(i % 7), float(i / 20) * 3.0f - 15.0f};
}
glm::vec3 character_start(int i) {
  const float a = float(i) * 1.5707964f;
  return {20.0f * std::cos(a), 2.0f, 20.0f * std::sin(a)};
}
Walk character_walk(int i) {
  const float a = float(i) * 1.5707964f;
  return Walk{1.5f * std::sin(a), 0.0f, -1.5f * std::cos(a)};
}

struct BusyScene {
  world::World world;
  std::shared_ptr<PhysicsWorld> physics = std::make_shared<PhysicsWorld>();

  BusyScene() {
    const asset::HeightField grid = rolling_grid(GRID);
    add_static_collider(*physics, grid);
    add_system(world, physics);

    car::Car truck(vehicle::Vehicle(vehicle::VehicleSpec{}, GRAVITY));
    truck.controls.throttle = 0.6f;
    truck.controls.steer = 0.5f;
    world.spawn(at({0.0f, 2.0f, 0.0f}), std::move(truck));
    for (int i = 0; i < 4; ++i) world.spawn(at(character_start(i)), Character{}, character_walk(i));
    for (int i = 0; i < BOXES; ++i)
      world.spawn(at(box_start(i)),
                  ActorCollider{ActorShape::box, glm::vec3(BOX_SIZE), ActorMode::dynamic, BOX_MASS, {}});
  }

  void step() { world.advance(STEP, world::Actions{}); }

  int awake() const {
    int n = 0;
    for (const auto& [e, entry] : physics->entity_bodies) {
      const auto info = physics->body_info(entry.body);
      if (info && info->type == BodyType::dynamic && !info->sleeping) ++n;
    }
    return n;
  }
};

// Plain Bullet on the same scene, in Bullet's own ways: the terrain as a
// static body, the boxes with our mass, friction, damping and swept-sphere
// settings, the truck's boxes on Bullet's ray-cast vehicle driving in
// circles, and the characters as Bullet's kinematic character controllers
// walking the same ways.
struct PlainScene {
  btDefaultCollisionConfiguration configuration;
  btCollisionDispatcher dispatcher{&configuration};
  btDbvtBroadphase broadphase;
  btGhostPairCallback ghost_pairs;
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &configuration};
  std::vector<float> heights;
  std::vector<std::unique_ptr<btCollisionShape>> shapes;
  std::vector<std::unique_ptr<btRigidBody>> bodies;
  btRaycastVehicle::btVehicleTuning tuning;
  std::unique_ptr<btDefaultVehicleRaycaster> raycaster;
  std::unique_ptr<btRaycastVehicle> truck;
  std::vector<std::unique_ptr<btPairCachingGhostObject>> ghosts;
  std::vector<std::unique_ptr<btKinematicCharacterController>> characters;
  std::vector<btRigidBody*> boxes;

  btRigidBody* add(btCollisionShape* shape, float mass, const btTransform& pose) {
    btVector3 inertia(0, 0, 0);
    if (mass > 0.0f) shape->calculateLocalInertia(mass, inertia);
    btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, shape, inertia);
    info.m_startWorldTransform = pose;
    bodies.push_back(std::make_unique<btRigidBody>(info));
    world.addRigidBody(bodies.back().get());
    return bodies.back().get();
  }
  template <class S, class... A>
  S* shape(A&&... args) {
    shapes.push_back(std::make_unique<S>(std::forward<A>(args)...));
    return static_cast<S*>(shapes.back().get());
  }
  static btTransform placed(glm::vec3 p) { return btTransform(btQuaternion::getIdentity(), btVector3(p.x, p.y, p.z)); }

  PlainScene() {
    world.setGravity(btVector3(0.0f, -GRAVITY, 0.0f));
    broadphase.getOverlappingPairCache()->setInternalGhostPairCallback(&ghost_pairs);
    heights = rolling_grid(GRID).heights;
    const auto [lo, hi] = std::minmax_element(heights.begin(), heights.end());
    auto* field = shape<btHeightfieldTerrainShape>(GRID, GRID, heights.data(), *lo, *hi, 1, false);
    add(field, 0.0f, placed({0.0f, (*lo + *hi) * 0.5f, 0.0f}))->setFriction(0.5f);

    const vehicle::VehicleSpec spec;
    auto* body = shape<btCompoundShape>();
    for (const car::CarBox& b : car::car_boxes(spec))
      body->addChildShape(placed(b.centre() - spec.centre), shape<btBoxShape>(bt(b.half_extents())));
    btRigidBody* chassis = add(body, spec.mass, placed(glm::vec3(0.0f, 2.0f, 0.0f) + spec.centre));
    chassis->setActivationState(DISABLE_DEACTIVATION);
    raycaster = std::make_unique<btDefaultVehicleRaycaster>(&world);
    truck = std::make_unique<btRaycastVehicle>(tuning, chassis, raycaster.get());
    truck->setCoordinateSystem(0, 1, 2);
    world.addAction(truck.get());
    for (int w = 0; w < 4; ++w) {
      const bool front = w < 2;
      const vehicle::AxleSpec& axle = front ? spec.front : spec.rear;
      const glm::vec3 at = glm::vec3((w & 1 ? 0.5f : -0.5f) * axle.track, 0.0f, front ? -axle.at : axle.at) -
                           spec.centre;
      truck->addWheel(bt(at), btVector3(0, -1, 0), btVector3(-1, 0, 0), 0.3f, axle.radius, tuning, front);
    }

    for (int i = 0; i < 4; ++i) {
      auto* capsule = shape<btCapsuleShape>(0.3f, 1.2f);
      auto ghost = std::make_unique<btPairCachingGhostObject>();
      ghost->setWorldTransform(placed(character_start(i) + glm::vec3(0.0f, 0.9f, 0.0f)));
      ghost->setCollisionShape(capsule);
      ghost->setCollisionFlags(btCollisionObject::CF_CHARACTER_OBJECT);
      auto controller =
          std::make_unique<btKinematicCharacterController>(ghost.get(), capsule, 0.6f, btVector3(0, 1, 0));
      controller->setGravity(btVector3(0.0f, -GRAVITY, 0.0f));
      world.addCollisionObject(ghost.get(), btBroadphaseProxy::CharacterFilter,
                               btBroadphaseProxy::StaticFilter | btBroadphaseProxy::DefaultFilter);
      world.addAction(controller.get());
      const Walk w = character_walk(i);
      controller->setWalkDirection(btVector3(w.x, 0.0f, w.z) * float(STEP));
      ghosts.push_back(std::move(ghost));
      characters.push_back(std::move(controller));
    }

    auto* box = shape<btBoxShape>(btVector3(0.5f, 0.5f, 0.5f) * BOX_SIZE);
    for (int i = 0; i < BOXES; ++i) {
      btRigidBody* b = add(box, BOX_MASS, placed(box_start(i)));
      b->setFriction(0.9f);
      b->setDamping(1.0f - std::exp(-0.05f), 1.0f - std::exp(-0.6f));
      b->setCcdMotionThreshold(0.2f);
      b->setCcdSweptSphereRadius(0.32f);
      boxes.push_back(b);
    }
  }
  ~PlainScene() {
    for (auto& c : characters) world.removeAction(c.get());
    for (auto& g : ghosts) world.removeCollisionObject(g.get());
    world.removeAction(truck.get());
    for (auto& b : bodies) world.removeRigidBody(b.get());
  }
  static btVector3 bt(glm::vec3 v) { return btVector3(v.x, v.y, v.z); }

  void step() {
    for (int w = 0; w < 4; ++w) {
      truck->setSteeringValue(w < 2 ? 0.5f * vehicle::VehicleSpec{}.steering_lock : 0.0f, w);
      truck->applyEngineForce(w < 2 ? 0.0f : 1200.0f, w);
    }
    world.stepSimulation(btScalar(STEP), 0);
  }

  int awake() const {
    int n = truck->getRigidBody()->isActive() ? 1 : 0;
    for (const btRigidBody* b : boxes) n += b->isActive() ? 1 : 0;
    return n;
  }
};

// Brings the scene to the phase's first timed step.
template <class Scene>
void reach(Scene& scene, Phase phase) {
  for (int i = 0; i < FIRST_FALLING_STEP; ++i) scene.step();
  if (phase == falling) return;
  for (int i = 0; i < MOST_SETTLING_STEPS && scene.awake() > 1; ++i) scene.step();
}

template <class Scene>
double seconds_per_step(Scene& scene, int steps) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < steps; ++i) scene.step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / steps;
}

void BM_PhysicsStep(benchmark::State& state, Phase phase) {
  const int steps = TIMED_STEPS[phase];
  double ours_total = 0.0, plain_total = 0.0;
  double ours_awake = 0.0, plain_awake = 0.0;
  for (auto _ : state) {
    auto ours = std::make_unique<BusyScene>();
    reach(*ours, phase);
    ours_awake += ours->awake();
    const double ours_seconds = seconds_per_step(*ours, steps);
    ours.reset();

    auto peer = std::make_unique<PlainScene>();
    reach(*peer, phase);
    plain_awake += peer->awake();
    plain_total += seconds_per_step(*peer, steps);
    ours_total += ours_seconds;
    state.SetIterationTime(ours_seconds);
  }
  const double n = double(state.iterations());
  state.counters["plain_ms"] = plain_total / n * 1e3;
  state.counters["ratio"] = ours_total / plain_total;
  // Dynamic bodies awake when the timing began (the truck never sleeps).
  state.counters["awake"] = ours_awake / n;
  state.counters["plain_awake"] = plain_awake / n;
}
BENCHMARK_CAPTURE(BM_PhysicsStep, falling, falling)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PhysicsStep, asleep, asleep)
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

// Putting a scene's terrain into a new physics world, edge fixing included.
void BM_AddTerrain(benchmark::State& state) {
  const asset::HeightField grid = rolling_grid(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    PhysicsWorld physics;
    benchmark::DoNotOptimize(add_static_collider(physics, grid));
  }
}
BENCHMARK(BM_AddTerrain)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
