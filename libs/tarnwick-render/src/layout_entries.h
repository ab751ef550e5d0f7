#pragma once
// A bind-group layout under construction: each appended entry takes the next
// binding number and the builder's shader stages.

#include <webgpu/webgpu.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/warmup_notes.h"
#include "tarnwick/webgpu/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::vg {

class LayoutEntries {
 public:
  explicit LayoutEntries(WGPUShaderStage visibility) : visibility_(visibility) {}

  LayoutEntries& uniform(bool dynamic_offset = false, std::uint64_t min_size = 0) {
    WGPUBindGroupLayoutEntry& e = next();
    e.buffer.type = WGPUBufferBindingType_Uniform;
    e.buffer.hasDynamicOffset = dynamic_offset;
    e.buffer.minBindingSize = min_size;
    return *this;
  }
  LayoutEntries& storage(bool read_only) {
    WGPUBindGroupLayoutEntry& e = next();
    e.buffer.type = read_only ? WGPUBufferBindingType_ReadOnlyStorage : WGPUBufferBindingType_Storage;
    return *this;
  }
  LayoutEntries& texture(WGPUTextureSampleType type, WGPUTextureViewDimension dimension = WGPUTextureViewDimension_2D) {
    WGPUBindGroupLayoutEntry& e = next();
    e.texture.sampleType = type;
    e.texture.viewDimension = dimension;
    return *this;
  }
  LayoutEntries& storage_texture(WGPUTextureFormat format, WGPUStorageTextureAccess access,
                                 WGPUTextureViewDimension dimension = WGPUTextureViewDimension_2D) {
    WGPUBindGroupLayoutEntry& e = next();
    e.storageTexture.format = format;
    e.storageTexture.access = access;
    e.storageTexture.viewDimension = dimension;
    return *this;
  }

  LayoutEntries& sampler(WGPUSamplerBindingType type) {
    WGPUBindGroupLayoutEntry& e = next();
    e.sampler.type = type;
    return *this;
  }
  // Leaves the binding numbers before `binding` unused (ones a build variant drops).
  LayoutEntries& skip_to(std::uint32_t binding) {
    const std::uint32_t next = size() + skipped_;
    if (binding > next) skipped_ += binding - next;
    return *this;
  }

  std::uint32_t size() const { return static_cast<std::uint32_t>(entries_.size()); }

  webgpu::BindGroupLayout finish(const gpu::GpuContext& context, std::string_view label) const {
    WGPUBindGroupLayoutDescriptor desc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
    desc.label = webgpu::view(label);
    desc.entryCount = entries_.size();
    desc.entries = entries_.data();
    webgpu::BindGroupLayout layout =
        webgpu::BindGroupLayout::adopt(wgpuDeviceCreateBindGroupLayout(context.device.get(), &desc));
    warmup::note_layout(layout.get(), entries_, label);
    return layout;
  }

 private:
  WGPUBindGroupLayoutEntry& next() {
    WGPUBindGroupLayoutEntry e = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    e.binding = static_cast<std::uint32_t>(entries_.size()) + skipped_;
    e.visibility = visibility_;
    entries_.push_back(e);
    return entries_.back();
  }

  WGPUShaderStage visibility_;
  std::uint32_t skipped_ = 0;
  std::vector<WGPUBindGroupLayoutEntry> entries_;
};

}  // namespace tarnwick::render::vg
