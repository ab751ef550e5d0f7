/*
 * Times sections of GPU work with timestamp queries and brings the results back without making the
 * CPU wait. Marks write timestamps while a frame is encoded; resolve copies them through a GPU
 * buffer into one mappable staging buffer, and a later collect turns them into milliseconds. While
 * that buffer is pending, new frames are not copied, so some frames may go unmeasured. The order
 * is mark, resolve, submit, request_map, and then event processing so that the map callback can
 * run.
 */
#include "tarnwick/render/profiler.h"

#include <cstring>
#include <utility>

#include "gpu_objects.h"
#include "tarnwick/base/fatal.h"

namespace tarnwick::render::profiler {
namespace {

using Done = std::function<void(bool)>;

// Takes back the heap copy of the callback that request_read_map made; the unique_ptr frees it
// once the call ends. A status other than success reaches the callback as false.
void on_mapped(WGPUMapAsyncStatus status, WGPUStringView, void* userdata1, void*) {
  callback_boundary([&] {
    std::unique_ptr<Done> done(static_cast<Done*>(userdata1));
    (*done)(status == WGPUMapAsyncStatus_Success);
  });
}
}  // namespace

void request_read_map(const webgpu::Buffer& buffer, std::function<void(bool mapped)> done) {
  // The buffer's own map state records a mapped or requested range.
  if (wgpuBufferGetMapState(buffer.get()) != WGPUBufferMapState_Unmapped) {
    // This runs the callback before the function returns, so a caller must have its own state in
    // order before asking for a map.
    done(false);
    return;
  }
  WGPUBufferMapCallbackInfo info = WGPU_BUFFER_MAP_CALLBACK_INFO_INIT;
  // The callback waits until events are processed, so without polling a requested map is not
  // reported.
  info.mode = WGPUCallbackMode_AllowProcessEvents;
  info.callback = on_mapped;
  info.userdata1 = new Done(std::move(done));
  wgpuBufferMapAsync(buffer.get(), WGPUMapMode_Read, 0, WGPU_WHOLE_MAP_SIZE, info);
}

Readback::Readback(const gpu::GpuContext& context, std::string_view label, std::uint64_t size)
    : buffer_(objects::buffer(context, label, size, WGPUBufferUsage_CopyDst | WGPUBufferUsage_MapRead)), size_(size) {}

bool Readback::collect() {
  // The exchange clears the flag, so one finished map is read once.
  if (!slot_->ready.exchange(false)) return false;
  const void* mapped = wgpuBufferGetConstMappedRange(buffer_.get(), 0, static_cast<std::size_t>(size_));
  if (mapped == nullptr) fatal("the map has completed");
  slot_->data.resize(static_cast<std::size_t>(size_));
  std::memcpy(slot_->data.data(), mapped, slot_->data.size());
  // A submission may not use a mapped buffer, so the unmap comes before pending is cleared and
  // copy is allowed again.
  wgpuBufferUnmap(buffer_.get());
  slot_->pending = false;
  return true;
}

bool Readback::copy(const webgpu::CommandEncoder& encoder, const webgpu::Buffer& source, std::uint64_t offset) {
  if (slot_->pending) return false;
  wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), source.get(), offset, buffer_.get(), 0, size_);
  slot_->copied = true;
  return true;
}

void Readback::request_map() {
  if (!std::exchange(slot_->copied, false)) return;
  slot_->pending = true;
  // The callback captures slot_ and not this, so it does not depend on the Readback staying at one
  // address.
  request_read_map(buffer_, [slot = slot_](bool mapped) {
    if (mapped) {
      slot->ready.store(true);
    } else {
      // A failed map frees the buffer for the next copy; ready stays false and the old data is
      // kept.
      slot->pending = false;
    }
  });
}

GpuProfiler::GpuProfiler(const gpu::GpuContext& context) {
  if (!context.timestamp_query || !context.encoder_timestamps) return;
  WGPUQuerySetDescriptor desc = WGPU_QUERY_SET_DESCRIPTOR_INIT;
  desc.label = webgpu::view("frame timestamps");
  desc.type = WGPUQueryType_Timestamp;
  desc.count = QUERY_COUNT;
  queries_ = webgpu::QuerySet::adopt(wgpuDeviceCreateQuerySet(context.device.get(), &desc));
  resolved_ = objects::buffer(context, "timestamp resolve", TIMESTAMP_BYTES,
                          WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc);
  staging_ = Readback(context, "timestamp staging", TIMESTAMP_BYTES);
  // WebGPU timestamps count nanoseconds.
  period_ = 1.0f;
  for (std::uint32_t q = 0; q < QUERY_COUNT; ++q) stamp_of_[q] = static_cast<std::uint8_t>(q);
  copied_stamp_of_ = stamp_of_;
  state_ = NoTimingsYet;
}

void GpuProfiler::mark(const webgpu::CommandEncoder& encoder, std::uint32_t section) {
  if (state_ == Disabled) return;
  if (section > END_SECTION) fatal("GPU section {} is past the end mark", section);
  // Skipped sections share this mark's timestamp. Written once and copied on
  // reading: separate writes of one moment differ by tens of microseconds on
  // some drivers, which would give skipped sections a duration.
  const std::uint32_t first = !started_ ? 0 : last_ < section ? last_ + 1 : section;
  // If mark 5 follows mark 2, queries 3, 4 and 5 take stamp 5: section 2 runs up to mark 5, and
  // sections 3 and 4 last zero. The first mark of a frame fills from query 0.
  for (std::uint32_t q = first; q <= section; ++q) stamp_of_[q] = static_cast<std::uint8_t>(section);
  wgpuCommandEncoderWriteTimestamp(encoder.get(), queries_.get(), section);
  started_ = section != END_SECTION;
  last_ = section;
}

std::array<float, GPU_SECTIONS.size()> section_milliseconds(const std::array<std::uint64_t, QUERY_COUNT>& stamps,
                                                           float period_ns) {
  std::array<float, GPU_SECTIONS.size()> ms{};
  for (std::size_t i = 0; i < ms.size(); ++i) {
    const std::uint64_t ticks = stamps[i + 1] > stamps[i] ? stamps[i + 1] - stamps[i] : 0;
    // With a period of 1 ns, 2,500,000 ticks give 2.5 ms. Stamps out of order have already become
    // zero ticks, as the unsigned difference would wrap.
    ms[i] = static_cast<float>(static_cast<double>(ticks) * period_ns / 1'000'000.0);
  }
  return ms;
}

bool GpuProfiler::collect() {
  if (state_ == Disabled || !staging_.collect()) return false;
  std::array<std::uint64_t, QUERY_COUNT> stamps{};
  std::memcpy(stamps.data(), staging_.data().data(), TIMESTAMP_BYTES);
  // Replacing in place works because a query's source index is never below its own, so in rising
  // order the source has not been overwritten yet.
  for (std::size_t q = 0; q < stamps.size(); ++q) stamps[q] = stamps[copied_stamp_of_[q]];
  timings_ = section_milliseconds(stamps, period_);
  timings_frame_ = copied_frame_;
  state_ = TimingsValid;
  return true;
}

void GpuProfiler::resolve(const webgpu::CommandEncoder& encoder) {
  if (state_ == Disabled) return;
  // Collecting first can free the staging buffer in time for this frame's copy.
  collect();
  ++frames_;
  wgpuCommandEncoderResolveQuerySet(encoder.get(), queries_.get(), 0, QUERY_COUNT, resolved_.get(), 0);
  if (staging_.copy(encoder, resolved_)) {
    // Kept beside the copy because later marks change stamp_of_ before these timestamps arrive.
    copied_stamp_of_ = stamp_of_;
    copied_frame_ = frames_;
  }
}

void GpuProfiler::request_map() { staging_.request_map(); }

}  // namespace tarnwick::render::profiler
