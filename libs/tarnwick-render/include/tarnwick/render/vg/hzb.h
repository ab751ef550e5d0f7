#pragma once
// The occlusion depth pyramid ("hzb"): a mip chain of the main view's depth
// in which every texel holds the farthest depth (the minimum, reversed-Z) of
// the screen area it covers. Built from the visibility buffer's depth words
// after each raster phase of the main view; the cull tests spheres against it.

#include <cstdint>
#include <vector>

#include "tarnwick/render/common/pass_resources.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/vg/raster.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::vg::hzb {

// Level 0: the largest powers of two not above the render size (each taken
// as at least 1), and the level count max(log2 W0, log2 H0) + 1.
struct PyramidShape {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t levels = 1;
  bool operator==(const PyramidShape&) const = default;
};
PyramidShape shape_for(std::uint32_t render_width, std::uint32_t render_height);

struct Hzb {
  std::vector<LevelGroup> down;  // "hzb down" of levels 1 to the last, with their sizes
  webgpu::TextureView chain;     // every level: the main "cull scene" group binds it
  webgpu::ComputePipeline seed_pipeline;
  webgpu::ComputePipeline down_pipeline;
  webgpu::BindGroup seed_group;
  PyramidShape shape;
  webgpu::Texture texture;  // "hzb"
  webgpu::Buffer params;    // "hzb params"
  webgpu::TextureView level0;
};

// The layouts and pipelines, which do not change with the render size: a
// renderer makes them once, with its other pipelines.
struct Pipelines {
  webgpu::BindGroupLayout seed_layout;  // "hzb seed"
  webgpu::BindGroupLayout down_layout;  // "hzb down"
  webgpu::ComputePipeline seed;         // "hzb seed"
  webgpu::ComputePipeline down;         // "hzb down"
};
Pipelines build_pipelines(const gpu::GpuContext& context);

// The pyramid over a visibility buffer (its render size), with its params
// written. A new pyramid reads 0 everywhere until the first dispatch.
Hzb build(const gpu::GpuContext& context, const Pipelines& pipelines, const raster::VisibilityBuffer& visibility);
// The same with pipelines of its own.
Hzb build(const gpu::GpuContext& context, const raster::VisibilityBuffer& visibility);

// One compute pass "hzb": the seed, then each level from 1 up.
void dispatch(const Hzb& hzb, const webgpu::CommandEncoder& encoder);

}  // namespace tarnwick::render::vg::hzb
