#include "tarnwick/render/lighting/brdf.h"

#include <gtest/gtest.h>

#include <glm/geometric.hpp>
#include <glm/vec4.hpp>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "tarnwick/render/shaders.h"
#include "vg_testing.h"

namespace tarnwick::render::lighting {
namespace {

using render::testing::context_of;

constexpr float PI = 3.14159265358979f;

TEST(BrdfSurface, FloorsRoughnessAndSplitsAlbedoByMetallic) {
  const glm::vec3 albedo(0.8f, 0.4f, 0.2f);
  const Surface rough = make_surface(albedo, 0.0f, 0.0f, {0, 0, 1});
  EXPECT_FLOAT_EQ(rough.roughness, 0.045f);
  EXPECT_EQ(rough.diffuse, albedo);
  EXPECT_EQ(rough.f0, glm::vec3(0.04f));
  const Surface metal = make_surface(albedo, 1.0f, 0.5f, {0, 0, 1});
  EXPECT_EQ(metal.diffuse, glm::vec3(0.0f));
  EXPECT_EQ(metal.f0, albedo);
  EXPECT_FLOAT_EQ(metal.roughness, 0.5f);
}

TEST(BrdfTerms, MatchTheirClosedFormsAtKnownAngles) {
  // Facing the half vector the distribution is 1 / (pi a^2).
  EXPECT_NEAR(d_ggx(1.0f, 0.25f), 1.0f / (PI * 0.0625f), 1e-4f);
  // a = 1 is flat: 1 / pi everywhere.
  EXPECT_NEAR(d_ggx(0.3f, 1.0f), 1.0f / PI, 1e-6f);
  // Head-on view and light: 0.5 / (2 * 1) whatever the width.
  EXPECT_NEAR(v_smith(1.0f, 1.0f, 0.3f), 0.25f, 1e-6f);
  // Grazing from both sides: the floor keeps it finite.
  EXPECT_NEAR(v_smith(0.0f, 0.0f, 0.0f), 0.5f / 1.0e-5f, 1.0f);
  EXPECT_EQ(f_schlick(glm::vec3(0.04f), 1.0f), glm::vec3(0.04f));
  EXPECT_NEAR(f_schlick(glm::vec3(0.04f), 0.0f).x, 1.0f, 1e-6f);
  EXPECT_NEAR(f_schlick(glm::vec3(0.04f), 0.5f).x, 0.04f + 0.96f / 32.0f, 1e-6f);
}

TEST(BrdfShadeLight, ZeroBelowTheHorizonAndViewFloorAboveIt) {
  const Surface s = make_surface(glm::vec3(0.5f), 0.0f, 0.6f, {0, 1, 0});
  EXPECT_EQ(shade_light(s, {0, 1, 0}, glm::normalize(glm::vec3(1, -0.2f, 0))), glm::vec3(0.0f));
  EXPECT_EQ(shade_light(s, {0, 1, 0}, {1, 0, 0}), glm::vec3(0.0f));
  // A view below the horizon shades as one at n_dot_v = 0.001.
  const glm::vec3 light = glm::normalize(glm::vec3(0.3f, 1, 0));
  const glm::vec3 below = glm::normalize(glm::vec3(-1, -0.5f, 0));
  const glm::vec3 lit = shade_light(s, below, light);
  const glm::vec3 h = glm::normalize(below + light);
  const float a = 0.36f;
  const float n_dot_l = light.y;
  const glm::vec3 expected =
      (s.diffuse / PI + f_schlick(s.f0, std::clamp(glm::dot(below, h), 0.0f, 1.0f)) *
                            d_ggx(std::clamp(h.y, 0.0f, 1.0f), a) * v_smith(1.0e-3f, n_dot_l, a)) *
      n_dot_l;
  EXPECT_NEAR(lit.x, expected.x, 1e-6f);
  EXPECT_GT(lit.x, 0.0f);
}

TEST(BrdfShadeLight, RoughWhiteDiffuseUnderHeadOnLightIsAlbedoOverPi) {
  // Fully rough, head-on: the specular lobe is f0 * (1/pi) * 0.25.
  const Surface s = make_surface(glm::vec3(1.0f), 0.0f, 1.0f, {0, 0, 1});
  const glm::vec3 lit = shade_light(s, {0, 0, 1}, {0, 0, 1});
  EXPECT_NEAR(lit.x, 1.0f / PI + 0.04f * 0.25f / PI, 1e-6f);
}

TEST(BrdfEnvironment, FitStaysWithinZeroAndOne) {
  for (float roughness : {0.0f, 0.3f, 1.0f}) {
    for (float n_dot_v : {0.01f, 0.5f, 1.0f}) {
      const glm::vec3 e = environment_brdf(glm::vec3(0.04f, 0.5f, 1.0f), roughness, n_dot_v);
      for (int i = 0; i < 3; ++i) {
        EXPECT_GE(e[i], 0.0f) << roughness << " " << n_dot_v;
        EXPECT_LE(e[i], 1.01f) << roughness << " " << n_dot_v;
      }
      // More reflective at normal incidence reflects more.
      EXPECT_LT(e.x, e.z);
    }
  }
  // Smooth, head-on: almost exactly f0.
  EXPECT_NEAR(environment_brdf(glm::vec3(0.04f), 0.0f, 1.0f).x, 0.04f, 0.01f);
}

// A small G-buffer: normals as octahedral XY and reversed-Z depths.
struct Image {
  std::uint32_t width = 4, height = 4;
  std::vector<glm::vec2> normals;
  std::vector<float> depths;
  NormalDepthImage view() const { return {width, height, normals, depths}; }
};

Image flat(glm::vec3 normal, float depth) {
  Image image;
  image.normals.assign(16, oct_encode(normal));
  image.depths.assign(16, depth);
  return image;
}

TEST(BrdfSpecularAa, LeavesRoughnessWhereNeighboursAgreeOrLieElsewhere) {
  const glm::vec3 up(0, 0, 1);
  const Image same = flat(up, 0.5f);
  EXPECT_NEAR(antialiased_roughness(same.view(), {1, 1}, up, 0.5f, 0.3f), 0.3f, 1e-5f);

  // Tilted neighbours, all sky or all beyond 3 % away in depth: not counted.
  Image other = flat(glm::normalize(glm::vec3(1, 0, 0.2f)), 0.0f);
  EXPECT_NEAR(antialiased_roughness(other.view(), {1, 1}, up, 0.5f, 0.3f), 0.3f, 1e-5f);
  other.depths.assign(16, 0.5f * 1.04f);
  EXPECT_NEAR(antialiased_roughness(other.view(), {1, 1}, up, 0.5f, 0.3f), 0.3f, 1e-5f);
  other.depths.assign(16, 0.5f * 1.02f);
  EXPECT_GT(antialiased_roughness(other.view(), {1, 1}, up, 0.5f, 0.3f), 0.3f);
}

TEST(BrdfSpecularAa, StrongDisagreementIsCappedAndEdgesClamp) {
  Image image = flat({0, 0, 1}, 0.5f);
  for (auto& n : image.normals) n = oct_encode({0, 0, -1});
  // A mirror pixel surrounded by opposite normals: raised by the cap alone.
  const float most = std::pow(0.18f, 0.25f);
  EXPECT_NEAR(antialiased_roughness(image.view(), {2, 2}, {0, 0, 1}, 0.5f, 0.0f), most, 1e-5f);
  EXPECT_LE(antialiased_roughness(image.view(), {0, 0}, {0, 0, 1}, 0.5f, 0.0f), most + 1e-6f);
  // At a corner two neighbours clamp back onto the pixel itself.
  Image corner = flat({0, 0, 1}, 0.5f);
  corner.normals[1] = oct_encode(glm::normalize(glm::vec3(1, 0, 1)));
  const float at_corner = antialiased_roughness(corner.view(), {0, 0}, {0, 0, 1}, 0.5f, 0.2f);
  const glm::vec3 sum = 4.0f * glm::vec3(0, 0, 1) + glm::normalize(glm::vec3(1, 0, 1));
  const float mean = glm::length(sum / 5.0f);
  const float expected = std::sqrt(std::sqrt(0.04f * 0.04f + 2.0f * (1.0f - mean) / mean));
  EXPECT_NEAR(at_corner, expected, 1e-5f);
}

// The shader functions on the same inputs as the host's.
constexpr std::string_view kBrdfProbe = R"(
@group(0) @binding(0) var<storage, read> samples: array<vec4f>;
@group(0) @binding(1) var<storage, read_write> out: array<vec4f>;
@group(0) @binding(2) var normals: texture_2d<f32>;
@group(0) @binding(3) var depths: texture_2d<f32>;

@compute @workgroup_size(1)
fn main(@builtin(global_invocation_id) id: vec3u) {
    let i = id.x;
    let a = samples[4u * i];
    let b = samples[4u * i + 1u];
    let view = samples[4u * i + 2u];
    let light = samples[4u * i + 3u];
    let s = make_surface(a.xyz, a.w, b.w, b.xyz);
    out[3u * i] = vec4f(shade_light(s, view.xyz, light.xyz), 0.0);
    out[3u * i + 1u] = vec4f(environment_brdf(s.f0, b.w, max(dot(b.xyz, view.xyz), 0.0)), 0.0);
    let pixel = vec2i(i32(i % 4u), i32(i / 4u));
    let own = textureLoad(normals, pixel, 0).xy;
    let depth = textureLoad(depths, pixel, 0).x;
    out[3u * i + 2u] = vec4f(antialiased_roughness(normals, depths, pixel, oct_decode(own), depth, b.w), 0.0, 0.0, 0.0);
}
)";

gpu::TextureTarget float_texture(const gpu::GpuContext& context, WGPUTextureFormat format, std::span<const float> texels,
                                 std::uint32_t channels) {
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.size = {4, 4, 1};
  desc.format = format;
  desc.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
  gpu::TextureTarget t;
  t.texture = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  t.view = webgpu::TextureView::adopt(wgpuTextureCreateView(t.texture.get(), nullptr));
  WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  dst.texture = t.texture.get();
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  layout.bytesPerRow = 4 * channels * 4;
  layout.rowsPerImage = 4;
  const WGPUExtent3D size{4, 4, 1};
  wgpuQueueWriteTexture(context.queue.get(), &dst, texels.data(), texels.size_bytes(), &layout, &size);
  return t;
}

TEST(BrdfGpu, ShaderFunctionsMatchTheHostEvaluation) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);

  // Sixteen surfaces, one per pixel of a 4 x 4 G-buffer whose normals vary
  // and whose depths put some neighbours on other surfaces or the sky.
  std::vector<glm::vec4> samples;
  Image image;
  for (int i = 0; i < 16; ++i) {
    const float t = static_cast<float>(i) / 15.0f;
    const glm::vec3 albedo(0.9f - 0.5f * t, 0.3f + 0.4f * t, 0.5f);
    const float metallic = (i % 3) * 0.5f;
    const float roughness = 0.02f + 0.9f * static_cast<float>((i * 7) % 16) / 15.0f;
    const glm::vec3 normal = glm::normalize(glm::vec3(std::sin(1.7f * i) * 0.6f, std::cos(1.1f * i) * 0.6f, 1.0f - 0.15f * (i % 4)));
    const glm::vec3 view = glm::normalize(glm::vec3(0.4f - 0.05f * i, 0.2f, 1.0f));
    const glm::vec3 light = glm::normalize(glm::vec3(-0.3f + 0.07f * i, 0.5f - 0.06f * i, 0.8f));
    samples.insert(samples.end(), {glm::vec4(albedo, metallic), glm::vec4(normal, roughness), glm::vec4(view, 0.0f),
                                   glm::vec4(light, 0.0f)});
    image.normals.push_back(oct_encode(normal));
    image.depths.push_back(i == 5 ? 0.0f : (i == 10 ? 0.9f : 0.5f + 0.004f * static_cast<float>(i % 4)));
  }
  std::vector<float> normal_texels;
  for (const glm::vec2 n : image.normals) normal_texels.insert(normal_texels.end(), {n.x, n.y, 0.0f, 0.0f});
  const gpu::TextureTarget normals = float_texture(context, WGPUTextureFormat_RGBA32Float, normal_texels, 4);
  const gpu::TextureTarget depths = float_texture(context, WGPUTextureFormat_R32Float, image.depths, 1);

  const std::string text = shaders::source("common/math.wgsl") + shaders::source("common/brdf.wgsl") +
                           shaders::source("lighting/specular_aa.wgsl") + std::string(kBrdfProbe);
  const webgpu::ShaderModule module = shaders::module_from_text(context.device, text, "brdf probe");
  std::array<WGPUBindGroupLayoutEntry, 4> entries{};
  for (std::uint32_t i = 0; i < 4; ++i) {
    entries[i] = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    entries[i].binding = i;
    entries[i].visibility = WGPUShaderStage_Compute;
  }
  entries[0].buffer.type = WGPUBufferBindingType_ReadOnlyStorage;
  entries[1].buffer.type = WGPUBufferBindingType_Storage;
  for (std::uint32_t i : {2u, 3u}) {
    entries[i].texture.sampleType = WGPUTextureSampleType_UnfilterableFloat;
    entries[i].texture.viewDimension = WGPUTextureViewDimension_2D;
  }
  WGPUBindGroupLayoutDescriptor layout_desc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
  layout_desc.entryCount = entries.size();
  layout_desc.entries = entries.data();
  const auto layout = webgpu::BindGroupLayout::adopt(wgpuDeviceCreateBindGroupLayout(context.device.get(), &layout_desc));
  const std::array<WGPUBindGroupLayout, 1> layouts{layout.get()};
  const webgpu::ComputePipeline pipeline = gpu::compute_pipeline(context, "brdf probe", module, "main", layouts);

  const webgpu::Buffer in = render::testing::storage_with(context, std::as_bytes(std::span(samples)));
  const webgpu::Buffer out = render::testing::storage_with(context, std::vector<std::byte>(16 * 3 * sizeof(glm::vec4)));
  const std::array<gpu::Resource, 4> resources{gpu::Resource::of(in), gpu::Resource::of(out),
                                               gpu::Resource::of(normals.view), gpu::Resource::of(depths.view)};
  const webgpu::BindGroup group = gpu::bind_group(context, "brdf probe", layout, resources);
  const auto commands = render::testing::encoder(context);
  render::testing::dispatch(commands, pipeline, group, 16);
  render::testing::submit(context, commands);
  const auto read = render::testing::read_records<glm::vec4>(context, out.get(), 0, 16 * 3);
  ASSERT_EQ(read.size(), 48u);

  int raised = 0;
  for (int i = 0; i < 16; ++i) {
    const glm::vec4 a = samples[4 * i], b = samples[4 * i + 1], view = samples[4 * i + 2], light = samples[4 * i + 3];
    const Surface s = make_surface(glm::vec3(a), a.w, b.w, glm::vec3(b));
    const glm::vec3 lit = shade_light(s, glm::vec3(view), glm::vec3(light));
    const glm::vec3 env = environment_brdf(s.f0, b.w, std::max(glm::dot(glm::vec3(b), glm::vec3(view)), 0.0f));
    const glm::ivec2 pixel(i % 4, i / 4);
    const float aa = antialiased_roughness(image.view(), pixel, oct_decode(image.normals[i]), image.depths[i], b.w);
    if (aa > b.w + 1e-3f) ++raised;
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(read[3 * i][c], lit[c], 1e-4f * std::max(1.0f, std::abs(lit[c]))) << "sample " << i;
      EXPECT_NEAR(read[3 * i + 1][c], env[c], 1e-4f) << "sample " << i;
    }
    EXPECT_NEAR(read[3 * i + 2].x, aa, 1e-4f) << "sample " << i;
  }
  // The samples exercise the anti-aliasing, not only its unchanged case.
  EXPECT_GT(raised, 4);
}

}  // namespace
}  // namespace tarnwick::render::lighting
