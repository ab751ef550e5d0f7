// Indirect light through the whole frame: a white floor with a sunlit red
// wall at one end and a white wall at the other, drawn by the renderer until
// the GI volume and the screen probes settle. The only test here whose first
// frame builds every level of the volume.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include <array>
#include <cmath>
#include <optional>

#include "render_gpu_testing.h"
#include "tarnwick/builder/dag.h"
#include "tarnwick/builder/paging.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/sky/mod.h"
#include "tarnwick/webgpu/testing.h"

namespace tarnwick::render {
namespace {

using ::testing::IsEmpty;
using webgpu::gpu_testing::CapturedErrors;

constexpr std::uint32_t FRAME_SIZE = 64;

// A box of the half extents about the centre, a quad a face.
builder::SourceMesh box_mesh(glm::vec3 centre, glm::vec3 half) {
  builder::SourceMesh mesh;
  for (int axis = 0; axis < 3; ++axis) {
    for (const float side : {-1.0f, 1.0f}) {
      const int a = (axis + 1) % 3, b = (axis + 2) % 3;
      const auto base = static_cast<std::uint32_t>(mesh.vertices.size());
      for (int k = 0; k < 4; ++k) {
        glm::vec3 p = centre, n(0.0f);
        p[axis] += side * half[axis];
        p[a] += (k & 1 ? 1.0f : -1.0f) * half[a];
        p[b] += (k & 2 ? 1.0f : -1.0f) * half[b];
        n[axis] = side;
        mesh.vertices.push_back({{0.0f, 0.0f}, {p.x, p.y, p.z}, {n.x, n.y, n.z}});
      }
      // Counter-clockwise seen from outside.
      const bool flip = side < 0.0f;
      const std::array<std::uint32_t, 6> quad = flip ? std::array<std::uint32_t, 6>{0, 2, 1, 1, 2, 3}
                                                     : std::array<std::uint32_t, 6>{0, 1, 2, 1, 3, 2};
      for (const std::uint32_t i : quad) mesh.indices.push_back(base + i);
    }
  }
  return mesh;
}

asset::Material plain(glm::vec3 albedo) {
  asset::Material m;
  m.base_color = {albedo.r, albedo.g, albedo.b, 1.0f};
  m.roughness = 0.9f;
  m.uv_scale = 1.0f;
  m.normal_strength = 1.0f;
  m.texture_layer = -1;
  return m;
}

// The floor from x -8 to 8 and z -6 to 6, the red wall across x -6 to -2
// and the white one across x 2 to 6, both 4 m high at z -3 facing +z.
constexpr float WALL_Z = -3.0f;
constexpr float WALL_HALF_DEPTH = 0.15f;

asset::SceneFile two_walls() {
  builder::SceneInput input;
  builder::BuildOptions options;
  const std::array<builder::SourceMesh, 3> meshes = {
      box_mesh({0.0f, -0.1f, 0.0f}, {8.0f, 0.1f, 6.0f}),
      box_mesh({-4.0f, 2.0f, WALL_Z}, {2.0f, 2.0f, WALL_HALF_DEPTH}),
      box_mesh({4.0f, 2.0f, WALL_Z}, {2.0f, 2.0f, WALL_HALF_DEPTH}),
  };
  for (const auto& mesh : meshes) input.meshes.push_back(builder::dag::build_cluster_dag(mesh, std::nullopt, options));
  input.materials = {plain(glm::vec3(0.8f)), plain({0.9f, 0.03f, 0.03f})};
  const std::array<float, 16> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  input.instances = {asset::Instance{identity, 0, 0}, asset::Instance{identity, 1, 1}, asset::Instance{identity, 2, 0}};
  input.collision_modes.assign(3, 0);
  input.other.starting_view = asset::StartingView{{0.0f, 6.0f, 4.0f}, 0.0f, -0.95f};
  return builder::paging::lay_out_pages(input);
}

struct Mean {
  double r = 0, g = 0;
  int count = 0;
  double red_over_green() const { return r / std::max(g, 1e-9); }
};

TEST(GiFrameGpu, ASunlitRedWallReddensTheFloorBesideItAndAWhiteOneDoesNot) {
  TARNWICK_REQUIRE_GPU(shared);
  const gpu::GpuContext context = testing::context_of(shared);
  CapturedErrors errors(shared);
  const asset::SceneFile scene = two_walls();
  RenderSettings settings;
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, settings);

  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.size = {FRAME_SIZE, FRAME_SIZE, 1};
  desc.format = WGPUTextureFormat_RGBA8Unorm;
  desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  const auto target = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(target.get(), nullptr));
  Camera camera;
  camera.position = {0.0f, 6.0f, 4.0f};
  camera.pitch = -0.95f;
  camera.fov_y = 1.2f;
  camera.near = 0.05f;
  sky::SkyLighting sky;
  sky.sun_direction = glm::normalize(glm::vec3(0.0f, 0.6f, 0.8f));  // on both walls' faces
  sky.sun_illuminance = 14.0f;
  sky.sun_color = glm::vec3(1.0f);
  sky.sky_intensity = 3.0f;
  sky.gi_intensity = 1.0f;
  for (int i = 0; i < 32; ++i) {
    renderer.render_frame(context, camera, sky, view, FRAME_SIZE, FRAME_SIZE, 0.1f);
    ASSERT_TRUE(webgpu::wait_for_queue(shared));
  }
  auto texels = webgpu::gpu_testing::read_texture(shared, target, FRAME_SIZE, FRAME_SIZE, 4);
  ASSERT_TRUE(texels) << texels.error().message;

  // Each pixel's point on the floor (y = 0), in front of the walls.
  const glm::mat4 inverse =
      glm::inverse(frame::camera_matrices(camera, FRAME_SIZE, FRAME_SIZE, 0).unjittered_view_proj);
  Mean near_red, far_red, near_white, far_white;
  for (std::uint32_t y = 0; y < FRAME_SIZE; ++y) {
    for (std::uint32_t x = 0; x < FRAME_SIZE; ++x) {
      const glm::vec2 ndc((x + 0.5f) / FRAME_SIZE * 2.0f - 1.0f, 1.0f - (y + 0.5f) / FRAME_SIZE * 2.0f);
      const glm::vec4 a = inverse * glm::vec4(ndc, 1.0f, 1.0f), b = inverse * glm::vec4(ndc, 0.5f, 1.0f);
      const glm::vec3 from = glm::vec3(a) / a.w, d = glm::normalize(glm::vec3(b) / b.w - from);
      if (d.y >= 0.0f) continue;
      const glm::vec3 p = from + d * (-from.y / d.y);
      const float side = std::abs(p.x);
      if (side < 2.5f || side > 5.5f) continue;
      const bool near = p.z > WALL_Z + WALL_HALF_DEPTH + 0.1f && p.z < WALL_Z + 0.8f;
      const bool far = p.z > 0.5f && p.z < 2.5f;
      if (!near && !far) continue;
      Mean& m = p.x < 0.0f ? (near ? near_red : far_red) : (near ? near_white : far_white);
      const std::uint8_t* c = &(*texels)[(std::size_t{y} * FRAME_SIZE + x) * 4];
      m.r += c[0], m.g += c[1], ++m.count;
    }
  }
  for (const Mean* m : {&near_red, &far_red, &near_white, &far_white}) ASSERT_GT(m->count, 8);
  // Redder beside the red wall than out on the floor, by two hundredths of
  // the balance at least (the sun lights the floor directly, the wall's
  // light comes on top); beside the white wall the balance stays within a
  // hundredth and a half of the open floor's.
  const double red = near_red.red_over_green() / far_red.red_over_green();
  const double white = near_white.red_over_green() / far_white.red_over_green();
  EXPECT_GT(red, 1.02);
  EXPECT_NEAR(white, 1.0, 0.015);
  EXPECT_GT(red, white + 0.02);
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render
