/*
 * Sizes the GPU buffer of page requests and brings its words back to the CPU by way of a readback,
 * which delivers the copy of an earlier call.
 */
#include "tarnwick/render/streaming/feedback.h"

#include <algorithm>
#include <cstring>

#include "tarnwick/base/fatal.h"

#include "gpu_objects.h"

namespace tarnwick::render::streaming::feedback {

namespace {
// Rounds up, so 33 pages need 2 words. Adding 31 first could overflow for very large counts.
std::uint32_t bit_words(std::uint32_t pages) { return pages / 32 + (pages % 32 != 0 ? 1 : 0); }
}  // namespace

// With 100 pages and 8 layers this is 100 + 2 * 4 + 8 = 116 words.
std::uint32_t word_count(std::uint32_t pages, std::uint32_t texture_layers) {
  return pages + 2 * bit_words(pages) + texture_layers;
}

// Never below 16 bytes; the 64-bit factor keeps large word counts from wrapping.
std::uint64_t buffer_bytes(std::uint32_t words) { return words <= 4 ? 16 : std::uint64_t{4} * words; }

PageRequests::PageRequests(const gpu::GpuContext& context, std::uint32_t words)
    : size(buffer_bytes(std::max(words, 1u))) {
  buffer = objects::buffer(context, "page requests", size,
                           WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc);
  readback = profiler::Readback(context, "page requests readback", size);
}

// Collects before copying again. If nothing has arrived, latest_words keeps its older contents.
bool read_back(PageRequests& requests, const webgpu::CommandEncoder& encoder) {
  if (requests.readback.collect()) {
    const std::vector<std::byte>& data = requests.readback.data();
    if (data.size() % 4 != 0) fatal("the mapped page requests are whole words");
    std::vector<std::uint32_t> words(data.size() / 4);
    std::memcpy(words.data(), data.data(), data.size());
    requests.latest_words = std::move(words);
  }
  return requests.readback.copy(encoder, requests.buffer);
}

void request_map(PageRequests& requests) { requests.readback.request_map(); }

// Commands run in recorded order, so a clear recorded before the copy in read_back would wipe the
// requests it should fetch.
void clear(const PageRequests& requests, const webgpu::CommandEncoder& encoder) {
  wgpuCommandEncoderClearBuffer(encoder.get(), requests.buffer.get(), 0, requests.size);
}

}  // namespace tarnwick::render::streaming::feedback
