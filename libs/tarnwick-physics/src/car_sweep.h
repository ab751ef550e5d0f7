#pragma once
// Loose things against the cars. The engine's own continuous collision
// acts on no body made of several shapes, and takes every other body as
// standing still for the step, so a small thing sliding fast across a
// moving truck's tray could cross one of its walls within a step, never
// touching it. Around the engine step each thing's path relative to each
// car is swept against the car's boxes; a thing whose path went into one is
// put back where it met it, no longer moving into it.

#include <vector>

#include "engine.h"

namespace tarnwick::physics {

struct CarSweep {
  struct Moving {
    BodyRecord* body = nullptr;
    btTransform before;  // the centre of mass's, before the engine step
  };
  std::vector<Moving> cars;
  std::vector<Moving> things;
};

// The cars and the loose things as they stand before the engine step; none
// when there is no car.
CarSweep sweep_start(PhysicsWorld& physics);
// After the engine step.
void sweep_finish(PhysicsWorld& physics, const CarSweep& start);

}  // namespace tarnwick::physics
