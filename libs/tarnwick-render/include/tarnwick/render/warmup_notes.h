#pragma once
// What the gpu helpers and the passes tell the shader warm-up while a
// session records (see pipeline_warmup.h): the modules, layouts and
// pipelines made, and scopes marking pipelines for special handling. Here,
// at the bottom of the spine, so that everything that makes a pipeline can
// tell it; the session that listens is defined with the warm-up, on top.

#include <webgpu/webgpu.h>

#include <span>
#include <string_view>

namespace tarnwick::render::warmup {

// What the gpu helpers tell a recording session; nothing happens without one.
// The text a module was made from.
void note_module(WGPUShaderModule module, std::string_view text, std::string_view label = {});
// The entries a bind group layout was made from.
void note_layout(WGPUBindGroupLayout layout, std::span<const WGPUBindGroupLayoutEntry> entries,
                 std::string_view label = {});
// A compute pipeline just made.
void note_compute(const WGPUComputePipelineDescriptor& desc, std::span<const WGPUBindGroupLayout> layouts);
// A render pipeline just made over a layout of these groups.
void note_render(const WGPURenderPipelineDescriptor& desc, std::span<const WGPUBindGroupLayout> layouts);

// While one lives on a thread, the pipelines it makes are ones the first
// frame uses only after a part of its work: Session::finish_first() does
// not wait for them, so that part runs while they compile.
class Later {
 public:
  Later();
  ~Later();
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;
};

// While one lives on a thread, the pipelines it makes are compiled as the
// others, but a later start does not make them at once: they are needed
// only on a start that does not find what they make in the bake folder.
class Unlisted {
 public:
  Unlisted();
  ~Unlisted();
  Unlisted(const Unlisted&) = delete;
  Unlisted& operator=(const Unlisted&) = delete;
};

// While one lives on a thread, the pipelines it makes are not noted: a bake's
// own pipelines run on the renderer's queue at once, and compiling them on a
// helper as well would only take a core from the others.
class Unnoted {
 public:
  Unnoted();
  ~Unnoted();
  Unnoted(const Unnoted&) = delete;
  Unnoted& operator=(const Unnoted&) = delete;
};

}  // namespace tarnwick::render::warmup
