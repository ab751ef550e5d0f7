#pragma once
// Page-request feedback: the "page requests" buffer that every view's cull
// writes with atomics (per page how much it is wanted, the kept views' bits,
// per texture layer the edge it must have), and its read-back, never waited
// on, so the CPU sees the words of a frame one or more frames later.
//
// Layout, P pages, W = ceil(P / 32), T texture layers: words 0 .. P-1 the
// pages, then W words of bits for the static kept views and W for the GI
// views, and the texture layers from the end (layer i at length - 1 - i). At
// least 4 words, so spare words lie between the bits and the layers.

#include <cstdint>
#include <optional>
#include <vector>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::streaming::feedback {

// P + 2W + T.
std::uint32_t word_count(std::uint32_t pages, std::uint32_t texture_layers);
// 16 bytes up to 4 words, else 4 a word.
std::uint64_t buffer_bytes(std::uint32_t words);

class PageRequests {
 public:
  PageRequests() = default;
  // Both buffers for `words` words (at least 1), nothing mapped yet.
  PageRequests(const gpu::GpuContext& context, std::uint32_t words);

  // The last completed read-back, not yet handed on.
  std::optional<std::vector<std::uint32_t>> latest_words;
  webgpu::Buffer buffer;        // "page requests": storage, copy source and destination
  profiler::Readback readback;  // "page requests readback"
  std::uint64_t size = 0;       // bytes
};

// At the end of a frame, after every pass (the renderer calls it only while
// no words wait to be taken, and keeps the result as the clear flag): takes a
// completed mapping into `latest_words`, then records the copy of the whole
// buffer unless a mapping is still pending. True when it recorded the copy.
bool read_back(PageRequests& requests, const webgpu::CommandEncoder& encoder);

// After the frame's submission: maps the copy just recorded. A mapping that
// fails, or a buffer already being mapped, lets the next frame copy again.
void request_map(PageRequests& requests);

// Zeroes the whole buffer (before the next frame's culls, once a copy of it
// was taken).
void clear(const PageRequests& requests, const webgpu::CommandEncoder& encoder);

}  // namespace tarnwick::render::streaming::feedback
