// Scene collision data as it comes out of a scene file (shapes with any
// points and indices, terrain grids with any sizes and heights, blockers),
// put into a physics world that then steps a character and a dynamic box
// over it and answers height queries. Whatever is refused must say so.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tarnwick/physics/physics_world.h"
#include "tarnwick/world/world.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::physics;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{byte()} << (8 * i);
    return v;
  }
  float f32() {
    const std::uint32_t bits = u32();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  glm::vec3 vec3() {
    const float x = f32(), y = f32();
    return {x, y, f32()};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void must(bool condition) {
  if (!condition) __builtin_trap();
}

void add_shape(PhysicsWorld& w, Bytes& in) {
  asset::CollisionShape shape;
  shape.convex = (in.byte() & 1) != 0;
  const int points = in.byte() % 64;
  for (int i = 0; i < points; ++i) {
    const glm::vec3 p = in.vec3();
    shape.points.push_back({p.x, p.y, p.z});
  }
  const int triangles = in.byte() % 64;
  for (int i = 0; i < triangles; ++i) {
    const std::uint32_t n = static_cast<std::uint32_t>(points) + 2;
    shape.triangles.push_back({in.u32() % n, in.u32() % n, in.u32() % n});
  }
  const glm::vec3 scale = in.vec3();
  const std::size_t before = w.messages.size();
  SharedShape built = build_collision_shapes(shape, scale, w.messages);
  must(built || w.messages.size() == before + 1);
  Pose pose;
  pose.translation = in.vec3();
  const float qx = in.f32(), qy = in.f32(), qz = in.f32();
  pose.rotation = glm::quat(in.f32(), qx, qy, qz);
  insert_static_collider(w, built, pose);
}

void add_grid(PhysicsWorld& w, Bytes& in) {
  asset::HeightField grid;
  grid.columns = in.byte() % 12;
  grid.rows = in.byte() % 12;
  const int heights = in.byte() % 150;
  for (int i = 0; i < heights; ++i) grid.heights.push_back(in.f32());
  grid.origin_x = in.f32();
  grid.origin_z = in.f32();
  grid.spacing_x = in.f32();
  grid.spacing_z = in.f32();
  const std::size_t before = w.messages.size();
  must(add_static_collider(w, grid) || w.messages.size() == before + 1);
}

void add_blocker(PhysicsWorld& w, Bytes& in) {
  const glm::vec3 position = in.vec3();
  const glm::vec3 size = in.vec3();
  const std::size_t before = w.messages.size();
  must(add_blockers(w, position, size, in.f32()) || w.messages.size() == before + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  world::World world;
  auto physics = std::make_shared<PhysicsWorld>();
  add_system(world, physics);
  for (int i = 0; i < 4 && !in.empty(); ++i) {
    switch (in.byte() % 3) {
      case 0:
        add_shape(*physics, in);
        break;
      case 1:
        add_grid(*physics, in);
        break;
      default:
        add_blocker(*physics, in);
        break;
    }
  }
  world::transform::Transform t;
  t.translation = in.vec3();
  world.spawn(t, Character{}, world::transform::Walk{in.f32(), in.f32(), in.f32()});
  t.translation = in.vec3();
  world.spawn(t, ActorCollider{ActorShape::box, {1.0f, 1.0f, 1.0f}, ActorMode::dynamic, 10.0f, {}});
  for (int i = 0; i < 3; ++i) world.advance(1.0 / 60.0, world::Actions{});
  const glm::vec3 probe = in.vec3();
  physics->ground_height(probe);
  physics->surface_height(probe);
  return 0;
}
